// The companion listener: one accept thread, at most four connection threads, one exchange per
// connection. Nothing on this side is reported: a bad request is closed without an answer.
#include <veltra_network/companion.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/random.hpp>

#include "companion_internal.hpp"

namespace veltra_network::companion {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

struct Server::State {
  std::filesystem::path path;
  App app = App::kKorvala;
  std::uint16_t port = 0;
  noise::Key key{};
  Handler wake;
  Handler open;
  QueryHandler query;
  std::shared_ptr<veltra_support::Clock> clock;  // the pause after a failed accept

  std::atomic<bool> stop{false};
  std::atomic<unsigned> active{0};

  // Open connection sockets, so that stopping can end their blocking reads at once.
  std::mutex mutex;
  std::condition_variable idle;
  std::set<int> live;
};

namespace {

constexpr std::chrono::milliseconds kAcceptWait{30};
constexpr std::chrono::milliseconds kRequestTimeout{2000};

enum class Action { kNone, kWake, kOpen, kQuery };

// What a request asks for, when it is in the one exact form this app serves.
Action classify(const nlohmann::json& request, App own, const std::atomic<bool>& stop, std::optional<Query>& query) {
  const std::string id(app_id(own));
  const auto query_member = request.is_object() ? request.find("query") : request.end();
  if (request.is_object() && query_member != request.end()) {
    query = Query::from_json(*query_member);
    if (!query || !query_allowed(own, *query)) return Action::kNone;
    if (request != nlohmann::json{{"app", id}, {"query", query->to_json()}}) return Action::kNone;
    return stop.load() ? Action::kNone : Action::kQuery;
  }
  if (stop.load()) return Action::kNone;
  if (request == nlohmann::json{{"wake", id}}) return Action::kWake;
  if (request == nlohmann::json{{"open", id}}) return Action::kOpen;
  return Action::kNone;
}

nlohmann::json answer_of(const Status& status, const std::string& id) {
  if (status.ok()) return nlohmann::json{{"ready", id}};
  return nlohmann::json{{"error", status.error()}};
}

// Handlers belong to the app; whatever they throw ends this connection, never the listener.
template <class Fn>
auto guarded_call(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return fail("Interne fout in de appkoppeling");
  }
}

void serve(const std::shared_ptr<Server::State>& state, TcpStream stream) {
  auto channel = wire::Wire::connect_domain(std::move(stream), state->key, wire::Side::kResponder, kDomain);
  if (!channel || !channel->set_io_timeout(kRequestTimeout)) return;
  auto request = channel->read();
  if (!request) return;
  std::optional<Query> question;
  const std::string id(app_id(state->app));
  nlohmann::json answer;
  switch (classify(*request, state->app, state->stop, question)) {
    case Action::kNone: return;
    case Action::kWake: answer = answer_of(state->wake ? guarded_call(state->wake) : Status(), id); break;
    case Action::kOpen: answer = answer_of(state->open ? guarded_call(state->open) : Status(), id); break;
    case Action::kQuery: {
      if (!channel->set_io_timeout(detail::query_timeout(*question))) return;
      Result<nlohmann::json> value =
          state->query ? guarded_call([&] { return state->query(*question); })
                       : Result<nlohmann::json>(fail("Appstatus niet beschikbaar"));
      if (value) {
        answer = nlohmann::json{{"app", id}, {"query", question->to_json()}, {"value", *value}};
      } else {
        answer = nlohmann::json{{"error", value.error()}};
      }
      break;
    }
  }
  (void)channel->send(answer);
}

void connection_thread(std::shared_ptr<Server::State> state, TcpStream stream) {
  // A second descriptor of the same socket lets stop() shut the connection down while this
  // thread blocks on it; it is unregistered before it is closed, so a reused number is never hit.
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
  serve(state, std::move(stream));
}

void accept_loop(std::shared_ptr<Server::State> state, TcpListener listener) {
  while (!state->stop.load()) {
    auto accepted = listener.accept(kAcceptWait);
    if (!accepted) {
      // The connection stays pending (no descriptor left, for example), so the listener is
      // readable at once again: pause instead of spinning.
      state->clock->sleep_for(kAcceptWait);
      continue;
    }
    if (!*accepted) continue;
    TcpStream& stream = **accepted;
    if (!stream.peer_is_loopback() || state->active.load() >= kMaxConnections || state->stop.load()) continue;
    state->active.fetch_add(1);
    try {
      std::thread(connection_thread, state, std::move(stream)).detach();
    } catch (...) {
      // No thread: the connection is closed (stream dropped) and the count undone.
      state->active.fetch_sub(1);
      state->idle.notify_all();
    }
  }
}

}  // namespace

Result<Server> Server::start_with_query(const std::filesystem::path& folder, App app, Handler wake, Handler open,
                                        QueryHandler query, std::shared_ptr<veltra_support::Clock> clock) {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) return fail("Appkoppeling kon niet starten");
  if (!listener->set_nonblocking()) return fail("Appkoppeling niet beschikbaar");

  auto state = std::make_shared<State>();
  // Two random version-4 UUIDs, 16 bytes each.
  for (int half = 0; half < 2; ++half) {
    const std::string uuid = veltra_support::uuid_v4();
    std::string hex;
    for (char c : uuid) {
      if (c != '-') hex.push_back(c);
    }
    for (std::size_t i = 0; i < 16; ++i) {
      state->key[half * 16 + i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    }
  }
  const auto port = listener->local_port();
  if (!port) return fail("Apppoort ontbreekt");
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag ontbreekt");

  state->path = folder / kEndpointFile;
  state->app = app;
  state->port = *port;
  state->wake = std::move(wake);
  state->open = std::move(open);
  state->query = std::move(query);
  state->clock = clock ? std::move(clock) : veltra_support::system_clock();

  // The key is in the file: it is written to an exclusive temporary file created 0600 before its
  // first byte and renamed into place, so no reader ever sees it under wider permissions, and a
  // reader polling the file never sees it half written.
  const std::string text = endpoint_text(Endpoint{app, *port, state->key});
  if (text.empty() || !veltra_support::write_atomic(state->path, text, {.mode = 0600})) {
    return fail("Appkoppeling niet opgeslagen");
  }
  struct stat st {};
  if (::lstat(state->path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
    return fail("Private appkoppeling ontbreekt");
  }

  std::thread accept;
  try {
    accept = std::thread(accept_loop, state, std::move(listener).value());
  } catch (...) {
    return fail("Appkoppeling kon niet starten");
  }
  return Server(std::move(state), std::move(accept));
}

Server::Server(std::shared_ptr<State> state, std::thread accept) : state_(std::move(state)), accept_(std::move(accept)) {}

Server::Server(Server&& other) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    accept_ = std::move(other.accept_);
  }
  return *this;
}

Server::~Server() { stop(); }

const std::filesystem::path& Server::path() const { return state_->path; }
std::uint16_t Server::port() const { return state_->port; }
const noise::Key& Server::key() const { return state_->key; }

void Server::stop() {
  if (!state_) return;
  state_->stop.store(true);
  if (accept_.joinable()) accept_.join();
  {
    std::unique_lock lock(state_->mutex);
    for (const int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
    state_->idle.wait(lock, [&] { return state_->active.load() == 0; });
  }
  // Leave a file that a newer instance has rewritten with its own key.
  auto text = veltra_support::read_capped(state_->path, kMaxEndpointBytes);
  if (text) {
    auto current = parse_endpoint(*text);
    if (current && current->key == state_->key) {
      std::error_code ignored;
      std::filesystem::remove(state_->path, ignored);
    }
  }
  state_.reset();
}

}  // namespace veltra_network::companion
