#include "member_profile_route.hpp"

#include <korvala_app_lib/member_profile.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_app_lib/ruvo_target.hpp>
#include <veltra_browser_bridge/identity.hpp>

namespace korvala_app_lib::member_profile_route {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

constexpr const char* kBusy = "Korvala tijdelijk bezet";
constexpr const char* kLanBusy = "Korvala bezet";
constexpr const char* kLanChanged = "Gebruiker gewijzigd; profielantwoord genegeerd";

Result<std::string> actor_of(CoreLink& core, const std::optional<std::string>& token, const char* busy = kBusy) {
  Result<std::string> actor = fail(busy);
  if (core.ruvo_access(token, actor) != Access::kDone) return fail(busy);
  return actor;
}

}  // namespace

Result<Asker> asker(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                    const std::optional<std::string>& token, std::uint64_t epoch) {
  auto gate = tracker.guard(epoch);
  if (!gate) return fail(gate.error());
  VELTRA_ASSIGN(std::string actor, actor_of(core, token));
  const auto colon = actor.rfind(':');
  if (colon == std::string::npos) return fail("Persoonlijke online koppeling ontbreekt");
  std::string owner = actor.substr(0, colon);
  if (!veltra_browser_bridge::identity::is_roster_member(owner)) return fail("Kies eerst je bestaande persoonlijke mix");
  return Asker{std::move(actor), std::move(owner)};
}

Result<json> ask(const std::filesystem::path& folder, const std::string& owner, const json& body) {
  VELTRA_ASSIGN(ruvo::Target target, ruvo::target());
  return member_profile::request(folder, {std::move(target.origin), std::move(target.token)}, owner, std::nullopt,
                                 nullptr, body);
}

Result<json> confirm(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                     const std::optional<std::string>& token, std::uint64_t epoch, const Asker& asked, json answer) {
  auto gate = tracker.guard(epoch);
  if (!gate) return fail(gate.error());
  VELTRA_ASSIGN(const std::string actor, actor_of(core, token));
  // The service may already have stored a PUT; the answer is only not handed to another user.
  if (actor != asked.actor) return fail("Gebruiker gewijzigd; online profiel niet toegepast");
  return answer;
}

Result<Asker> lan_asker(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                        const std::optional<std::string>& token, std::uint64_t epoch,
                        const std::filesystem::path& folder) {
  auto gate = tracker.guard(epoch);
  if (!gate) return fail(gate.error());
  VELTRA_ASSIGN(std::string actor, actor_of(core, token, kLanBusy));
  const auto colon = actor.rfind(':');
  if (colon == std::string::npos) return fail("Vaste gebruiker ontbreekt");
  std::string owner = actor.substr(0, colon);
  VELTRA_ASSIGN(auto band, veltra_network::suite::load(folder));
  if (!band) return fail("Koppel eerst je bestaande bandprofiel");
  if (band->member != owner) return fail("Vaste bandidentiteit verschilt; vernieuw Wie ben ik");
  return Asker{std::move(actor), std::move(owner), std::move(band)};
}

Result<json> lan_exchange(const Asker& asked, const json& body) {
  if (!asked.band) return fail("Koppel eerst je bestaande bandprofiel");
  return ruvo_link::member_profile_exchange(asked.band->namespace_name, asked.owner, body, false);
}

Result<json> lan_confirm(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                         const std::optional<std::string>& token, std::uint64_t epoch,
                         const std::filesystem::path& folder, const Asker& asked, json answer) {
  auto gate = tracker.guard(epoch);
  if (!gate) return fail(gate.error());
  VELTRA_ASSIGN(const std::string actor, actor_of(core, token, kLanBusy));
  if (actor != asked.actor) return fail(kLanChanged);
  VELTRA_ASSIGN(const auto band, veltra_network::suite::load(folder));
  if (!band || band != asked.band) return fail(kLanChanged);
  return answer;
}

}  // namespace korvala_app_lib::member_profile_route
