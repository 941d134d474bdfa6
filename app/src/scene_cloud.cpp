#include <korvala_app_lib/scene_cloud.hpp>

#include <chrono>
#include <string_view>

#include <korvala_app_lib/system_open.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/uuid_text.hpp>

#ifndef VELTRA_MIX_BACKUP_PAGE
#define VELTRA_MIX_BACKUP_PAGE "https://www.ruvodezoru.com/mix-backups"
#endif
#ifndef VELTRA_DEVICE_CODE_PREFIX
#define VELTRA_DEVICE_CODE_PREFIX "veltra_device_"
#endif

namespace korvala_app_lib::scene_cloud {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
namespace https = veltra_network::https;
namespace gateway = veltra_network::gateway;

constexpr std::chrono::milliseconds kConnectTimeout{5'000};
constexpr std::chrono::milliseconds kCallTimeout{20'000};

constexpr const char* kUnreachable = "Online back-ups tijdelijk niet bereikbaar; lokale bestanden behouden";
constexpr const char* kInvalidAnswer = "Ongeldig antwoord van online back-ups";
constexpr const char* kAnswerTooLarge = "Online back-up is te groot";

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool device_code(const std::string& token, const std::string& prefix) {
  if (token.size() != kDeviceCodeLength || !token.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < token.size(); ++i) {
    if (!lower_hex(token[i])) return false;
  }
  return true;
}

// "/" and a backup id in the hyphenated 8-4-4-4-12 form, hexadecimal digits of either case.
bool backup_path(std::string_view path) {
  return path.starts_with('/') && veltra_support::is_uuid(path.substr(1), veltra_support::UuidForm::kHyphenated);
}

bool transport_query(const json& call) {
  if (!call.is_object() || call.size() != 1) return false;
  const auto found = call.find("transport");
  return found != call.end() && found->is_boolean() && found->get<bool>();
}

bool known_method(const std::string& method) {
  return method == "GET" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool known_keys(const json& call) {
  for (const auto& [key, value] : call.items()) {
    if (key != "method" && key != "path" && key != "body" && key != "direct_only") return false;
  }
  return true;
}

json via_bridge() {
  json state = gateway::transport_status();
  if (!state.is_object()) return nullptr;
  const auto found = state.find("via_bridge");
  return found == state.end() ? json(nullptr) : *found;
}

}  // namespace

Service service() {
  auto where = veltra_network::updates::origin();
  return Service{std::move(where.url), VELTRA_MIX_BACKUP_PAGE, VELTRA_DEVICE_CODE_PREFIX, std::move(where.test_ca_pem)};
}

Result<json> tavendro_config() {
  const auto home = veltra_support::env("HOME");
  if (!home || home->empty()) return fail("Appopslag ontbreekt");
  auto folder = veltra_network::companion::platform_dir(veltra_network::companion::App::kTavendro);
  if (!folder) return fail("Appopslag ontbreekt");
  auto text = veltra_support::read_capped(*folder / kSettingsFile, kMaxSettingsBytes);
  if (!text) {
    if (text.error().kind == veltra_support::FileError::Kind::kTooLarge) return fail("Online instellingen ongeldig");
    return fail("Koppel eerst de online bibliotheek in Tavendro");
  }
  auto parsed = veltra_support::record::read_text<json>(*text);
  if (!parsed) return fail("Online instellingen ongeldig");
  json settings = std::move(parsed).value();

  const Service where = service();
  const auto enabled = settings.is_object() ? settings.find("enabled") : settings.end();
  const auto origin = settings.is_object() ? settings.find("origin") : settings.end();
  const bool on = enabled != settings.end() && enabled->is_boolean() && enabled->get<bool>();
  const bool ours = origin != settings.end() && origin->is_string() && origin->get_ref<const std::string&>() == where.origin;
  if (!on || !ours) return fail("Zet online synchronisatie in Tavendro aan");

  const auto token = settings.find("token");
  if (token == settings.end() || !token->is_string()) return fail("Online apparaatcode ontbreekt");
  if (!device_code(token->get_ref<const std::string&>(), where.device_code_prefix)) {
    return fail("Online apparaatcode ongeldig");
  }
  return settings;
}

Result<json> request(json call) {
  if (transport_query(call)) return json{{"status", 200}, {"value", gateway::transport_status()}};

  const bool object = call.is_object();
  const auto given_method = object ? call.find("method") : call.end();
  const std::string method =
      given_method != call.end() && given_method->is_string() ? given_method->get<std::string>() : "GET";
  const auto path_value = object ? call.find("path") : call.end();
  if (path_value == call.end() || !path_value->is_string()) return fail("Back-upfunctie ontbreekt");
  if (!known_method(method) || !known_keys(call)) return fail("Ongeldige online back-upfunctie");
  const std::string path = path_value->get<std::string>();
  if (path.empty() && method != "GET") return fail("Back-up ontbreekt");
  if (!path.empty() && !backup_path(path)) return fail("Onbekende online back-up");
  if (call.dump().size() > kMaxRequestBytes) return fail("Back-up is te groot");
  const auto direct_value = call.find("direct_only");
  if (direct_value != call.end() && !direct_value->is_boolean()) return fail("Ongeldige transportkeuze");
  const bool direct_only = direct_value != call.end() && direct_value->get<bool>();

  VELTRA_ASSIGN(json settings, tavendro_config());
  const Service where = service();

  https::ClientBuilder builder;
  builder.https_only();
  if (!where.test_ca_pem.empty()) builder.trust_test_ca(where.test_ca_pem);
  builder = direct_only ? gateway::configure_direct_only(std::move(builder)) : gateway::configure(std::move(builder));
  builder.connect_timeout(kConnectTimeout).total_timeout(kCallTimeout);
  auto client = builder.build();
  if (!client) return fail("Online back-ups konden niet starten");

  https::Request outgoing;
  outgoing.method = method;
  outgoing.url = where.origin + kBackupsPath + path;
  // The device code travels only in this header; it is never logged or put into an answer.
  outgoing.headers.push_back({"Authorization", "Bearer " + settings["token"].get<std::string>()});
  outgoing.headers.push_back({"Accept", "application/json"});
  if (method != "GET") {
    const auto body = call.find("body");
    outgoing.body = body == call.end() ? std::string("null") : body->dump();
    outgoing.headers.push_back({"Content-Type", "application/json"});
  }
  settings = json();

  auto received = https::send_capped(*client, outgoing, {kMaxAnswerBytes, kAnswerTooLarge});
  outgoing.headers.clear();
  if (!received) return fail(received.error());
  switch (received->outcome) {
    case https::Outcome::kNoAnswer:
      return fail(kUnreachable);
    case https::Outcome::kBroken:
    case https::Outcome::kStopped:
      return fail("Download onderbroken");
    case https::Outcome::kComplete:
      break;
  }
  auto value = veltra_support::record::read_text<json>(received->body);
  if (!value) return fail(kInvalidAnswer);
  return json{{"status", received->status}, {"value", std::move(value).value()}, {"via_bridge", via_bridge()}};
}

Result<json> open_management() {
  if (!system_open::start(service().management_page)) return fail("Browser kon niet openen");
  return json{{"opened", true}};
}

}  // namespace korvala_app_lib::scene_cloud
