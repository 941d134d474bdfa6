// The hand-off listener: one listener thread that follows the open predicate (closed, with its
// endpoint file removed, while the app sleeps), at most four connection threads, one request
// per connection. Requests it will not serve are closed without a word.
#include <veltra_browser_bridge/onboarding_local.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

namespace veltra_browser_bridge::onboarding_local {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

struct Server::State {
  std::filesystem::path path;
  Key key{};
  std::uint16_t port = 0;
  std::string endpoint;  // the file's text as written
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<const OpenPredicate> open;
  std::shared_ptr<veltra_support::Clock> clock;

  std::atomic<bool> stop{false};
  std::atomic<unsigned> active{0};

  // Open connection sockets, so that stopping can end their blocking reads at once.
  std::mutex mutex;
  std::condition_variable idle;
  std::set<int> live;
};

namespace {

constexpr std::chrono::milliseconds kAcceptWait{40};
constexpr std::chrono::milliseconds kClosedPause{100};

// The 16 bytes of each of two fresh random version-4 UUIDs.
Key link_key() {
  Key key{};
  for (std::size_t half = 0; half < 2; ++half) {
    const std::string uuid = veltra_support::uuid_v4();
    std::size_t byte = half * 16;
    for (std::size_t i = 0; i + 1 < uuid.size() && byte < (half + 1) * 16; ++i) {
      if (uuid[i] == '-') continue;
      key[byte++] = static_cast<std::uint8_t>(std::stoi(uuid.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  return key;
}

// The file goes to an exclusive 0600 temporary and is renamed into place: no reader ever sees
// the key under wider permissions or half written.
bool publish(const Server::State& state) {
  return veltra_support::write_atomic(state.path, state.endpoint, {.mode = 0600}).ok();
}

void withdraw(const Server::State& state) {
  auto current = endpoint_file(state.path);
  if (current && std::equal(current->key.begin(), current->key.end(), state.key.begin(), state.key.end())) {
    std::error_code ignored;
    std::filesystem::remove(state.path, ignored);
  }
}

bool open_now(const Server::State& state) {
  try {
    return state.open && *state.open && (*state.open)();
  } catch (...) {
    return false;
  }
}

std::optional<json> answer_of(const Server::State& state, const json& request) {
  const auto actor = request.is_object() ? request.find("actor") : request.end();
  if (!request.is_object() || actor == request.end() || !actor->is_string()) return std::nullopt;
  const std::string& name = actor->get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxActorBytes || state.stop.load()) return std::nullopt;
  const auto found = request.find("body");
  const json body = found == request.end() ? json(nullptr) : *found;
  if (body == json{{"op", "ping"}}) return json{{"value", {{"ready", true}}}};
  if (!validate(body)) return json{{"error", "Ongeldige onboardingfunctie"}};
  Result<json> value = fail("Onboarding niet beschikbaar");
  try {
    if (state.handler && *state.handler) value = (*state.handler)(name, body);
  } catch (...) {
    value = fail("Interne fout in de onboardingkoppeling");
  }
  json answer = value ? json{{"value", std::move(*value)}} : json{{"error", value.error()}};
  if (answer.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxAnswerBytes) {
    return json{{"error", "Antwoord te groot"}};
  }
  return answer;
}

void connection_thread(std::shared_ptr<Server::State> state, veltra_network::TcpStream stream) {
  // Every way out of this thread lowers the count, or four early exits would lock the listener
  // for good. A second descriptor of the socket lets stopping shut it down while it blocks.
  veltra_support::UniqueFd watch(::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0));
  struct Done {
    Server::State& state;
    int fd;
    ~Done() {
      std::lock_guard lock(state.mutex);
      if (fd >= 0) state.live.erase(fd);
      state.active.fetch_sub(1);
      state.idle.notify_all();
    }
  } done{*state, watch.get()};
  if (watch.valid()) {
    std::lock_guard lock(state->mutex);
    state->live.insert(watch.get());
  }
  try {
    auto channel = veltra_network::wire::Wire::connect_domain(std::move(stream), state->key,
                                                              veltra_network::wire::Side::kResponder, kDomain);
    if (!channel) return;
    auto request = channel->read();
    if (!request) return;
    const auto answer = answer_of(*state, *request);
    if (answer) (void)channel->send(*answer);
  } catch (...) {
    // The connection ends without an answer; the listener goes on.
  }
}

void listener_loop(std::shared_ptr<Server::State> state, std::optional<veltra_network::TcpListener> listener) {
  while (!state->stop.load()) {
    if (!open_now(*state)) {
      if (listener) {
        listener.reset();
        withdraw(*state);
      }
      state->clock->sleep_for(kClosedPause);
      continue;
    }
    if (!listener) {
      auto bound = veltra_network::TcpListener::bind_loopback(state->port);
      if (!bound || !bound->set_nonblocking() || !publish(*state)) {
        state->clock->sleep_for(kClosedPause);
        continue;
      }
      listener = std::move(*bound);
    }
    auto accepted = listener->accept(kAcceptWait);
    if (!accepted) {
      state->clock->sleep_for(kAcceptWait);
      continue;
    }
    if (!*accepted) continue;
    veltra_network::TcpStream& stream = **accepted;
    if (!stream.peer_is_loopback() || state->stop.load()) continue;
    if (state->active.fetch_add(1) >= kMaxConnections) {
      std::lock_guard lock(state->mutex);
      state->active.fetch_sub(1);
      state->idle.notify_all();
      continue;
    }
    try {
      std::thread(connection_thread, state, std::move(stream)).detach();
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->active.fetch_sub(1);
      state->idle.notify_all();
    }
  }
}

}  // namespace

Result<Server> Server::start_guarded(const std::filesystem::path& folder, std::shared_ptr<const Handler> handler,
                                     std::shared_ptr<const OpenPredicate> open,
                                     std::shared_ptr<veltra_support::Clock> clock) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  if (!listener) return fail("Lokale onboardingkoppeling kon niet starten");
  if (!listener->set_nonblocking()) return fail("Lokale onboardingkoppeling niet beschikbaar");

  auto state = std::make_shared<State>();
  state->key = link_key();
  const auto port = listener->local_port();
  if (!port) return fail("Lokale poort ontbreekt");
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag niet beschikbaar");
  state->path = folder / kEndpointFile;
  state->port = *port;
  state->endpoint = endpoint_text(Endpoint{*port, std::vector<std::uint8_t>(state->key.begin(), state->key.end())});
  state->handler = std::move(handler);
  state->open = std::move(open);
  state->clock = clock ? std::move(clock) : veltra_support::system_clock();
  if (!publish(*state)) return fail("Lokale koppeling niet opgeslagen");

  std::thread thread;
  try {
    thread = std::thread(listener_loop, state, std::optional<veltra_network::TcpListener>(std::move(*listener)));
  } catch (...) {
    withdraw(*state);
    return fail("Lokale onboardingkoppeling kon niet starten");
  }
  return Server(std::move(state), std::move(thread));
}

Server::Server(std::shared_ptr<State> state, std::thread listener) : state_(std::move(state)), listener_(std::move(listener)) {}

Server::Server(Server&& other) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

Server::~Server() { stop(); }

const std::filesystem::path& Server::path() const { return state_->path; }
std::uint16_t Server::port() const { return state_->port; }
const Key& Server::key() const { return state_->key; }
unsigned Server::connections() const { return state_->active.load(); }

void Server::stop() {
  if (!state_) return;
  state_->stop.store(true);
  if (listener_.joinable()) listener_.join();
  {
    std::unique_lock lock(state_->mutex);
    for (const int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
    state_->idle.wait(lock, [&] { return state_->active.load() == 0; });
  }
  // A file that another start of the app has written meanwhile stays.
  withdraw(*state_);
  state_.reset();
}

}  // namespace veltra_browser_bridge::onboarding_local
