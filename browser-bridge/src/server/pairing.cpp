// Pairing a new browser by code and link, and admitting a browser the local onboarding runtime
// brings without a code.
#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/service.hpp>

#include <algorithm>

#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

#include "qr_svg.hpp"

namespace veltra_browser_bridge::server {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// A fresh UUID version 4 in its simple form: 32 lower-case hexadecimal digits.
std::string simple_uuid() {
  std::string id = veltra_support::uuid_v4();
  std::erase(id, '-');
  return id;
}

std::string base64url(std::string_view bytes) {
  std::string text = veltra_support::base64_encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool may_pair(const std::optional<std::string>& member, std::string_view role) {
  return member && identity::is_roster_member(*member) && (role == "admin" || role == *member);
}

// The issued grants that still count against the limit: unexpired and not revoked. Dead
// entries do not, or a bridge would stop pairing for good after 128 devices.
std::size_t live_count(const Config& config, std::uint64_t now_s) { return config.live_grants(now_s).size(); }

}  // namespace

Result<json> Service::pair(const json& body) {
  Inner& inner = *inner_;
  VELTRA_ASSIGN(auto held, lock(inner.config));
  const Config& config = *held;
  if (!config.identity.bundle) {
    return fail("Verbind deze app thuis eenmaal met de online bibliotheek om de webbrug in te richten");
  }
  const identity::Bundle& bundle = *config.identity.bundle;
  std::optional<std::string> member;
  if (body.is_object()) {
    if (const auto found = body.find("member"); found != body.end() && found->is_string()) member = found->get<std::string>();
  }
  if (config.identity.service == "mix") {
    if (!may_pair(member, bundle.role)) return fail("Kies de toegestane persoonlijke mix");
  } else if (member) {
    return fail("Kies een Tavendro-koppeling");
  }
  const std::uint64_t now = inner.now_s();
  if (live_count(config, now) >= kMaxLiveGrants) return fail("Maximaal 128 webkoppelingen; bestaande toegang behouden");
  const std::string token = simple_uuid() + simple_uuid();
  const std::uint32_t port = inner.online_port.load();
  if (port == 0) return fail("De lokale brug start nog; probeer opnieuw");
  bool writable = true;
  if (body.is_object()) {
    if (const auto found = body.find("writable"); found != body.end() && found->is_boolean()) writable = found->get<bool>();
  }
  const std::uint64_t expires = now + kPairingLifetimeS;
  {
    VELTRA_ASSIGN(auto pending, lock(inner.pairing));
    *pending = Pairing{identity::hash(token), member, std::nullopt, expires, writable};
  }
  std::string code;
  try {
    code = json::array({2, config.identity.service, config.identity.id, port, bundle.root_hash, bundle.namespace_, token,
                        expires})
               .dump();
  } catch (const json::exception&) {
    return fail("Koppelen mislukt");
  }
  const std::string url = std::string(web_origin()) + "/apps/" + (config.identity.service == "mix" ? "mix" : "tavendro") +
                          "/#koppelen=" + base64url(code);
  auto qr = qr_svg(url);
  if (!qr) return fail("Webkoppelcode te groot");
  return json{{"expires", expires}, {"member", member ? json(*member) : json(nullptr)}, {"qr", std::move(*qr)}, {"url", url}};
}

Result<json> Service::onboard_browser(std::string_view browser, std::string_view public_key, std::string_view name,
                                      const std::optional<std::string>& member) {
  const auto length = veltra_support::char_count(name);
  if (!length || *length > 80 || veltra_support::has_control(name)) return fail("Ongeldige toestelnaam");
  Inner& inner = *inner_;
  json grant_json;
  Endpoint own;
  {
    VELTRA_ASSIGN(auto held, lock(inner.config));
    const Config& config = *held;
    const std::uint64_t now = inner.now_s();
    if (live_count(config, now) >= kMaxLiveGrants) return fail("Maximaal 128 webkoppelingen");
    if (!config.identity.bundle) return fail("Webbrug nog niet ingericht");
    VELTRA_ASSIGN(const grants::Grant grant, grants::Grant::issue_at(config.identity, browser, public_key, member,
                                                                     grants::Access::kWritable, now));
    auto claims = grants::read_claims(grant.payload);
    if (!claims.ok()) return fail("Webkoppeling ongeldig");
    Config changed = config;
    changed.record_grant(claims->id, Issued{claims->browser, std::string(name), claims->member, claims->expires}, now);
    VELTRA_TRY(commit(inner, held, std::move(changed)));
    const Config& saved = *held;
    own.id = saved.identity.id;
    own.host = identity::host_name(saved.identity.id, saved.identity.service);
    own.port = static_cast<std::uint16_t>(inner.online_port.load());
    own.service = saved.identity.service;
    own.root = saved.identity.bundle->root_hash;
    own.namespace_ = saved.identity.bundle->namespace_;
    if (own.port == 0) return fail("Webbrug start nog; probeer opnieuw");
    grant_json = veltra_support::record::write_value(grant);
  }
  VELTRA_ASSIGN(auto others, endpoints(inner, own.root, own.namespace_, own.service));
  json list = json::array({veltra_support::record::to_value(endpoint_json(own))});
  for (const Endpoint& endpoint : others) {
    if (endpoint.id != own.id) list.push_back(veltra_support::record::to_value(endpoint_json(endpoint)));
  }
  return json{{"endpoints", std::move(list)}, {"grant", std::move(grant_json)}, {"namespace", own.namespace_}, {"root", own.root}};
}

}  // namespace veltra_browser_bridge::server
