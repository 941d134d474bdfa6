/*
 * Reads names and colours from an X32, one query at a time, and returns either the full set or an
 * error. read and read_with do this on the calling thread, while Refresh does it on a worker
 * thread. The worker and its Refresh share a channel guarded by a mutex and an atomic stop flag.
 * The owner polls for the outcome, which is delivered at most once; stopping, replacing or
 * destroying the Refresh sets the flag, and the last two also join the worker.
 */
#include <korvala_core/presentation/labels_read.hpp>

#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <variant>

#include <korvala_core/osc/sends.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::presentation {
namespace {

// Constant tables, not function-local statics: a background read may still be running while
// the process ends, and these must not be destroyed under it.
constexpr unsigned kChannels[] = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr unsigned kBuses[] = {1, 2, 3, 4, 5, 6, 9, 10, 11, 12};

// The member pointer selects which map of Labels a group fills, so one loop can serve both
// channels and buses.
struct Group {
  const char* prefix;
  std::span<const unsigned> numbers;
  std::map<std::uint8_t, Label> Labels::*target;
};

constexpr Group kGroups[] = {
    {"ch", kChannels, &Labels::channels},
    {"bus", kBuses, &Labels::buses},
};

constexpr std::size_t kMaxNameChars = 48;

// A null stop flag means the read cannot be stopped, and an empty deadline means none is set. The
// first failed or invalid answer ends the read, and the labels gathered so far are dropped.
osc::Result<Labels> read_labels(const std::atomic<bool>* stop, osc::X32& x32,
                                std::optional<osc::SteadyPoint> deadline) {
  const auto stopped = [stop]() -> bool { return stop != nullptr && stop->load(); };
  Labels labels;
  for (const auto& group : kGroups) {
    for (const unsigned number : group.numbers) {
      // Gives "/ch/17/config" for channel 17 and "/bus/01/config" for bus 1.
      const std::string base = "/" + std::string(group.prefix) + "/" + osc::two_digits(number) + "/config";
      const std::string name_address = base + "/name";
      const std::string color_address = base + "/color";

      if (stopped()) return osc::fail("Labelverversing gestopt");
      VELTRA_ASSIGN(const auto name_answer, x32.query_until(name_address, deadline, stop));
      if (name_answer.size() != 1 || name_answer[0].kind() != osc::Arg::Kind::kText) {
        return osc::fail("X32-naam ongeldig: " + name_address);
      }
      if (stopped()) return osc::fail("Labelverversing gestopt");
      VELTRA_ASSIGN(const auto color_answer, x32.query_until(color_address, deadline, stop));
      if (color_answer.size() != 1) return osc::fail("X32-kleur ongeldig: " + color_address);
      VELTRA_ASSIGN(const double color, color_answer[0].number());
      // Only a whole value from 0 to 15 passes: 7.0 becomes 7, while 7.5 and 16 fail. The check
      // has to come before the cast to an 8-bit number, which is undefined for values that do not
      // fit.
      if (!std::isfinite(color) || color != std::floor(color) || color < 0.0 || color > 15.0) {
        return osc::fail("X32-kleur ongeldig: " + color_address);
      }
      const std::string& name = name_answer[0].as_text();
      const auto chars = veltra_support::char_count(name);
      if (!chars || *chars > kMaxNameChars || veltra_support::has_control(name)) {
        return osc::fail("X32-naam ongeldig: " + name_address);
      }
      (labels.*group.target)[static_cast<std::uint8_t>(number)] = Label{name, static_cast<std::uint8_t>(color)};
    }
  }
  return labels;
}

}  // namespace

osc::Result<Labels> read(osc::X32& x32) { return read_labels(nullptr, x32, std::nullopt); }

osc::Result<Labels> read_with(const std::atomic<bool>& stop, osc::X32& x32, osc::SteadyPoint deadline) {
  return read_labels(&stop, x32, deadline);
}

// The mutex guards the three fields below it. The message holds either the labels or the text of
// an error.
struct Refresh::Channel {
  std::mutex mutex;
  std::optional<std::variant<Labels, std::string>> message;
  bool ended = false;
  bool taken = false;
};

namespace {

void run_refresh(const std::shared_ptr<Refresh::Channel>& channel, const std::shared_ptr<std::atomic<bool>>& stop,
                 osc::Ipv4 ip, std::uint16_t port, const std::shared_ptr<veltra_support::Clock>& clock) {
  // The deadline is fixed once, before the client is made, so it covers the whole series of
  // queries and does not start again for each one.
  const osc::SteadyPoint deadline = clock->steady_now() + Refresh::kDeadline;
  std::variant<Labels, std::string> outcome;
  {
    auto client = osc::X32::create(ip, port, clock);
    if (!client.ok()) {
      outcome = client.error().message;
    } else {
      auto labels = read_with(*stop, *client, deadline);
      if (labels.ok()) {
        outcome = std::move(labels).value();
      } else {
        outcome = labels.error().message;
      }
    }
  }  // the client and its socket are closed here, before the result is handed over
  std::lock_guard<std::mutex> lock(channel->mutex);
  // The result of a stopped read is dropped, but the end is still marked; otherwise poll would go
  // on reporting a running refresh.
  if (!stop->load()) channel->message = std::move(outcome);
  channel->ended = true;
}

}  // namespace

// A thread that cannot start is not thrown to the caller: the error goes into the channel, and the
// first poll reports it like a failed read.
Refresh Refresh::start(osc::Ipv4 ip, std::uint16_t port, std::shared_ptr<veltra_support::Clock> clock) {
  auto channel = std::make_shared<Channel>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  try {
    // The worker gets its own references to the channel and the flag, so it does not depend on the
    // address of the Refresh, which may be moved while the read runs.
    worker = std::thread(
        [channel, stop, ip, port, clock = std::move(clock)] { run_refresh(channel, stop, ip, port, clock); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->message = std::string("Labelverversing kon niet starten");
    channel->ended = true;
  }
  return Refresh(std::move(channel), std::move(stop), std::move(worker), ip, port);
}

Refresh::Refresh(std::shared_ptr<Channel> channel, std::shared_ptr<std::atomic<bool>> stop, std::thread worker,
                 osc::Ipv4 ip, std::uint16_t port)
    : channel_(std::move(channel)), stop_(std::move(stop)), worker_(std::move(worker)), ip_(ip), port_(port) {}

Refresh& Refresh::operator=(Refresh&& other) noexcept {
  if (this != &other) {
    // The old worker has to be stopped and joined first, because assigning to a std::thread that
    // is still joinable ends the process. This can block until the running query returns.
    stop();
    wait();
    channel_ = std::move(other.channel_);
    stop_ = std::move(other.stop_);
    worker_ = std::move(other.worker_);
    ip_ = other.ip_;
    port_ = other.port_;
  }
  return *this;
}

Refresh::~Refresh() {
  stop();
  wait();
}

void Refresh::stop() {
  // The flag is null in a Refresh that has been moved from.
  if (stop_) stop_->store(true);
}

Refresh::Poll Refresh::poll() {
  Poll result;
  // A Refresh that has been moved from has no channel and counts as ended.
  if (!channel_) {
    result.state = State::kEnded;
    return result;
  }
  std::lock_guard<std::mutex> lock(channel_->mutex);
  // A stopped refresh delivers nothing, even a result that was handed over just before.
  if (channel_->message && !channel_->taken && !stop_->load()) {
    // The outcome leaves the channel here, so later polls find no message and report the end.
    channel_->taken = true;
    if (auto* labels = std::get_if<Labels>(&*channel_->message)) {
      result.state = State::kLabels;
      result.labels = std::move(*labels);
    } else {
      result.state = State::kFailed;
      result.error = std::get<std::string>(*channel_->message);
    }
    channel_->message.reset();
    return result;
  }
  result.state = channel_->ended ? State::kEnded : State::kRunning;
  return result;
}

void Refresh::wait() {
  // Joined without holding the channel mutex, since the worker needs that mutex to finish. A
  // thread that never started, was moved away or was joined before is not joinable and is skipped.
  if (worker_.joinable()) worker_.join();
}

}  // namespace korvala_core::presentation
