// The hand-off operations Tavendro sends to this app. Each runs under the activity gate taken
// for the current epoch, so the app cannot fall asleep or wake during it; the handler never takes
// the band-access lock (the band access command may hold it while Tavendro calls back here).
#include <korvala_app_lib/onboarding.hpp>

#include <korvala_app_lib/runtime.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

#include "onboarding_fields.hpp"

namespace korvala_app_lib::onboarding {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace activity = veltra_browser_bridge::activity;
namespace suite = veltra_network::suite;
using fields::entry;
using fields::roster_name;
using fields::text;
using fields::with_controller;

constexpr std::size_t kInvitationIdBytes = 36;
constexpr std::size_t kMaxMemberFileBytes = 4096;
constexpr const char* kBridgeNotReady = "Korvala-webbrug nog niet gereed";

struct Operations {
  std::shared_ptr<browser_bridge::Runtime> bridge;
  std::filesystem::path folder;
  std::shared_ptr<activity::Activity> tracker;
  std::weak_ptr<ControllerHandle::element_type> controller;

  ControllerHandle core() const { return controller.lock(); }

  // The last accepted invitation, when the file holds one; anything unreadable counts as none.
  bool accepted_before(const std::string& id, const std::string& member) const {
    auto bytes = veltra_support::read_capped(folder / kMemberFile, kMaxMemberFileBytes);
    if (!bytes) return false;
    auto value = veltra_support::record::read_text<json>(*bytes);
    return value && value->is_object() && text(*value, "id") == id && text(*value, "member") == member;
  }

  Result<json> accept(const json& input) const {
    const auto id = text(input, "id");
    if (!id || id->size() != kInvitationIdBytes) return fail("Uitnodiging ontbreekt");
    const auto member = roster_name(input, "member");
    if (!member) return fail("Bandlid ontbreekt");
    const json answer = {{"accepted", true}, {"member", *member}};
    if (accepted_before(*id, *member)) return answer;
    VELTRA_TRY(with_controller(core(), [&](korvala_core::Controller& c) { return c.onboarding_accept(*member); }));
    // Keys in this order: "id", then "member".
    const std::string record = "{\"id\":" + json(*id).dump() + ",\"member\":" + json(*member).dump() + "}";
    if (!veltra_support::write_atomic(folder / kMemberFile, record).ok()) return fail("Gebruiker niet opgeslagen");
    return answer;
  }

  Result<json> bridge_browser(const json& input) const {
    if (!bridge || !bridge->service) return fail(kBridgeNotReady);
    const auto browser = text(input, "browser_id");
    if (!browser) return fail("Toestel ontbreekt");
    const auto key = text(input, "public_key");
    if (!key) return fail("Sleutel ontbreekt");
    const auto name = text(input, "name");
    if (!name) return fail("Naam ontbreekt");
    const auto member = text(input, "member");
    if (!member) return fail("Bandlid ontbreekt");
    return bridge->service->onboard_browser(*browser, *key, *name, *member);
  }

  Result<json> revoke(const json& input) const {
    if (!bridge) return fail(kBridgeNotReady);
    return bridge->api("bridge/revoke", input);
  }

  Result<json> identity_check(const json& input) const {
    return with_controller(core(), [&](korvala_core::Controller& c) -> Result<json> {
      const auto expected = text(input, "expected");
      if (!expected) return fail("Huidige naam ontbreekt");
      const auto member = text(input, "member");
      if (!member) return fail("Naam ontbreekt");
      VELTRA_TRY(c.identity_change_check(*expected, *member));
      return json{{"ready", true}};
    });
  }

  Result<json> identity_adopt(const json& input) const {
    const json* given = entry(input, "profile");
    Result<suite::Profile> profile = fail("");
    if (given != nullptr && given->is_object()) profile = suite::parse(given->dump());
    if (!profile) return fail("Ongeldige bandidentiteit");
    VELTRA_TRY(profile->validate());
    VELTRA_ASSIGN(const auto theirs, suite::tavendro_profile());
    if (!theirs || !(*theirs == *profile)) return fail("Naamwissel is niet bevestigd door Tavendro op dit toestel");
    return with_controller(core(), [&](korvala_core::Controller& c) -> Result<json> {
      const std::string current = c.suite_owner().value_or(profile->member);
      VELTRA_TRY(c.identity_change_check(current, profile->member));
      VELTRA_TRY(suite::adopt_revision(folder, *profile));
      VELTRA_TRY(c.identity_change(current, profile->member));
      return json{{"changed", true}, {"member", profile->member}};
    });
  }

  Result<json> run(const json& body) const {
    auto gate = tracker->guard(tracker->epoch());
    if (!gate) return fail(gate.error());
    const json* found = entry(body, "input");
    const json input = found != nullptr ? *found : json(nullptr);
    const auto op = text(body, "op");
    if (op == "accept") return accept(input);
    if (op == "bridge") return bridge_browser(input);
    if (op == "revoke") return revoke(input);
    if (op == "identity-check") return identity_check(input);
    if (op == "identity-adopt") return identity_adopt(input);
    return fail("Onbekende lokale onboardingactie");
  }
};

}  // namespace

veltra_browser_bridge::onboarding_local::Handler handoff_handler(std::shared_ptr<browser_bridge::Runtime> bridge,
                                                                 std::filesystem::path data_folder,
                                                                 std::shared_ptr<activity::Activity> tracker,
                                                                 std::weak_ptr<ControllerHandle::element_type> controller) {
  auto operations = std::make_shared<const Operations>(
      Operations{std::move(bridge), std::move(data_folder), std::move(tracker), std::move(controller)});
  return [operations](const std::string&, const json& body) { return operations->run(body); };
}

}  // namespace korvala_app_lib::onboarding
