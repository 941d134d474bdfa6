// The companion listener (on the shared loopback listener): at most four connections, one
// exchange per connection. Nothing on this side is reported: a bad request is closed without an
// answer.
#include <veltra_network/companion.hpp>

#include <sys/stat.h>

#include <veltra_network/loopback.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>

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

void serve(const Server::State& state, TcpStream stream, const std::atomic<bool>& stopping) {
  auto channel = wire::Wire::connect_domain(std::move(stream), state.key, wire::Side::kResponder, kDomain);
  if (!channel || !channel->set_io_timeout(kRequestTimeout)) return;
  auto request = channel->read();
  if (!request) return;
  std::optional<Query> question;
  const std::string id(app_id(state.app));
  nlohmann::json answer;
  switch (classify(*request, state.app, stopping, question)) {
    case Action::kNone: return;
    case Action::kWake: answer = answer_of(state.wake ? guarded_call(state.wake) : Status(), id); break;
    case Action::kOpen: answer = answer_of(state.open ? guarded_call(state.open) : Status(), id); break;
    case Action::kQuery: {
      if (!channel->set_io_timeout(detail::query_timeout(*question))) return;
      Result<nlohmann::json> value =
          state.query ? guarded_call([&] { return state.query(*question); })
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

}  // namespace

Result<Server> Server::start_with_query(const std::filesystem::path& folder, App app, Handler wake, Handler open,
                                        QueryHandler query, std::shared_ptr<veltra_support::Clock> clock) {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) return fail("Appkoppeling kon niet starten");
  if (!listener->set_nonblocking()) return fail("Appkoppeling niet beschikbaar");

  auto state = std::make_shared<State>();
  state->key = loopback::fresh_key();
  const auto port = listener->local_port();
  if (!port) return fail("Apppoort ontbreekt");
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag ontbreekt");

  state->path = folder / kEndpointFile;
  state->app = app;
  state->port = *port;
  state->wake = std::move(wake);
  state->open = std::move(open);
  state->query = std::move(query);

  loopback::EndpointFile file{state->path, endpoint_text(Endpoint{app, *port, state->key}), state->key, kMaxEndpointBytes,
                              [](std::string_view text) -> std::optional<noise::Key> {
                                auto current = parse_endpoint(text);
                                if (!current) return std::nullopt;
                                return current->key;
                              }};
  if (file.text.empty() || !file.publish()) return fail("Appkoppeling niet opgeslagen");
  struct stat st {};
  if (::lstat(state->path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
    return fail("Private appkoppeling ontbreekt");
  }

  auto running = loopback::Listener::start(
      std::move(listener).value(), std::move(file), {.accept_wait = kAcceptWait, .max_connections = kMaxConnections, .clock = std::move(clock)},
      [state](TcpStream stream, const std::atomic<bool>& stopping) { serve(*state, std::move(stream), stopping); });
  if (!running) return fail("Appkoppeling kon niet starten");
  return Server(std::move(state), std::move(*running));
}

Server::Server(std::shared_ptr<const State> state, loopback::Listener listener)
    : state_(std::move(state)), listener_(std::move(listener)) {}

Server::Server(Server&& other) noexcept = default;
Server& Server::operator=(Server&& other) noexcept = default;
Server::~Server() = default;

const std::filesystem::path& Server::path() const { return state_->path; }
std::uint16_t Server::port() const { return state_->port; }
const noise::Key& Server::key() const { return state_->key; }

}  // namespace veltra_network::companion
