#include <korvala_core/osc/x32.hpp>

#include <korvala_core/osc/checks.hpp>
#include <korvala_core/osc/subscriptions.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/words.hpp>

#include <algorithm>
#include <cctype>
#include <map>

namespace korvala_core::osc {
namespace {

// After a read's window, the silence that ends the answers still coming in.
constexpr std::chrono::milliseconds kSettle{20};
// A read of node lines asks once: its callers read what did not come value by value.
constexpr int kNodeReadAttempts = 1;

}  // namespace

std::string Subscription::alias(std::string_view field) const {
  return "/kv/" + std::to_string(generation) + "/" + std::to_string(bus) + "/" + std::string(field);
}

Result<X32> X32::create(Ipv4 ip, std::uint16_t port, std::shared_ptr<veltra_support::Clock> clock) {
  VELTRA_ASSIGN(UdpSocket socket, UdpSocket::bind(Ipv4{0}, 0));
  VELTRA_TRY(socket.set_read_timeout(kReceiveWindow));
  return X32(std::move(socket), ip, port, std::move(clock));
}

X32::X32(UdpSocket socket, Ipv4 ip, std::uint16_t port, std::shared_ptr<veltra_support::Clock> clock)
    : identity_(nullptr),
      next_send_(clock->steady_now()),
      socket_(std::move(socket)),
      ip_(ip),
      port_(port),
      clock_(std::move(clock)),
      buffer_(kBufferBytes) {}

X32::X32(X32&& other) noexcept
    : identity_(std::move(other.identity_)),
      names_emulator_(other.names_emulator_),
      subscriptions_(std::move(other.subscriptions_)),
      generations_(other.generations_),
      read_budget_(other.read_budget_),
      next_send_(other.next_send_),
      socket_(std::move(other.socket_)),
      ip_(other.ip_),
      port_(other.port_),
      clock_(std::move(other.clock_)),
      buffer_(std::move(other.buffer_)) {
  other.subscriptions_.clear();
}

X32::~X32() {
  if (!socket_.valid()) return;
  for (const auto& [bus, subscription] : subscriptions_) {
    if (!subscription.subscribed) continue;
    for (const auto field : kSubscriptionFields) {
      (void)write("/unsubscribe", {Arg::Text(subscription.alias(field))});
    }
  }
}

Status X32::connect(const nlohmann::json& band_config) {
  VELTRA_ASSIGN(const auto info, query_until("/info"));
  VELTRA_TRY(subscriptions::validate_identity(info));
  VELTRA_TRY(check_scene(band_config));
  auto record = veltra_network::mixer_model::describe(info[2].as_text(), info[1].text(), ip_.text(),
                                                      info[3].as_text());
  auto raw = nlohmann::json::array();
  for (const auto& arg : info) raw.push_back(arg.text());
  record["raw"] = std::move(raw);
  std::string text = record.dump();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  names_emulator_ = text.find("emulator") != std::string::npos;
  identity_ = std::move(record);
  return {};
}

Status X32::drain() {
  for (std::size_t taken = 0; taken < kMaxDrain; ++taken) {
    VELTRA_ASSIGN(const auto got, socket_.receive_waiting(buffer_));
    if (!got) break;
    accept_subscription_packet(got->from, std::span<const std::uint8_t>(buffer_.data(), got->size));
  }
  return {};
}

Result<std::vector<Arg>> X32::query_until(std::string_view address, std::optional<SteadyPoint> deadline,
                                          const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  const auto past_deadline = [this, &deadline] { return deadline && clock_->steady_now() >= *deadline; };
  const Bytes query = encode(address, {});

  for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
    if (stopped()) break;
    const SteadyPoint now = clock_->steady_now();
    const auto wait = std::max(next_send_ - now, SteadyPoint::duration::zero());
    if (deadline && now + wait >= *deadline) break;
    // Woken at the instant itself, so a late wake-up does not push every later query back; the
    // next attempt still follows at least 4 ms after this one, as the console needs.
    if (wait > SteadyPoint::duration::zero()) clock_->sleep_until(next_send_);
    next_send_ = clock_->steady_now() + kQueryPacing;
    if (past_deadline()) continue;

    VELTRA_TRY(drain());
    if (stopped() || past_deadline()) continue;
    VELTRA_TRY(socket_.send_to(mixer(), query));

    SteadyPoint window_end = clock_->steady_now() + kReceiveWindow;
    if (deadline) window_end = std::min(window_end, *deadline);
    while (true) {
      VELTRA_ASSIGN(const auto got, receive_from_mixer(window_end, stop));
      if (!got) break;
      const std::span<const std::uint8_t> datagram(buffer_.data(), got->size);
      accept_subscription_packet(got->from, datagram);
      auto messages = decode(datagram);
      if (!messages.ok()) continue;
      for (auto& message : *messages) {
        if (message.address == address) return std::move(message.args);
      }
    }
  }
  return fail("Geen teruglezing van " + std::string(address));
}

Result<std::optional<Received>> X32::receive_from_mixer(SteadyPoint window_end, const std::atomic<bool>* stop) {
  // The silence the window still waits for, used up by read timeouts: a window ends after its
  // length without a datagram even on a clock that does not move by itself.
  auto silence_left = std::chrono::duration_cast<std::chrono::microseconds>(window_end - clock_->steady_now());
  while (true) {
    if (stop != nullptr && stop->load()) return std::optional<Received>();
    const SteadyPoint at = clock_->steady_now();
    if (at >= window_end || silence_left.count() <= 0) return std::optional<Received>();
    auto wait = std::min(std::chrono::duration_cast<std::chrono::microseconds>(window_end - at), silence_left);
    // With a stop flag the wait is cut into slices, so a stop is seen within one slice.
    if (stop != nullptr) wait = std::min<std::chrono::microseconds>(wait, kStopSlice);
    wait = std::max(wait, std::chrono::microseconds(1000));
    VELTRA_TRY(socket_.set_read_timeout(wait));
    VELTRA_ASSIGN(auto got, socket_.receive(buffer_));
    if (!got) {
      silence_left -= wait;
      continue;
    }
    if (from_mixer(got->from)) return got;
  }
}

Result<std::vector<std::optional<std::vector<Arg>>>> X32::query_each(std::span<const std::string> addresses) {
  // Each address by where it first appears; only those places are asked and answered.
  std::map<std::string_view, std::size_t> first;
  std::vector<Bytes> requests;
  for (const auto& address : addresses) {
    if (first.emplace(address, requests.size()).second) requests.push_back(encode(address, {}));
  }
  const auto address_of = [&](const Message& message) -> std::optional<std::size_t> {
    const auto found = first.find(message.address);
    if (found == first.end()) return std::nullopt;
    return found->second;
  };
  VELTRA_ASSIGN(const auto unique, ask_each(requests, address_of, kQueryAttempts));
  std::vector<std::optional<std::vector<Arg>>> answers(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) answers[i] = unique[first.at(addresses[i])];
  return answers;
}

Result<std::vector<std::optional<std::string>>> X32::read_node_lines(std::span<const std::string> paths) {
  std::map<std::string_view, std::size_t> first;
  std::vector<Bytes> requests;
  for (const auto& path : paths) {
    if (!valid_node_path(path)) return fail("Scènenode ongeldig");
    if (!first.emplace(path, requests.size()).second) continue;
    std::string_view bare = path;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    requests.push_back(encode("/node", {Arg::Text(std::string(bare))}));
  }
  // An answer names its node by the first word of its line.
  const auto node_of = [&](const Message& message) -> std::optional<std::size_t> {
    if (message.address != "/node" || message.args.size() != 1 || message.args[0].kind() != Arg::Kind::kText) {
      return std::nullopt;
    }
    const std::string line = node_answer_line(message.args[0].as_text());
    const auto words = veltra_support::split_white_space(line);
    const auto found = words.empty() ? first.end() : first.find(words.front());
    if (found == first.end() || !node_line_for(found->first, message.args[0].as_text())) return std::nullopt;
    return found->second;
  };
  VELTRA_ASSIGN(const auto answers, ask_each(requests, node_of, kNodeReadAttempts));
  std::vector<std::optional<std::string>> lines(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& answer = answers[first.at(paths[i])];
    if (answer) lines[i] = node_line_for(paths[i], (*answer)[0].as_text());
  }
  return lines;
}

Result<std::vector<std::optional<std::vector<Arg>>>> X32::ask_each(std::span<const Bytes> requests,
                                                                   const AnswerOf& answer_of, int attempts) {
  std::vector<std::optional<std::vector<Arg>>> answers(requests.size());
  std::vector<bool> asked(requests.size(), false);
  std::size_t open = requests.size();

  const auto take = [&](const Received& got) {
    const std::span<std::uint8_t> datagram(buffer_.data(), got.size);
    accept_subscription_packet(got.from, datagram);
    if (!from_mixer(got.from)) return;
    fix_node_address(datagram);  // a node line answered at "node" counts as at "/node"
    auto messages = decode(datagram);
    if (!messages.ok()) return;
    for (auto& message : *messages) {
      const auto found = answer_of(message);
      if (!found || !asked[*found] || answers[*found]) continue;
      answers[*found] = std::move(message.args);
      --open;
    }
  };

  VELTRA_TRY(drain());
  for (int attempt = 0; attempt < attempts && open > 0; ++attempt) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (answers[i]) continue;
      if (next_send_ > clock_->steady_now()) clock_->sleep_until(next_send_);
      // The pacing counts from the start of the turn, as a single query's does, so the time
      // taken by the answers below does not push every later query back.
      const SteadyPoint turn = clock_->steady_now();
      // What came in while the client waited for its turn is taken now: an answer that is
      // already here is not asked for again.
      for (std::size_t taken = 0; taken < kMaxDrain; ++taken) {
        VELTRA_ASSIGN(const auto got, socket_.receive_waiting(buffer_));
        if (!got) break;
        take(*got);
      }
      if (answers[i]) continue;
      next_send_ = turn + kQueryPacing;
      VELTRA_TRY(socket_.send_to(mixer(), requests[i]));
      asked[i] = true;
    }
    const SteadyPoint window_end = clock_->steady_now() + kReceiveWindow;
    while (open > 0) {
      VELTRA_ASSIGN(const auto got, receive_from_mixer(window_end));
      if (!got) break;
      take(*got);
    }
    // Answers still on their way when the window closed by the clock are taken while they keep
    // coming, so a clock that another thread moved on does not cut off a whole read's answers.
    // At most one datagram per request is waited for, so a stream of others cannot hold it.
    if (open > 0) VELTRA_TRY(socket_.set_read_timeout(kSettle));
    for (std::size_t taken = 0; open > 0 && taken < requests.size(); ++taken) {
      VELTRA_ASSIGN(const auto got, socket_.receive(buffer_));
      if (!got) break;
      take(*got);
    }
  }
  return answers;
}

Result<std::vector<Arg>> X32::answered(std::string_view address, const std::optional<std::vector<Arg>>& answer) {
  if (!answer) return fail("Geen teruglezing van " + std::string(address));
  return *answer;
}

Result<double> X32::scalar_value(std::string_view address, const std::optional<std::vector<Arg>>& answer) {
  VELTRA_ASSIGN(const auto args, answered(address, answer));
  if (args.size() != 1) return fail("Ongeldig aantal mixerwaarden");
  VELTRA_ASSIGN(const double value, args[0].number());
  if (!(value >= 0.0 && value <= 1.0)) return fail("Mixerwaarde buiten bereik");
  return value;
}

Result<double> X32::scalar(std::string_view address) {
  VELTRA_ASSIGN(auto args, query_until(address));
  return scalar_value(address, std::optional<std::vector<Arg>>(std::move(args)));
}

Status X32::write(std::string_view address, const std::vector<Arg>& args) {
  return socket_.send_to(mixer(), encode(address, args));
}

}  // namespace korvala_core::osc
