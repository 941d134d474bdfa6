// The companion listener (on the shared loopback listener): at most four connections, one
// exchange per connection. Nothing on this side is reported: a bad request is closed without an
// answer.
#include <veltra_network/companion.hpp>

#include <veltra_network/loopback.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>

#include "companion_internal.hpp"

namespace veltra_network::companion {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The handlers and the app they serve, filled once before the listener starts and only read
// afterwards. An empty handler is allowed; `serve` decides what it means for each request.
struct State {
  App app = App::kKorvala;
  Handler wake;
  Handler open;
  QueryHandler query;
};

constexpr std::chrono::milliseconds kAcceptWait{30};
constexpr std::chrono::milliseconds kRequestTimeout{2000};

enum class Action { kNone, kWake, kOpen, kQuery };

// What a request asks for, when it is in the one exact form this app serves.
Action classify(const nlohmann::json& request, App own, const std::atomic<bool>& stop, std::optional<Query>& query) {
  const std::string id(app_id(own));
  const auto query_member = request.is_object() ? request.find("query") : request.end();
  if (request.is_object() && query_member != request.end()) {
    // `query` is filled before the checks, so it may hold a value even when the result is `kNone`;
    // the caller may rely on it only for `kQuery`.
    query = Query::from_json(*query_member);
    if (!query || !query_allowed(own, *query)) return Action::kNone;
    // Whole-value equality refuses extra members, another app's id and any non-canonical spelling.
    // For example, {"diagnostics": null} parses, but its canonical form is "diagnostics", so the
    // request differs and is dropped.
    if (request != nlohmann::json{{"app", id}, {"query", query->to_json()}}) return Action::kNone;
    // During a stop even a valid request gives `kNone`, so no handler starts and the connection
    // closes without an answer.
    return stop.load() ? Action::kNone : Action::kQuery;
  }
  if (stop.load()) return Action::kNone;
  if (request == nlohmann::json{{"wake", id}}) return Action::kWake;
  if (request == nlohmann::json{{"open", id}}) return Action::kOpen;
  return Action::kNone;
}

// The error text travels to the other app, where `contact` shows it as its own error; handlers
// should return text fit for the user.
nlohmann::json answer_of(const Status& status, const std::string& id) {
  if (status.ok()) return nlohmann::json{{"ready", id}};
  return nlohmann::json{{"error", status.error()}};
}

// Handlers belong to the app; whatever they throw ends this connection, never the listener.
template <class Fn>
auto guarded_call(Fn&& fn) -> decltype(fn()) {
  // Catches everything, including types not derived from `std::exception`. `fail` converts to both
  // `Status` and `Result`, so one wrapper serves all three handlers.
  try {
    return fn();
  } catch (...) {
    return fail("Interne fout in de appkoppeling");
  }
}

// Runs one connection from handshake to answer. Each early return destroys the channel and thereby
// closes the stream, which is how a bad request is dropped without an answer.
void serve(const State& state, const noise::Key& key, TcpStream stream, const std::atomic<bool>& stopping) {
  auto channel = wire::Wire::connect_domain(std::move(stream), key, wire::Side::kResponder, kDomain);
  if (!channel || !channel->set_io_timeout(kRequestTimeout)) return;
  auto request = channel->read();
  if (!request) return;
  std::optional<Query> question;
  const std::string id(app_id(state.app));
  nlohmann::json answer;
  switch (classify(*request, state.app, stopping, question)) {
    case Action::kNone: return;
    // Without a wake or open handler the answer is still "ready": being reachable is enough. A
    // missing query handler gives an error instead, since there is no value to send.
    case Action::kWake: answer = answer_of(state.wake ? guarded_call(state.wake) : Status(), id); break;
    case Action::kOpen: answer = answer_of(state.open ? guarded_call(state.open) : Status(), id); break;
    case Action::kQuery: {
      // Replaces the 2 s request limit with the one for this query, 5 s for `diagnostics`, before
      // the handler runs; if that fails, the handler isn't called.
      if (!channel->set_io_timeout(detail::query_timeout(*question))) return;
      Result<nlohmann::json> value =
          state.query ? guarded_call([&] { return state.query(*question); })
                       : Result<nlohmann::json>(fail("Appstatus niet beschikbaar"));
      if (value) {
        // Repeats app and query because the client checks both before it accepts the value.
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
  // Shared, because the connection callback below keeps its own reference: the handlers live as
  // long as that callback, not just as long as this call.
  auto state = std::make_shared<State>();
  state->app = app;
  state->wake = std::move(wake);
  state->open = std::move(open);
  state->query = std::move(query);
  // `text` and `key_of` must stay each other's inverse: what `endpoint_text` writes,
  // `parse_endpoint` must read back with the same key. Text that doesn't parse gives no key rather
  // than an error.
  auto running = loopback::start_published(
      {.folder = folder,
       .file_name = kEndpointFile,
       .max_endpoint_bytes = kMaxEndpointBytes,
       .text = [app](std::uint16_t port, const noise::Key& key) { return endpoint_text(Endpoint{app, port, key}); },
       .key_of = [](std::string_view text) -> std::optional<noise::Key> {
         auto current = parse_endpoint(text);
         if (!current) return std::nullopt;
         return current->key;
       },
       .options = {.accept_wait = kAcceptWait, .max_connections = kMaxConnections, .clock = std::move(clock)},
       .texts = {.start_failed = "Appkoppeling kon niet starten",
                 .unavailable = "Appkoppeling niet beschikbaar",
                 .no_port = "Apppoort ontbreekt",
                 .no_folder = "Appopslag ontbreekt",
                 .not_saved = "Appkoppeling niet opgeslagen",
                 .not_private = "Private appkoppeling ontbreekt"}},
      [state](const noise::Key& key, TcpStream stream, const std::atomic<bool>& stopping) {
        serve(*state, key, std::move(stream), stopping);
      });
  if (!running) return fail(std::move(running).error());
  return Server(std::move(*running));
}

}  // namespace veltra_network::companion
