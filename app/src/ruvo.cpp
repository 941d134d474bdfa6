// The desktop assistant's access check, the bodies of `ruvo_api` and `ruvo_turn`, and the
// device-manifest check.
#include <korvala_app_lib/ruvo.hpp>

#include <chrono>

#include <korvala_app_lib/ruvo_target.hpp>
#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_ruvo/client.hpp>

namespace korvala_app_lib::ruvo {

using nlohmann::json;
using veltra_browser_bridge::activity::Activity;
using veltra_support::fail;
using veltra_support::Result;
namespace https = veltra_network::https;

namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kManifestTimeout{30};
constexpr const char* kProtocol = "veltra-ruvo-1";

Result<https::Client> manifest_client(const std::string& origin) {
  https::ClientBuilder builder;
  const auto maker = veltra_network::updates::origin();
  if (origin == maker.url) {
    builder.https_only();
    if (!maker.test_ca_pem.empty()) builder.trust_test_ca(maker.test_ca_pem);
    builder = veltra_network::gateway::configure(std::move(builder));
  } else if (origin != veltra_ruvo::dev_origin()) {
    return fail(veltra_ruvo::origin_refusal());
  }
  builder.connect_timeout(kConnectTimeout).total_timeout(kManifestTimeout);
  auto built = builder.build();
  if (!built) return fail(veltra_ruvo::kClientFailedText);
  return std::move(built).value();
}

Result<json> manifest(const Target& target) {
  VELTRA_ASSIGN(https::Client client, manifest_client(target.origin));
  const https::Request request{"GET",
                               target.origin + "/api/grupelo/v1/manifest",
                               {{"Authorization", "Bearer " + target.token}, {"Accept", "application/json"}},
                               {}};
  auto answer = https::send_capped(client, request, {veltra_ruvo::kMaxReplyBytes, "Apparaatmanifest te groot",
                                               [](long status) { return status >= 200 && status <= 299; }});
  if (!answer) return fail(answer.error());
  if (answer->outcome == https::Outcome::kNoAnswer) return fail("Online rechtencontrole niet bereikbaar");
  if (answer->status < 200 || answer->status > 299) {
    return fail("Apparaatmanifest gaf HTTP " + std::to_string(answer->status));
  }
  if (answer->outcome != https::Outcome::kComplete) return fail("Apparaatmanifest onderbroken");
  json value = json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return fail("Apparaatmanifest onleesbaar");
  return value;
}

}  // namespace

Result<std::string> access(CoreLink& core, Activity& activity, const std::optional<std::string>& token) {
  if (activity.sleeping()) return fail("Korvala is gepauzeerd");
  Result<std::string> actor = fail("Korvala bezet");
  if (core.ruvo_access(token, actor) != Access::kDone) return fail("Korvala bezet");
  return actor;
}

Result<json> api(CoreLink& core, Activity& activity, const std::optional<std::string>& token, const std::string& method,
                 const std::string& path, const std::optional<json>& body, const std::string& actor) {
  VELTRA_ASSIGN(const Target where, target());
  std::optional<json> sent;
  if (body && !body->is_null()) sent = *body;
  auto reply = veltra_ruvo::call(where.origin, where.token, method, path, sent);
  VELTRA_ASSIGN(const std::string after, access(core, activity, token));
  if (after != actor) return fail(kUserChangedText);
  if (!reply) return fail(reply.error());
  return std::move(reply).value();
}

void turn(CoreLink& core, Activity& activity, const std::optional<std::string>& token, const std::string& conversation,
          const json& body, Channel& channel, const std::string& actor) {
  const auto failed = [&](const std::string& text) {
    (void)channel.send(json{{"event", "failed"}, {"data", {{"error", text}}}});
  };
  auto where = target();
  if (!where) return failed(where.error());
  auto outcome = veltra_ruvo::turn_inner(where->origin, where->token, conversation, body, std::nullopt,
                                         [&](const std::string& event, const json& data) {
                                           auto now = access(core, activity, token);
                                           if (!now || *now != actor) return false;
                                           return channel.send(json{{"event", event}, {"data", data}});
                                         });
  if (!outcome) return failed(outcome.error());
  (void)channel.send(json{{"event", "end"}});
}

Result<DeviceRole> authenticated_role(const json& manifest, const json& status,
                                      const std::optional<std::string>& expected_device_id) {
  const auto id = manifest.is_object() ? manifest.find("device_id") : manifest.end();
  if (id == manifest.end() || !id->is_string() || !veltra_ruvo::uuid(id->get_ref<const std::string&>())) {
    return fail("Apparaatmanifest bevat geen geldige apparaatcode");
  }
  const std::string device_id = id->get<std::string>();
  if (expected_device_id && *expected_device_id != device_id) {
    return fail("Online apparaatcode komt niet overeen met het bestaande suite-profiel");
  }
  if (!status.is_object() || status.value("protocol", json()) != kProtocol) {
    return fail("Ruvo-status heeft een onbekend protocol");
  }
  const auto role = status.find("role");
  if (role == status.end() || !role->is_string()) return fail("Ruvo-status bevat geen beheervlag");
  if (*role == "beheer") return DeviceRole{device_id, true};
  if (*role == "member") return DeviceRole{device_id, false};
  return fail("Ruvo-status bevat een onbekende beheervlag");
}

Result<DeviceRole> authenticated_device_role(const std::optional<std::string>& device_id) {
  VELTRA_ASSIGN(const Target where, target());
  VELTRA_ASSIGN(const json document, manifest(where));
  auto status = veltra_ruvo::call(where.origin, where.token, "GET", "");
  if (!status) return fail(status.error());
  return authenticated_role(document, *status, device_id);
}

}  // namespace korvala_app_lib::ruvo
