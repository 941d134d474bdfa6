// The desktop page's "bridge/…" commands other than pairing: switching the bridge on and off,
// revoking a paired device and the manual certificate path.
#include <veltra_browser_bridge/server/service.hpp>

#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::server {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// A member of the body, or none when the body is no object or the member is absent.
const json* member_of(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

}  // namespace

// Commands that change something answer with the fresh status, so the page needs no second call;
// `bridge/certificate-request` answers with the request body itself.
Result<json> Service::api(std::string_view path, const json& body) {
  if (path == "bridge/pair") return pair(body);
  if (path == "bridge/status") return status();
  if (path == "bridge/enable") {
    const json* enabled = member_of(body, "enabled");
    if (enabled == nullptr || !enabled->is_boolean()) return fail("Kies aan of uit");
    VELTRA_TRY(enable(enabled->get<bool>()));
    return status();
  }
  if (path == "bridge/revoke") {
    const json* id = member_of(body, "id");
    if (id == nullptr || !id->is_string()) return fail("Koppeling ontbreekt");
    VELTRA_TRY(revoke(id->get<std::string>()));
    return status();
  }
  if (path == "bridge/certificate-request") return certificate_request();
  if (path == "bridge/install-certificate") {
    // The whole body is the bundle, not a member of it.
    auto bundle = veltra_support::record::read_value<identity::Bundle>(body);
    if (!bundle.ok()) return fail("Brugcertificaat ongeldig");
    VELTRA_TRY(install_certificate(std::move(bundle).value()));
    return status();
  }
  return fail("Onbekende webbrugfunctie");
}

// The switch is committed first: when that fails, neither the handler nor a server has been
// touched.
veltra_support::Status Service::enable(bool on) {
  Inner& inner = *inner_;
  {
    VELTRA_ASSIGN(auto held, lock(inner.config));
    Config changed = *held;
    changed.enabled = on;
    VELTRA_TRY(commit(inner, held, std::move(changed)));
  }
  if (on) {
    // Switching on while the bridge is suspended leaves the handler paused.
    inner.handler->ruvo_pause(inner.suspended.load());
    return {};
  }
  inner.handler->ruvo_pause(true);
  local::shutdown(inner);
  return stop_online(inner);
}

// Revoking the same grant twice is harmless: the second call adds no record and signs nothing, but
// still tells the handler.
veltra_support::Status Service::revoke(const std::string& grant) {
  Inner& inner = *inner_;
  std::string bridge;
  {
    VELTRA_ASSIGN(auto held, lock(inner.config));
    const Config& config = *held;
    bridge = config.identity.id;
    // `record_grant` drops expired grants from `issued`, so one that has run out can be unknown
    // here.
    if (config.issued.count(grant) == 0) return fail("Onbekende webkoppeling");
    if (!config.is_revoked(grant, bridge)) {
      // The record carries the bundle's certificates next to the signature, so without a bundle
      // none can be made.
      if (!config.identity.bundle) return fail("Brug niet ingericht");
      Revocation revocation;
      revocation.id = grant;
      revocation.issuer = bridge;
      revocation.at = inner.now_s();
      // Signed after id, issuer and time are filled in, as the text is built from the record as it
      // stands here.
      VELTRA_ASSIGN(revocation.signature, config.identity.sign(revocation.signed_text()));
      revocation.certificate = config.identity.bundle->certificate;
      revocation.intermediate = config.identity.bundle->intermediate;
      Config changed = config;
      changed.revoked.push_back(std::move(revocation));
      VELTRA_TRY(commit(inner, held, std::move(changed)));
    }
  }
  // Reached with the config lock released, and only once the revocation is in the committed
  // config.
  inner.handler->ruvo_revoke(bridge, grant);
  return {};
}

}  // namespace veltra_browser_bridge::server
