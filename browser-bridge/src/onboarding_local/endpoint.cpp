// The hand-off link's endpoint file, the request check and the client side of one exchange.
#include <veltra_browser_bridge/onboarding_local.hpp>

#include <algorithm>
#include <array>

#include <veltra_network/companion.hpp>

namespace veltra_browser_bridge::onboarding_local {

namespace {

namespace request_link = veltra_network::request_link;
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

std::size_t compact_size(const json& value) { return request_link::compact_size(value); }

Result<Endpoint> own_form(Result<request_link::Endpoint> read) {
  VELTRA_ASSIGN(const auto endpoint, std::move(read));
  return Endpoint{endpoint.port, std::vector<std::uint8_t>(endpoint.key.begin(), endpoint.key.end())};
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view text) { return own_form(request_link::parse_endpoint(text, kMaxEndpointBytes)); }

std::string endpoint_text(const Endpoint& endpoint) {
  request_link::Endpoint record{endpoint.port, {}};
  std::copy_n(endpoint.key.begin(), std::min(endpoint.key.size(), record.key.size()), record.key.begin());
  return request_link::endpoint_text(record);
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path) { return own_form(request_link::endpoint_file(path, kMaxEndpointBytes)); }

Result<Endpoint> desktop_endpoint(std::string_view app_id) { return own_form(request_link::desktop_endpoint(app_id, kEndpointFile, kMaxEndpointBytes)); }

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
  request_link::Endpoint target{endpoint.port, {}};
  if (endpoint.key.size() != target.key.size()) return handoff_error(Kind::kNotStarted, "Lokale koppeling ongeldig");
  std::copy(endpoint.key.begin(), endpoint.key.end(), target.key.begin());
  const auto timeout = body["op"] == "identity-change" ? std::chrono::milliseconds(kIdentityChangeTimeout)
                                                       : std::chrono::milliseconds(kOperationTimeout);
  auto exchanged = request_link::exchange(target, {.domain = kDomain, .connect_timeout = kConnectTimeout, .io_timeout = timeout},
                                          actor, body);
  if (auto* failure = std::get_if<request_link::Failure>(&exchanged)) {
    return handoff_error(Kind::kUncertain, std::move(failure->text));
  }
  const json& answer = std::get<json>(exchanged);
  if (request_link::compact_size(answer) > kMaxAnswerBytes) return handoff_error(Kind::kUncertain, "Antwoord te groot");
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return handoff_error(Kind::kRefused, error->get<std::string>());
    const auto value = answer.find("value");
    if (value != answer.end()) return *value;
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
