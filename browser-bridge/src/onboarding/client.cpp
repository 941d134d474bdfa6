// The onboarding calls: the signed envelope and its one POST, with the service's answers and
// failures worded for the user.
#include <veltra_browser_bridge/onboarding/client.hpp>

#include <array>
#include <chrono>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/canonical_json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::onboarding {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
namespace https = veltra_network::https;

constexpr const char* kUnknownAction = "Onbekende koppelactie";
constexpr const char* kNativeLogin = "native-login";
constexpr std::array<std::string_view, 5> kActions = {"poll", "claim", "request", "complete", kNativeLogin};
constexpr std::chrono::milliseconds kCallTimeout{20'000};

bool known_action(std::string_view action) {
  for (auto known : kActions) {
    if (known == action) return true;
  }
  return false;
}

std::uint64_t now_milliseconds() {
  const auto since = veltra_support::system_clock()->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string url_of(std::string_view action) {
  const std::string origin = veltra_network::updates::origin().url;
  if (action == kNativeLogin) return origin + "/api/grupelo/v1/native/login";
  return origin + "/api/grupelo/v1/onboarding/" + std::string(action);
}

}  // namespace

std::string proof_text(std::string_view action, std::string_view browser_id, std::uint64_t milliseconds,
                       std::string_view nonce, const json& payload) {
  const bool login = action == kNativeLogin;
  // A json value keeps its keys sorted by bytes, so the ordered copy writes them in that order.
  const std::string payload_text =
      veltra_support::canonical_json(veltra_support::record::to_ordered(veltra_support::record::from_json(payload)));
  std::string text = login ? "VELTRA-NATIVE-ADMISSION-1" : "VELTRA-ONBOARD-1";
  for (std::string_view field : {login ? std::string_view("login") : action, browser_id}) {
    text.push_back('\0');
    text.append(field);
  }
  text.push_back('\0');
  text.append(std::to_string(milliseconds));
  text.push_back('\0');
  text.append(nonce);
  text.push_back('\0');
  text.append(veltra_browser_bridge::identity::hash(payload_text));
  return text;
}

Result<json> Client::envelope(std::string_view action, const json& payload) const {
  if (!known_action(action)) return fail(kUnknownAction);
  VELTRA_ASSIGN(const Identity identity, this->identity());
  const auto der = veltra_support::base64_decode(identity.key);
  auto signer = der ? veltra_browser_bridge::identity::Signer::from_der(*der)
                    : veltra_support::Result<veltra_browser_bridge::identity::Signer>(fail("Toestelsleutel ongeldig"));
  if (!signer) return fail("Toestelsleutel ongeldig");

  const std::uint64_t milliseconds = now_milliseconds();
  const std::string nonce = veltra_support::uuid_v4();
  const auto signature = signer->sign_raw(proof_text(action, identity.id, milliseconds, nonce, payload));
  if (!signature) return fail("Toestelbewijs mislukt");
  return json{{"browser_id", identity.id},
              {"milliseconds", milliseconds},
              {"nonce", nonce},
              {"payload", payload},
              {"proof", veltra_support::base64_encode(*signature)},
              {"public_key", veltra_support::base64_encode(signer->public_point())}};
}

Result<json> Client::call(std::string_view action, const json& payload) const {
  VELTRA_ASSIGN(const json envelope, this->envelope(action, payload));
  auto body = veltra_support::record::dump(veltra_support::record::to_ordered(veltra_support::record::from_json(envelope)));
  if (!body || body->size() > kMaxEnvelopeBytes) return fail(kUnknownAction);

  https::ClientBuilder builder;
  builder.https_only().total_timeout(kCallTimeout);
  const auto where = veltra_network::updates::origin();
  if (!where.test_ca_pem.empty()) builder.trust_test_ca(where.test_ca_pem);
  auto client = veltra_network::gateway::configure(std::move(builder)).build();
  if (!client) return fail("Koppelen niet beschikbaar");

  const https::Request request{"POST", url_of(action), {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                               std::move(*body)};
  auto received = https::send_capped(*client, request,
                                     {kMaxAnswerBytes, "Koppelantwoord te groot", [](long code) { return code != 404; }});
  if (!received) return fail(received.error());
  const long status = received->status;
  if (received->outcome == https::Outcome::kNoAnswer) {
    return fail("Koppelen heeft internet nodig. Bestaande gegevens blijven behouden.");
  }
  if (status == 404) return fail("Aanmelden is nu niet beschikbaar. Bestaande koppelingen blijven werken.");
  if (received->outcome != https::Outcome::kComplete) return fail("Koppelantwoord onderbroken");

  auto value = veltra_support::record::read_text<json>(received->body);
  if (!value) return fail("Koppelen is nu niet beschikbaar. Bestaande koppelingen blijven werken.");
  if (status >= 200 && status <= 299) return std::move(*value);
  const auto error = value->is_object() ? value->find("error") : value->end();
  if (value->is_object() && error != value->end() && error->is_string()) return fail(error->get<std::string>());
  return fail("Koppelen is tijdelijk niet beschikbaar");
}

}  // namespace veltra_browser_bridge::onboarding
