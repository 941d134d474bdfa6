// Pairing a new browser by code and link, and admitting a browser the local onboarding runtime
// brings without a code.
#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/service.hpp>

#include <algorithm>

#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

#include "server/pairing.hpp"
#include "qr_svg.hpp"

namespace veltra_browser_bridge::server {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// A fresh UUID version 4 in its simple form: 32 lower-case hexadecimal digits.
std::string simple_uuid() {
  // The hyphens go so that two of these joined give exactly 64 characters, the length
  // offer_pairing demands of a token.
  std::string id = veltra_support::uuid_v4();
  std::erase(id, '-');
  return id;
}

// Makes Base64 text fit for a URL by swapping the two unsuitable characters and dropping the
// padding. The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64url(std::string_view bytes) {
  std::string text = veltra_support::base64_encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// An "admin" role may pair any roster member, another role just the member it names. Without a
// member the answer is false, so the caller needs no separate check.
bool may_pair(const std::optional<std::string>& member, std::string_view role) {
  return member && identity::is_roster_member(*member) && (role == "admin" || role == *member);
}

// The issued grants that still count against the limit: unexpired and not revoked. Dead
// entries do not, or a bridge would stop pairing for good after 128 devices.
std::size_t live_count(const Config& config, std::uint64_t now_s) { return config.live_grants(now_s).size(); }

// Gives null both for a frame that is not an object and for a missing key. The pointer leads into
// `frame` and is good only as long as the frame lives unchanged.
const json* member_of(const json& frame, const char* key) {
  if (!frame.is_object()) return nullptr;
  const auto found = frame.find(key);
  return found == frame.end() ? nullptr : &*found;
}

// The pending pairing of `token_hash`, unexpired; the text for a code that is not.
Result<Pairing*> pending_for(Inner& inner, std::optional<Pairing>& pairing, std::string_view token_hash) {
  // The result points into `pairing`, so the caller must keep the pairing lock for as long as it
  // uses the pointer.
  if (!pairing.has_value()) return fail("Maak een nieuwe koppelcode in de native app");
  // The code is already dead in the second that equals `expires`. A late code and a wrong one get
  // the same text, and the hashes are compared in constant time so that timing does not tell how
  // much of a guess matched.
  if (inner.now_s() >= pairing->expires || !veltra_support::constant_time_equal(token_hash, pairing->token_hash)) {
    return fail("Koppelcode verlopen of ongeldig");
  }
  return &*pairing;
}

// Both the browser and its key must match the earlier grant. A JSON value that is not a string
// compares unequal, so no type check is needed before this call.
bool same_browser(const grants::Claims& claims, const json* browser, const json* public_key) {
  return browser != nullptr && *browser == claims.browser && public_key != nullptr && *public_key == claims.public_key;
}

}  // namespace

// Takes the configuration lock before the pairing lock, as settle_pairing and Service::pair do. A
// method that took them the other way round could deadlock with these. Both are released on
// return, so the browser's proof is awaited without them.
Result<PairingOffer> offer_pairing(Inner& inner, const json& frame) {
  const json* token = member_of(frame, "token");
  if (token == nullptr || !token->is_string()) return fail("Koppelcode ontbreekt");
  if (token->get_ref<const std::string&>().size() != 64) return fail("Koppelcode ongeldig");
  // The pending pairing keeps just the hash of its token, so the received token is hashed before
  // the comparison.
  const std::string token_hash = identity::hash(token->get<std::string>());
  VELTRA_ASSIGN(auto config, lock(inner.config));
  VELTRA_ASSIGN(auto pairing, lock(inner.pairing));
  VELTRA_ASSIGN(Pairing* pending, pending_for(inner, *pairing, token_hash));
  const json* browser = member_of(frame, "browser");
  const json* public_key = member_of(frame, "public_key");
  // A code that was already used answers the same browser again with the same grant, so a browser
  // that lost the first answer can retry. The empty name and `fresh` false make settle_pairing
  // skip the recording. Another browser or another key is refused.
  if (pending->grant) {
    auto earlier = grants::read_claims(pending->grant->payload);
    if (!earlier.ok()) return fail("Koppelen mislukt");
    if (same_browser(*earlier, browser, public_key)) return PairingOffer{*pending->grant, token_hash, "", false};
    return fail("Deze code is al gebruikt door een ander apparaat");
  }
  if (browser == nullptr || !browser->is_string()) return fail("Browseridentiteit ontbreekt");
  if (public_key == nullptr || !public_key->is_string()) return fail("Browsersleutel ontbreekt");
  // One reading of the clock serves both the issue time and the count of live grants, so the two
  // cannot disagree about the moment.
  const std::uint64_t now = inner.now_s();
  VELTRA_ASSIGN(auto grant, grants::Grant::issue_at(config->identity, browser->get<std::string>(),
                                                    public_key->get<std::string>(), pending->member,
                                                    pending->writable ? grants::Access::kWritable : grants::Access::kReadOnly,
                                                    now));
  // The new grant is read back before it is offered, because settle_pairing needs its claims after
  // the proof.
  if (!grants::read_claims(grant.payload).ok()) return fail("Koppelen mislukt");
  if (live_count(*config, now) >= kMaxLiveGrants) return fail("Te veel webkoppelingen");
  return PairingOffer{std::move(grant), token_hash, pairing_device_name(member_of(frame, "name")), true};
}

// Second half of the pairing: repeats the checks of offer_pairing that time or another request can
// have changed, then saves. The code counts as used only after the save has succeeded.
Status settle_pairing(Inner& inner, const PairingOffer& offer) {
  if (!offer.fresh) return {};
  const auto claims = grants::read_claims(offer.grant.payload);
  if (!claims.ok()) return fail("Koppelen mislukt");
  VELTRA_ASSIGN(auto config, lock(inner.config));
  VELTRA_ASSIGN(auto pairing, lock(inner.pairing));
  // The proof took a while: the code may have expired, been replaced or been used meanwhile.
  VELTRA_ASSIGN(Pairing* pending, pending_for(inner, *pairing, offer.token_hash));
  // Two proofs for one code can overlap. The later one passes if it comes from the same browser
  // with the same key, and is refused otherwise.
  if (pending->grant) {
    auto earlier = grants::read_claims(pending->grant->payload);
    if (!earlier.ok() || earlier->browser != claims->browser || earlier->public_key != claims->public_key) {
      return fail("Deze code is al gebruikt door een ander apparaat");
    }
  }
  const std::uint64_t now = inner.now_s();
  // Counted again, because other grants may have been recorded since the offer was made.
  if (live_count(*config, now) >= kMaxLiveGrants) return fail("Te veel webkoppelingen");
  // The grant goes into a copy, so a failed commit leaves the live configuration as it was.
  Config changed = *config;
  changed.record_grant(claims->id, Issued{claims->browser, offer.name, claims->member, claims->expires}, now);
  VELTRA_TRY(commit(inner, config, std::move(changed)));
  // Set after the commit, so a failed save leaves the code usable. A grant that is already there
  // stays, and later repeats of the code keep getting that one.
  if (!pending->grant) pending->grant = offer.grant;
  return {};
}

// Makes the one pending code and returns its link, QR code and expiry. The configuration lock is
// held to the end, so the identity in the link cannot change while the link is built.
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
    // A `member` that is not a string counts as absent, which "mix" refuses and the other services
    // accept.
    if (const auto found = body.find("member"); found != body.end() && found->is_string()) member = found->get<std::string>();
  }
  // "mix" needs a member that the role of this bridge allows. For another service a named member
  // is an error instead of being ignored.
  if (config.identity.service == "mix") {
    if (!may_pair(member, bundle.role)) return fail("Kies de toegestane persoonlijke mix");
  } else if (member) {
    return fail("Kies een Tavendro-koppeling");
  }
  const std::uint64_t now = inner.now_s();
  if (live_count(config, now) >= kMaxLiveGrants) return fail("Maximaal 128 webkoppelingen; bestaande toegang behouden");
  // Two UUIDs of 32 digits give the 64 characters that offer_pairing checks for.
  const std::string token = simple_uuid() + simple_uuid();
  // The port goes into the link, so no code is made while it is still 0.
  const std::uint32_t port = inner.online_port.load();
  if (port == 0) return fail("De lokale brug start nog; probeer opnieuw");
  // Write access is the default; a missing `writable` or one that is not a boolean leaves it on.
  bool writable = true;
  if (body.is_object()) {
    if (const auto found = body.find("writable"); found != body.end() && found->is_boolean()) writable = found->get<bool>();
  }
  const std::uint64_t expires = now + kPairingLifetimeS;
  {
    // Overwrites the earlier pending pairing, so one code works at a time and a new one ends the
    // old. The token itself is not stored, and the empty grant marks the code as unused.
    VELTRA_ASSIGN(auto pending, lock(inner.pairing));
    *pending = Pairing{identity::hash(token), member, std::nullopt, expires, writable};
  }
  std::string code;
  try {
    // The array has no keys, so a reader knows the values by their place; changing the order
    // changes the format. dump() throws on text that is not valid UTF-8, which the catch below
    // turns into a failure.
    code = json::array({2, config.identity.service, config.identity.id, port, bundle.root_hash, bundle.namespace_, token,
                        expires})
               .dump();
  } catch (const json::exception&) {
    return fail("Koppelen mislukt");
  }
  // The code stands after the '#', a part that browsers do not send to the web server when they
  // load the page.
  const std::string url = std::string(web_origin()) + "/apps/" + (config.identity.service == "mix" ? "mix" : "tavendro") +
                          "/#koppelen=" + base64url(code);
  auto qr = qr_svg(url);
  if (!qr) return fail("Webkoppelcode te groot");
  return json{{"expires", expires}, {"member", member ? json(*member) : json(nullptr)}, {"qr", std::move(*qr)}, {"url", url}};
}

// Issues and records a grant in one step, without touching the pending pairing, so a code that is
// waiting stays usable.
Result<json> Service::onboard_browser(std::string_view browser, std::string_view public_key, std::string_view name,
                                      const std::optional<std::string>& member) {
  // The limit of 80 applies to the character count, not to the bytes. A name that cannot be
  // counted is refused, while a count of 0 passes.
  const auto length = veltra_support::char_count(name);
  if (!length || *length > 80 || veltra_support::has_control(name)) return fail("Ongeldige toestelnaam");
  Inner& inner = *inner_;
  json grant_json;
  // Filled under the configuration lock and used after it is released, so the endpoint lookup
  // below runs without that lock.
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
    // Read after the commit, which has put the changed configuration in place behind the same
    // lock.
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
  // This bridge comes first, built from its own configuration, so it is listed even when the table
  // lacks it. The loop skips its id to avoid a second entry.
  json list = json::array({veltra_support::record::to_value(endpoint_json(own))});
  for (const Endpoint& endpoint : others) {
    if (endpoint.id != own.id) list.push_back(veltra_support::record::to_value(endpoint_json(endpoint)));
  }
  return json{{"endpoints", std::move(list)}, {"grant", std::move(grant_json)}, {"namespace", own.namespace_}, {"root", own.root}};
}

}  // namespace veltra_browser_bridge::server
