// The hand-off link's endpoint file, the request check and the client side of one exchange.
#include <veltra_browser_bridge/onboarding_local.hpp>

#include <array>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::onboarding_local {

constexpr auto record_fields(veltra_support::record::Tag<Endpoint>) {
  using veltra_support::record::field;
  return std::make_tuple(field("port", &Endpoint::port), field("key", &Endpoint::key));
}

constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Endpoint>) {
  return {.deny_unknown = true, .exact_array = true};
}

namespace {

using activity::HandoffError;
using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

constexpr std::array<std::string_view, 7> kOperations = {"bridge",   "accept",         "revoke",         "identity",
                                                         "identity-check", "identity-adopt", "identity-change"};
constexpr std::chrono::milliseconds kConnectTimeout{800};
constexpr std::chrono::seconds kIdentityChangeTimeout{45};
constexpr std::chrono::seconds kOperationTimeout{12};

HandoffError handoff_error(HandoffError::Kind kind, std::string message) { return HandoffError{kind, std::move(message)}; }

std::size_t compact_size(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view text) {
  VELTRA_ASSIGN(auto endpoint, veltra_support::record::read_text<Endpoint>(text, {.max_bytes = kMaxEndpointBytes}));
  if (endpoint.key.size() != 32) return fail("key is geen 32 bytes");
  return endpoint;
}

std::string endpoint_text(const Endpoint& endpoint) {
  return veltra_support::record::write_json(endpoint).dump();  // numbers only
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kMaxEndpointBytes);
  if (!text) {
    switch (text.error().kind) {
      case veltra_support::FileError::Kind::kNotFound: return fail("Open de andere VELTRA-app op dit toestel");
      case veltra_support::FileError::Kind::kIo: return fail("App niet beschikbaar");
      default: return fail("Lokale koppeling ongeldig");
    }
  }
  auto endpoint = parse_endpoint(*text);
  if (!endpoint) return fail("Lokale koppeling ongeldig");
  return endpoint;
}

Result<Endpoint> desktop_endpoint(std::string_view app_id) {
  using veltra_network::companion::App;
  if (app_id != "tavendro" && app_id != "korvala") return fail("Onbekende app");
  auto folder = veltra_network::companion::platform_dir(app_id == "tavendro" ? App::kTavendro : App::kKorvala);
  if (!folder) return fail("Appopslag ontbreekt");
  return endpoint_file(*folder / kEndpointFile);
}

veltra_support::Status validate(const json& body) {
  const auto refused = [] { return fail("Ongeldige onboardingfunctie"); };
  if (!body.is_object() || body.size() != 2) return refused();
  const auto op = body.find("op");
  const auto input = body.find("input");
  if (op == body.end() || !op->is_string() || input == body.end() || !input->is_object()) return refused();
  if (compact_size(body) > kMaxBodyBytes) return refused();
  for (auto known : kOperations) {
    if (*op == known) return {};
  }
  return refused();
}

std::variant<json, HandoffError> request_as_handoff(const Endpoint& endpoint, const std::string& actor, const json& body) {
  using Kind = HandoffError::Kind;
  if (auto valid = validate(body); !valid) return handoff_error(Kind::kNotStarted, valid.error());
  auto stream = veltra_network::TcpStream::connect_loopback(endpoint.port, kConnectTimeout);
  if (!stream) return handoff_error(Kind::kUncertain, "De andere VELTRA-app is niet actief; open die op dit toestel");
  auto channel = veltra_network::wire::Wire::connect_domain(std::move(*stream), endpoint.key,
                                                            veltra_network::wire::Side::kInitiator, kDomain);
  if (!channel) return handoff_error(Kind::kUncertain, channel.error());
  const auto timeout = body["op"] == "identity-change" ? std::chrono::milliseconds(kIdentityChangeTimeout)
                                                       : std::chrono::milliseconds(kOperationTimeout);
  if (auto set = channel->set_io_timeout(timeout); !set) return handoff_error(Kind::kUncertain, set.error());
  if (auto sent = channel->send(json{{"actor", actor}, {"body", body}}); !sent) {
    return handoff_error(Kind::kUncertain, sent.error());
  }
  auto answer = channel->read();
  if (!answer) return handoff_error(Kind::kUncertain, answer.error());
  if (compact_size(*answer) > kMaxAnswerBytes) return handoff_error(Kind::kUncertain, "Antwoord te groot");
  if (answer->is_object()) {
    const auto error = answer->find("error");
    if (error != answer->end() && error->is_string()) return handoff_error(Kind::kRefused, error->get<std::string>());
    const auto value = answer->find("value");
    if (value != answer->end()) return *value;
  }
  return json(nullptr);
}

std::variant<json, HandoffError> identity_change_handoff(activity::Activity& tracker, std::uint64_t epoch,
                                                         const json& input) {
  using Kind = HandoffError::Kind;
  if (auto started = veltra_network::companion::ensure(veltra_network::companion::App::kTavendro); !started) {
    return handoff_error(Kind::kNotStarted, started.error());
  }
  auto endpoint = desktop_endpoint("tavendro");
  if (!endpoint) return handoff_error(Kind::kNotStarted, endpoint.error());
  if (auto gate = tracker.guard(epoch); !gate) return handoff_error(Kind::kNotStarted, gate.error());
  return request_as_handoff(*endpoint, kKorvalaActor, json{{"op", "identity-change"}, {"input", input}});
}

}  // namespace veltra_browser_bridge::onboarding_local
