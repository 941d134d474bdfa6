// The hand-off listener (on the shared loopback listener): it follows the open predicate (closed,
// with its endpoint file removed, while the app sleeps), serves at most four connections, one
// request per connection. Requests it will not serve are closed without a word.
#include <veltra_browser_bridge/onboarding_local.hpp>

#include <algorithm>
#include <optional>

#include <veltra_network/loopback.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/files.hpp>

namespace veltra_browser_bridge::onboarding_local {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

struct Server::State {
  std::filesystem::path path;
  Key key{};
  std::uint16_t port = 0;
  std::shared_ptr<const Handler> handler;
};

namespace {

constexpr std::chrono::milliseconds kAcceptWait{40};
constexpr std::chrono::milliseconds kClosedPause{100};

std::optional<json> answer_of(const Server::State& state, const json& request, const std::atomic<bool>& stopping) {
  const auto actor = request.is_object() ? request.find("actor") : request.end();
  if (!request.is_object() || actor == request.end() || !actor->is_string()) return std::nullopt;
  const std::string& name = actor->get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxActorBytes || stopping.load()) return std::nullopt;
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

void serve(const Server::State& state, veltra_network::TcpStream stream, const std::atomic<bool>& stopping) {
  auto channel = veltra_network::wire::Wire::connect_domain(std::move(stream), state.key,
                                                            veltra_network::wire::Side::kResponder, kDomain);
  if (!channel) return;
  auto request = channel->read();
  if (!request) return;
  const auto answer = answer_of(state, *request, stopping);
  if (answer) (void)channel->send(*answer);
}

std::optional<Key> key_of(std::string_view text) {
  auto endpoint = parse_endpoint(text);
  if (!endpoint) return std::nullopt;
  Key key{};
  std::copy(endpoint->key.begin(), endpoint->key.end(), key.begin());  // exactly 32 bytes
  return key;
}

}  // namespace

Result<Server> Server::start_guarded(const std::filesystem::path& folder, std::shared_ptr<const Handler> handler,
                                     std::shared_ptr<const OpenPredicate> open,
                                     std::shared_ptr<veltra_support::Clock> clock) {
  auto listener = veltra_network::TcpListener::bind_loopback(0);
  if (!listener) return fail("Lokale onboardingkoppeling kon niet starten");
  if (!listener->set_nonblocking()) return fail("Lokale onboardingkoppeling niet beschikbaar");

  auto state = std::make_shared<State>();
  state->key = veltra_network::loopback::fresh_key();
  const auto port = listener->local_port();
  if (!port) return fail("Lokale poort ontbreekt");
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag niet beschikbaar");
  state->path = folder / kEndpointFile;
  state->port = *port;
  state->handler = std::move(handler);

  veltra_network::loopback::EndpointFile file{
      state->path, endpoint_text(Endpoint{*port, std::vector<std::uint8_t>(state->key.begin(), state->key.end())}),
      state->key, kMaxEndpointBytes, key_of};
  if (!file.publish()) return fail("Lokale koppeling niet opgeslagen");

  auto running = veltra_network::loopback::Listener::start(
      std::move(*listener), file,
      {.accept_wait = kAcceptWait, .max_connections = kMaxConnections, .open = std::move(open), .closed_pause = kClosedPause,
       .clock = std::move(clock)},
      [state](veltra_network::TcpStream stream, const std::atomic<bool>& stopping) {
        serve(*state, std::move(stream), stopping);
      });
  if (!running) {
    file.withdraw();
    return fail("Lokale onboardingkoppeling kon niet starten");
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

}  // namespace veltra_browser_bridge::onboarding_local
