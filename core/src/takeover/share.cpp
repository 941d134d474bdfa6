// The recovery share: offering the hand-over packet over the band network for at most 600 s,
// the replacement app's fetch from it, the request handling on the offering side and the
// hand-over status. Runs under the app core's lock (the serving itself is the band tick's).
#include <korvala_core/takeover/handover.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

#include "body.hpp"

namespace korvala_core::takeover {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kAdmin = "admin";

}  // namespace

// Every key is present in each answer; the three share fields start as null and are filled only
// while a share is open.
json status(const View& view, const std::string& member_name) {
  const BandView& data = view.band;
  const bool admin_view = member_name == kAdmin;
  // Mirrors the first conditions of release(): not admin, a lock, and either a recovery copy or
  // protocol 1 in phase "preparing". True is no promise, since release() goes on to check the
  // closed original, the stored mix and, for a live lock, the mixer itself.
  const bool can_release = !admin_view && data.band_lock &&
                           (data.recovery_copy || (data.manager_protocol == 1 && data.band_lock->phase == "preparing"));
  // The two roles have opposite conditions: admin may fetch only with no mixer, no band link and
  // no lock, while a member may fetch exactly when a lock is present.
  const bool can_fetch = admin_view ? (!view.mixer && !data.peer && !data.band_lock) : data.band_lock.has_value();
  json status = json::object();
  status["has_checkpoint"] = data.recovery_copy.has_value();
  status["imported"] = data.recovery_copy && data.recovery_copy->adopted;
  status["history_available"] = data.recovery_last && !data.band_lock;
  status["can_release"] = can_release;
  status["can_fetch"] = can_fetch;
  status["sharing"] = view.share.has_value();
  status["share_ip"] = nullptr;
  status["share_port"] = nullptr;
  status["share_code"] = nullptr;
  if (view.share) {
    // With no local address found, share_ip stays null while the port and code are still given.
    const auto address = peer::local_ip();
    if (address) status["share_ip"] = osc::Ipv4{*address}.text();
    status["share_port"] = view.share->port;
    status["share_code"] = view.share->code;
  }
  return status;
}

// Answers the request that fetch() builds on the other app. Only its "recovery" and "scene" fields
// are read here; on whose behalf the packet is made follows from this app's own role, not from the
// request.
Result<json> drive_share(const View& view, bool include_last, const json& request) {
  const json& scene = member_or_null(request, "scene");
  // The type test must precede get_ref, which throws on a value that is not a string. Equal
  // digests mean that both apps run the same configuration.
  if (!body_flag(request, "recovery") || !scene.is_string() ||
      scene.get_ref<const std::string&>() != peer::digest(view.config)) {
    return fail("Herstelverzoek hoort bij een andere scène");
  }
  std::string member_name = kAdmin;
  // An app hosting the band link packs as admin; one that follows or has no link needs a device
  // role and packs as that member.
  if (!view.band.peer || !view.band.peer->is_host()) {
    if (!view.device_role) return fail("App-gebruiker ontbreekt");
    member_name = *view.device_role;
  }
  return packet(view, member_name, include_last);
}

namespace detail {

// Prepares everything that can fail first and fills the share last, so a refused call leaves no
// half-open share behind.
Result<json> open_share(Host& host, const std::string& member_name, const json& body) {
  if (!body_flag(body, "confirm")) return fail("Bevestig dat de oude beheerapp is afgesloten");
  const bool include_last = body_flag(body, "include_last");
  const View view = host.view();
  // A trial run whose packet is dropped: if none can be made now, the call fails here instead of
  // opening a share with nothing to offer.
  VELTRA_TRY(packet(view, member_name, include_last));
  std::optional<Share>& share = host.share();
  // A second call returns the running share with its existing code and port. A different port or
  // include_last in this body has no effect until the share is stopped.
  if (share) return status(view, member_name);
  // The qualified name is needed, because the variable being declared is also called port and
  // hides the function within its own initialiser.
  VELTRA_ASSIGN(const std::uint16_t port, takeover::port(body, "port", kSharePort));
  VELTRA_ASSIGN(veltra_support::UniqueFd listener, peer::listen_any(port, "Herstelpoort is al in gebruik"));
  // The text form of a UUID has 36 characters, 4 of them hyphens, so the code to type over is 32
  // characters long.
  std::string code = veltra_support::uuid_v4();
  std::erase(code, '-');
  share.emplace();
  share->code = std::move(code);
  // Steady time, so that setting the device's clock cannot stretch or shorten the age of the
  // share.
  share->started = view.clock->steady_now();
  share->listener = std::move(listener);
  share->port = port;
  share->include_last = include_last;
  return status(view, member_name);
}

Result<json> fetch(Host& host, const std::string& member_name, const json& body) {
  if (!body_flag(body, "confirm")) return fail("Bevestig verlies van de oude beheerdata en de vertrouwde herstelapp");
  const json& host_value = member_or_null(body, "host");
  if (!host_value.is_string()) return fail("Herstel-IP moet tekst zijn");
  // The trimmed text is used for both the address check and the configuration check, so pasted
  // blanks around the address do no harm.
  const std::string leader = veltra_support::trim(host_value.get_ref<const std::string&>());
  const auto address = veltra_support::parse_ipv4(leader);
  if (!address) return fail("Gebruik een lokaal IPv4-adres");
  VELTRA_ASSIGN(const std::string typed, text(member_or_null(body, "code"), "Herstelcode"));
  const std::string code = peer::typed_code(typed);
  VELTRA_ASSIGN(const std::uint16_t port, takeover::port(body, "port", kSharePort));
  // Checks address, port and code together with the rules for a band link, before any network
  // traffic. The configuration is a temporary; nothing is stored or joined.
  VELTRA_TRY(peer::Config::validate(peer::Config{peer::Follow{leader, port, code}}));
  // The digest of this app's own configuration goes along, and drive_share() on the other side
  // refuses when it differs from its own.
  const json request{{"member", kAdmin}, {"recovery", true}, {"scene", peer::digest(host.view().config)}};
  VELTRA_ASSIGN(const json exported, peer::exchange(*address, port, code, request));
  // The fetched packet takes the same route as "recovery/import", with the same body, so both ways
  // in share one set of checks.
  return import_packet(host, member_name, body, exported);
}

}  // namespace detail

}  // namespace korvala_core::takeover
