// The recovery share: offering the hand-over packet over the band network for at most 600 s,
// the replacement app's fetch from it, the request handling on the offering side and the
// hand-over status. Runs under the Controller lock (the serving itself is the band tick's).
#include <korvala_core/controller.hpp>

#include <korvala_core/api_values.hpp>
#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

#include "body.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kAdmin = "admin";

}  // namespace

json Controller::takeover_status(const std::string& member_name) const {
  const bool admin_view = member_name == kAdmin;
  const bool can_release = !admin_view && data.band_lock &&
                           (data.recovery_copy || (data.manager_protocol == 1 && data.band_lock->phase == "preparing"));
  const bool can_fetch = admin_view ? (!x32 && !data.peer && !data.band_lock) : data.band_lock.has_value();
  json status{{"has_checkpoint", data.recovery_copy.has_value()},
              {"imported", data.recovery_copy && data.recovery_copy->adopted},
              {"history_available", data.recovery_last && !data.band_lock},
              {"can_release", can_release},
              {"can_fetch", can_fetch},
              {"sharing", recovery_share.has_value()},
              {"share_ip", nullptr},
              {"share_port", nullptr},
              {"share_code", nullptr}};
  if (recovery_share) {
    const auto address = peer::local_ip();
    if (address) status["share_ip"] = osc::Ipv4{*address}.text();
    status["share_port"] = recovery_share->port;
    status["share_code"] = recovery_share->code;
  }
  return status;
}

Result<json> Controller::drive_recovery_share(bool include_last, const json& request) const {
  const json& scene = member_or_null(request, "scene");
  if (!takeover::body_flag(request, "recovery") || !scene.is_string() || scene.get_ref<const std::string&>() != scene_digest()) {
    return fail("Herstelverzoek hoort bij een andere scène");
  }
  std::string member_name = kAdmin;
  if (!data.peer || !data.peer->is_host()) {
    if (!data.device_role) return fail("App-gebruiker ontbreekt");
    member_name = *data.device_role;
  }
  return packet(member_name, include_last);
}

namespace takeover_detail {

Result<json> open_share(Controller& c, const std::string& member_name, const json& body) {
  if (!takeover::body_flag(body, "confirm")) return fail("Bevestig dat de oude beheerapp is afgesloten");
  const bool include_last = takeover::body_flag(body, "include_last");
  VELTRA_TRY(c.packet(member_name, include_last));
  if (c.recovery_share) return c.takeover_status(member_name);
  VELTRA_ASSIGN(const std::uint16_t port, takeover::port(body, "port", takeover::kSharePort));
  VELTRA_ASSIGN(veltra_support::UniqueFd listener, peer::listen_any(port, "Herstelpoort is al in gebruik"));
  std::string code = veltra_support::uuid_v4();
  std::erase(code, '-');
  c.recovery_share.emplace();
  c.recovery_share->code = std::move(code);
  c.recovery_share->started = c.clock->steady_now();
  c.recovery_share->listener = std::move(listener);
  c.recovery_share->port = port;
  c.recovery_share->include_last = include_last;
  return c.takeover_status(member_name);
}

Result<json> fetch(Controller& c, const std::string& member_name, const json& body) {
  if (!takeover::body_flag(body, "confirm")) return fail("Bevestig verlies van de oude beheerdata en de vertrouwde herstelapp");
  const json& host_value = member_or_null(body, "host");
  if (!host_value.is_string()) return fail("Herstel-IP moet tekst zijn");
  const std::string host = veltra_support::trim(host_value.get_ref<const std::string&>());
  const auto address = veltra_support::parse_ipv4(host);
  if (!address) return fail("Gebruik een lokaal IPv4-adres");
  VELTRA_ASSIGN(const std::string typed, text(member_or_null(body, "code"), "Herstelcode"));
  const std::string code = peer::typed_code(typed);
  VELTRA_ASSIGN(const std::uint16_t port, takeover::port(body, "port", takeover::kSharePort));
  VELTRA_TRY(peer::Config::validate(peer::Config{peer::Follow{host, port, code}}));
  const json request{{"member", kAdmin}, {"recovery", true}, {"scene", c.scene_digest()}};
  VELTRA_ASSIGN(const json exported, peer::exchange(*address, port, code, request));
  return c.import_packet(member_name, body, exported);
}

}  // namespace takeover_detail

}  // namespace korvala_core
