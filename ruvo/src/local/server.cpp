// The tools server on the shared loopback listener: it follows its guard (dark, with its
// endpoint file removed, while the guard says no), serves at most four connections and one
// request per connection. Requests it will not serve are closed without a word.
#include <veltra_ruvo/local/link.hpp>

#include <algorithm>
#include <optional>

#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_ruvo/local/validate.hpp>
#include <veltra_support/files.hpp>

namespace veltra_ruvo::local {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

struct Server::State {
  std::filesystem::path path;
  Key key{};
  std::uint16_t port = 0;
  Handler handler;
};

namespace {

constexpr std::chrono::milliseconds kAcceptWait{40};
constexpr std::chrono::milliseconds kDarkPause{100};

std::optional<json> answer_of(const Server::State& state, const json& message, const std::atomic<bool>& stopping) {
  if (!message.is_object()) return std::nullopt;
  const auto actor = message.find("actor");
  if (actor == message.end() || !actor->is_string()) return std::nullopt;
  const std::string& name = actor->get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxActorBytes || stopping.load()) return std::nullopt;
  const auto found = message.find("body");
  const json body = found == message.end() ? json(nullptr) : *found;
  if (body == json{{"op", "ping"}}) return json{{"value", {{"ready", true}}}};
  if (auto valid = validate(body); !valid) return json{{"error", valid.error()}};
  Result<json> value = fail("Ruvo-functie niet beschikbaar");
  try {
    if (state.handler) value = state.handler(name, body);
  } catch (...) {
    value = fail("Interne fout in de Ruvo-koppeling");
  }
  json answer = value ? json{{"value", std::move(*value)}} : json{{"error", value.error()}};
  if (answer.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxAnswerBytes) {
    return json{{"error", "Antwoord te groot"}};
  }
  return answer;
}

void serve(const Server::State& state, veltra_network::TcpStream stream, const std::atomic<bool>& stopping) {
  auto channel = veltra_network::wire::Wire::connect_domain(std::move(stream), state.key,
                                                            veltra_network::wire::Side::kResponder, kDomain);
  if (!channel) return;
  auto message = channel->read();
  if (!message) return;
  const auto answer = answer_of(state, *message, stopping);
  if (answer) (void)channel->send(*answer);
}

std::optional<Key> key_of(std::string_view text) {
  auto endpoint = parse_endpoint(text);
  if (!endpoint) return std::nullopt;
  return endpoint->key;
}

}  // namespace

Result<Server> Server::start_guarded(const std::filesystem::path& folder, Handler handler, Guard guard,
                                     std::shared_ptr<veltra_support::Clock> clock) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  if (!listener) return fail("Lokale Ruvo-koppeling kon niet starten");
  if (!listener->set_nonblocking()) return fail("Lokale Ruvo-koppeling niet beschikbaar");

  auto state = std::make_shared<State>();
  state->key = veltra_network::loopback::fresh_key();
  const auto port = listener->local_port();
  if (!port) return fail("Lokale poort ontbreekt");
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag niet beschikbaar");
  state->path = folder / kEndpointFile;
  state->port = *port;
  state->handler = std::move(handler);

  // The file holds the link key: it is only ever written whole, created 0600, and renamed into
  // place, so no reader sees it half written or readable by others.
  veltra_network::loopback::EndpointFile file{state->path, endpoint_text(Endpoint{*port, state->key}), state->key,
                                              kMaxEndpointBytes, key_of};
  if (!file.publish()) return fail("Lokale koppeling niet opgeslagen");

  std::shared_ptr<const veltra_network::loopback::Listener::OpenPredicate> open;
  if (guard) open = std::make_shared<const veltra_network::loopback::Listener::OpenPredicate>(std::move(guard));
  auto running = veltra_network::loopback::Listener::start(
      std::move(*listener), file,
      {.accept_wait = kAcceptWait, .max_connections = kMaxConnections, .open = std::move(open),
       .closed_pause = kDarkPause, .clock = std::move(clock)},
      [state](veltra_network::TcpStream stream, const std::atomic<bool>& stopping) {
        serve(*state, std::move(stream), stopping);
      });
  if (!running) {
    file.withdraw();
    return fail("Lokale Ruvo-koppeling kon niet starten");
  }
  return Server(std::move(state), std::move(*running));
}

Server::Server(std::shared_ptr<const State> state, veltra_network::loopback::Listener listener)
    : state_(std::move(state)), listener_(std::move(listener)) {}

Server::Server(Server&& other) noexcept = default;
Server& Server::operator=(Server&& other) noexcept = default;
Server::~Server() = default;

const std::filesystem::path& Server::path() const { return state_->path; }
std::uint16_t Server::port() const { return state_->port; }
const Key& Server::key() const { return state_->key; }
unsigned Server::connections() const { return listener_.connections(); }

}  // namespace veltra_ruvo::local
