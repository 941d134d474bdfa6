// The member-profile request: the checks of the request and of the asker, one exchange with the
// online service through the internet route, the check that the answer belongs to the asker,
// and the cache write after a good answer or the cached document when the service is out of
// reach.
#include <korvala_app_lib/member_profile.hpp>

#include <array>
#include <chrono>

#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/record.hpp>

#ifndef VELTRA_DEVICE_CODE_PREFIX
#define VELTRA_DEVICE_CODE_PREFIX "veltra_device_"
#endif

namespace korvala_app_lib::member_profile {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
namespace https = veltra_network::https;

constexpr std::array<std::string_view, 5> kMembers = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};
constexpr std::size_t kMaxIdentityBytes = 160;
constexpr std::size_t kDeviceCodeLength = 78;
constexpr std::chrono::milliseconds kConnectTimeout{5'000};
constexpr std::chrono::milliseconds kExchangeTimeout{15'000};
constexpr const char* kInvalidRequest = "Ongeldig profielverzoek";
constexpr const char* kOnlyGetAndPut = "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen";
constexpr const char* kTicketMismatch = "Lokaal ticket hoort niet bij dit profiel";

bool band_member(std::string_view name) {
  for (auto member : kMembers) {
    if (member == name) return true;
  }
  return false;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool device_code(const std::string& code) {
  const std::string_view prefix = VELTRA_DEVICE_CODE_PREFIX;
  if (code.size() != kDeviceCodeLength || !code.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < code.size(); ++i) {
    if (!hex_digit(code[i])) return false;
  }
  return true;
}

const json* member_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Steps on the request object alone; the PUT body's compact text when it is a PUT.
Result<std::optional<std::string>> checked_call(const json& call) {
  if (!call.is_object()) return fail(kInvalidRequest);
  for (const auto& [key, value] : call.items()) {
    if (key != "method" && key != "if_match" && key != "body") return fail(kInvalidRequest);
  }
  const json* method = member_of(call, "method");
  if (method == nullptr || !method->is_string()) return fail("Profielhandeling ontbreekt");
  const json* if_match = member_of(call, "if_match");
  const json* body = member_of(call, "body");
  if (*method == "GET") {
    if (call.size() != 1) return fail(kOnlyGetAndPut);
    return std::optional<std::string>();
  }
  if (*method != "PUT" || body == nullptr || if_match == nullptr || !if_match->is_string()) return fail(kOnlyGetAndPut);

  const std::string& revision = if_match->get_ref<const std::string&>();
  if (revision.size() < 2 || revision.front() != '"' || revision.back() != '"') {
    return fail("If-Match moet een geciteerde revisie bevatten");
  }
  if (revision.size() < 3 || revision.size() > 22) return fail("If-Match is ongeldig");
  for (std::size_t i = 1; i + 1 < revision.size(); ++i) {
    if (revision[i] < '0' || revision[i] > '9') return fail("If-Match is ongeldig");
  }
  const json* protocol = body->is_object() ? member_of(*body, "protocol") : nullptr;
  const json* data = body->is_object() ? member_of(*body, "data") : nullptr;
  if (body->size() != 2 || protocol == nullptr || *protocol != kProtocol || data == nullptr || !data->is_object()) {
    return fail(kInvalidRequest);
  }
  auto text = veltra_support::record::dump(veltra_support::record::to_ordered(veltra_support::record::from_json(*body)));
  if (!text) return fail("Profielgegevens ongeldig");
  if (text->size() > kMaxProfileDataBytes) return fail("Profielgegevens zijn te groot");
  return std::optional<std::string>(std::move(*text));
}

// The scope of the asker: "native" without a ticket, the ticket's own when it fits the profile.
Result<std::string> asker_scope(const std::string& member, const std::optional<std::string>& namespace_name,
                                const Ticket* ticket) {
  if (ticket == nullptr) {
    if (!band_member(member)) return fail("Persoonlijke profielgebruiker ontbreekt");
    return std::string("native");
  }
  auto claims = ticket->claims();
  if (!claims) return fail("Lokaal toegangsticket ongeldig");
  if (claims->namespace_ != namespace_name.value_or("")) return fail(kTicketMismatch);
  if (claims->service == "tavendro") {
    if (!member.empty() || claims->member != "library" || claims->writable) return fail(kTicketMismatch);
  } else if (claims->service == "mix") {
    if (claims->member != member || !claims->writable) return fail(kTicketMismatch);
  } else {
    return fail(kTicketMismatch);
  }
  return "local:" + claims->issuer + ":" + claims->id;
}

bool via_bridge() {
  const json state = veltra_network::gateway::transport_status();
  const json* flag = state.is_object() ? member_of(state, "via_bridge") : nullptr;
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

bool valid_envelope(const json& document, const std::string& member, const std::optional<std::string>& namespace_name) {
  if (!document.is_object()) return false;
  const json* owner = member_of(document, "member");
  const json* protocol = member_of(document, "protocol");
  const json* space = member_of(document, "namespace");
  const json* revision = member_of(document, "revision");
  const json* data = member_of(document, "data");
  if (owner == nullptr || !owner->is_string()) return false;
  const std::string& owner_name = owner->get_ref<const std::string&>();
  if (member.empty() ? !band_member(owner_name) : owner_name != member) return false;
  if (protocol == nullptr || *protocol != kProtocol) return false;
  if (space == nullptr || !space->is_string()) return false;
  const std::string& space_name = space->get_ref<const std::string&>();
  if (space_name.empty() || space_name.size() > kMaxIdentityBytes) return false;
  if (namespace_name && space_name != *namespace_name) return false;
  const bool whole = revision != nullptr && (revision->is_number_unsigned() ||
                                              (revision->is_number_integer() && revision->get<std::int64_t>() >= 0));
  if (!whole) return false;
  return data != nullptr && data->is_object();
}

Result<json> request(const std::filesystem::path& folder, const Online& online, const std::string& member,
                     const std::optional<std::string>& namespace_name, const Ticket* ticket, const json& call) {
  VELTRA_ASSIGN(const std::optional<std::string> put_body, checked_call(call));
  const bool put = put_body.has_value();
  const auto where = veltra_network::updates::origin();
  if (online.origin != where.url || !device_code(online.device_code) || member.size() > kMaxIdentityBytes) {
    return fail("Profielidentiteit of online koppeling ongeldig");
  }
  VELTRA_ASSIGN(const std::string scope, asker_scope(member, namespace_name, ticket));

  https::ClientBuilder builder;
  builder.https_only().connect_timeout(kConnectTimeout).total_timeout(kExchangeTimeout);
  if (!where.test_ca_pem.empty()) builder.trust_test_ca(where.test_ca_pem);
  auto client = veltra_network::gateway::configure(std::move(builder)).build();
  if (!client) return fail("Profielverbinding kon niet starten");

  https::Request outgoing{put ? "PUT" : "GET", online.origin + kPath,
                          {{"Authorization", "Bearer " + online.device_code}, {"Accept", "application/json"}}, {}};
  if (ticket != nullptr) {
    VELTRA_ASSIGN(std::string grant, ticket->profile_grant_header());
    outgoing.headers.push_back({"X-Veltra-Profile-Grant", std::move(grant)});
  }
  if (put) {
    outgoing.headers.push_back({"If-Match", call["if_match"].get<std::string>()});
    outgoing.headers.push_back({"Content-Type", "application/json"});
    outgoing.body = *put_body;
  }

  auto received = https::send_capped(*client, outgoing, {kMaxAnswerBytes, "Online profielantwoord is te groot"});
  if (!received) return fail(received.error());
  const long status = received->status;
  if (received->outcome == https::Outcome::kNoAnswer) {
    if (put) return fail("Online profielopslag niet bereikbaar");
    auto cached = cache_read(folder, online.device_code, member, namespace_name, scope);
    if (!cached) return fail("Online profielopslag niet bereikbaar; lokale instellingen behouden");
    return json{{"cached", std::move(*cached)},
                {"offline", true},
                {"status", 503},
                {"value", {{"error", "Offline; opgeslagen rechten blijven behouden"}}},
                {"via_bridge", false}};
  }
  if (received->outcome != https::Outcome::kComplete) return fail("Online profielantwoord onderbroken");
  auto value = veltra_support::record::read_text<json>(received->body);
  if (!value) return fail("Online profielantwoord is ongeldig");

  if (!put && status == 200) {
    if (!valid_envelope(*value, member, namespace_name)) return fail("Online profiel hoort bij een andere gebruiker of brug");
    cache_write(folder, online.device_code, ticket, *value);
  }
  if (put && (status == 200 || status == 201 || status == 409) && value->is_object() && value->contains("protocol")) {
    if (!valid_envelope(*value, member, namespace_name)) {
      return fail("Online profielantwoord hoort bij een andere gebruiker of brug");
    }
    // A 409 carries the service's current document: checked, but not what this PUT stored.
    if (status != 409) cache_write(folder, online.device_code, ticket, *value);
  }
  return json{{"status", status}, {"value", std::move(*value)}, {"via_bridge", via_bridge()}};
}

}  // namespace korvala_app_lib::member_profile
