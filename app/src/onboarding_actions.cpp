// The band-access actions. Each runs under the band-access lock and the activity gate; the
// Controller lock is taken only for short steps, never across a file read, an online call or the
// hand-off, and every refusal of the Controller, the band identity files, the online service and
// the rights check is passed on unchanged. The band password goes into one online request or
// hand-off and is wiped from this module's copies afterwards; it is never stored or answered.
#include <korvala_app_lib/onboarding.hpp>

#include <openssl/crypto.h>

#include <korvala_app_lib/context.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_browser_bridge/onboarding/client.hpp>
#include <veltra_network/suite.hpp>

#include "onboarding_fields.hpp"

namespace korvala_app_lib::onboarding {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace activity = veltra_browser_bridge::activity;
namespace suite = veltra_network::suite;
using MaybeProfile = std::optional<suite::Profile>;
using fields::entry;
using fields::roster_name;
using fields::with_controller;

constexpr const char* kOtherOwner = "Dit toestel heeft al een andere vaste gebruiker. Niets vervangen.";
constexpr const char* kLoginAction = "native-login";

// Overwrites a text's bytes before it is dropped.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}
void wipe_password(json& request) {
  if (request.is_object() && request.contains("password") && request["password"].is_string())
    wipe(request["password"].get_ref<std::string&>());
}

bool password_given(const json& body) {
  const json* value = entry(body, "password");
  if (value == nullptr || !value->is_string()) return false;
  const auto size = value->get_ref<const std::string&>().size();
  return size >= 1 && size <= kMaxPasswordBytes;
}

std::string text_at(const json& answer, const char* key) {
  const json* value = entry(answer, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool same_device(const suite::Profile& a, const suite::Profile& b) {
  return a.installation_id == b.installation_id && a.device_id == b.device_id;
}

// The body of one "native-login" call; the caller wipes its password.
json login_request(const json& body, const std::string& member, const std::string& installation_id) {
  return json{{"installation_id", installation_id},
              {"member", member},
              {"name", member + " Korvala"},
              {"password", entry(body, "password")->get<std::string>()},
              {"platform", "macos"},
              {"version", std::string(context::kVersion)}};
}

Result<json> call_service(const std::filesystem::path& folder, json request) {
  auto answer = veltra_browser_bridge::onboarding::Client(folder).call(kLoginAction, request);
  wipe_password(request);
  return answer;
}

struct Action {
  const Runtime& runtime;
  const ControllerHandle& controller;
  activity::Activity& tracker;
  const json& body;
  std::uint64_t epoch;

  const std::filesystem::path& folder() const { return runtime.data_folder; }

  Result<json> status() const {
    std::optional<std::string> owner;
    VELTRA_TRY(with_controller(controller, [&](korvala_core::Controller& core) -> Status {
      owner = core.suite_owner();
      return {};
    }));
    json members = json::array();
    for (auto name : kRoster) members.push_back(std::string(name));
    return json{{"member", owner ? json(*owner) : json(nullptr)}, {"members", std::move(members)}};
  }

  Result<json> login() const {
    const auto member = roster_name(body, "member");
    if (!member) return fail("Kies je naam");
    if (!password_given(body)) return fail("Vul het bandwachtwoord in");
    std::string installation_id;
    VELTRA_TRY(with_controller(controller, [&](korvala_core::Controller& core) -> Status {
      const auto owner = core.suite_owner();
      if (owner && *owner != *member) return fail(kOtherOwner);
      installation_id = core.data.device_id;
      return {};
    }));
    VELTRA_ASSIGN(const MaybeProfile own, suite::load(folder()));
    if (own && own->member != *member) return fail(kOtherOwner);

    VELTRA_ASSIGN(const json answer, call_service(folder(), login_request(body, *member, installation_id)));
    VELTRA_ASSIGN(const MaybeProfile before, suite::load(folder()));
    suite::Profile next;
    next.version = 1;
    next.revision = before ? before->revision : 0;
    next.namespace_name = text_at(answer, "namespace");
    next.member = text_at(answer, "member");
    next.installation_id = text_at(answer, "installation_id");
    next.device_id = text_at(answer, "device_id");
    VELTRA_TRY(next.validate());
    if (next.member != *member || next.installation_id != installation_id)
      return fail("De ontvangen toegang hoort niet bij dit toestel");
    VELTRA_ASSIGN(const MaybeProfile now, suite::load(folder()));
    if (now && !(*now == next)) return fail("De bestaande bandidentiteit is gewijzigd. Niets vervangen.");

    VELTRA_TRY(with_controller(controller,
                               [&](korvala_core::Controller& core) { return core.onboarding_accept(*member); }));
    VELTRA_TRY(suite::save(folder(), next));
    return json{{"configured", true}, {"member", *member}};
  }

  Result<json> adopt() const {
    VELTRA_ASSIGN(const MaybeProfile own, suite::load(folder()));
    VELTRA_ASSIGN(const MaybeProfile theirs, suite::tavendro_profile());
    MaybeProfile chosen = own ? own : theirs;
    if (own && theirs && same_device(*own, *theirs) && theirs->revision > own->revision) chosen = theirs;
    if (!chosen) return json{{"configured", false}};

    VELTRA_TRY(with_controller(controller, [&](korvala_core::Controller& core) -> Status {
      const auto owner = core.suite_owner();
      if (!owner || *owner == chosen->member) {
        VELTRA_TRY(core.onboarding_accept(chosen->member));
        return suite::adopt_revision(folder(), *chosen);
      }
      if (chosen->revision == 0) return fail("De bestaande vaste gebruiker blijft behouden; gebruik Wie ben ik");
      VELTRA_TRY(core.identity_change_check(owner, chosen->member));
      VELTRA_TRY(suite::adopt_revision(folder(), *chosen));
      return core.identity_change(owner, chosen->member);
    }));
    return json{{"configured", true}, {"member", chosen->member}};
  }

  Status bind_device(const std::string& device_id) const {
    return with_controller(controller,
                           [&](korvala_core::Controller& core) { return core.bind_suite_device(device_id); });
  }

  Result<json> refresh_rights() const {
    if (!body.is_object() || !body.empty())
      return fail("Rechtencontrole accepteert geen aangeleverde rol of apparaatcode");
    VELTRA_ASSIGN(const MaybeProfile own, suite::load(folder()));
    VELTRA_ASSIGN(const MaybeProfile theirs, suite::tavendro_profile());
    if (own && theirs && !same_device(*own, *theirs)) {
      VELTRA_TRY(bind_device(own->device_id));
      return fail("Tavendro en Korvala tonen verschillende bestaande apparaat-ID's");
    }
    const MaybeProfile used = theirs ? theirs : own;
    std::optional<std::string> device_id;
    if (used) {
      VELTRA_TRY(bind_device(used->device_id));
      device_id = used->device_id;
    }
    if (!runtime.device_role) return fail(ruvo::kRightsCheckUnavailableText);
    VELTRA_ASSIGN(const ruvo::DeviceRole role, runtime.device_role(device_id));
    VELTRA_TRY(with_controller(controller, [&](korvala_core::Controller& core) -> Status {
      VELTRA_TRY(core.bind_suite_device(role.device_id));
      return core.set_online_rights(role.device_id, role.beheer);
    }));
    return json{{"beheer", role.beheer}, {"checked", true}, {"device_id", role.device_id}};
  }

  Result<json> identity_change(activity::Gate& gate) const {
    VELTRA_ASSIGN(const MaybeProfile own, suite::load(folder()));
    const auto expected = roster_name(body, "expected_member");
    if (!expected) return fail("De huidige vaste naam ontbreekt. Vernieuw eerst.");
    const auto member = roster_name(body, "member");
    if (!member) return fail("Kies je naam");
    if (!password_given(body)) return fail("Vul het bandwachtwoord in");
    VELTRA_TRY(with_controller(controller, [&](korvala_core::Controller& core) -> Status {
      const json* confirm = entry(body, "confirm");
      const auto owner = core.suite_owner();
      const auto named = [&](const std::string& name) { return name == *expected || name == *member; };
      if (confirm == nullptr || *confirm != json(true) || !owner || !named(*owner) || (own && !named(own->member)))
        return fail("De naam is intussen gewijzigd. Vernieuw eerst.");
      return core.identity_change_check(*expected, *member);
    }));
    VELTRA_ASSIGN(const MaybeProfile theirs, suite::tavendro_profile());

    if (!own || (theirs && same_device(*own, *theirs))) {
      // Tavendro calls back into this app's hand-off operations meanwhile: the gate is let go
      // for the exchange, the band-access lock stays held.
      if (!runtime.handoff) return fail(kAbortedText);
      return tracker.handoff(std::move(gate), epoch, kHandoffLabel, [&] { return runtime.handoff(tracker, epoch, body); });
    }

    json request = login_request(body, *member, own->installation_id);
    request["change_member"] = true;
    request["expected_member"] = own->member;
    VELTRA_ASSIGN(const json answer, call_service(folder(), std::move(request)));
    if (text_at(answer, "device_id") != own->device_id || text_at(answer, "installation_id") != own->installation_id ||
        text_at(answer, "member") != *member) {
      return fail("De ontvangen naamwissel hoort niet bij dit toestel");
    }
    suite::Profile next = *own;
    next.member = *member;
    if (next.member != own->member) ++next.revision;
    if (!(next == *own)) VELTRA_TRY(suite::replace_member(folder(), *own, next));
    VELTRA_TRY(with_controller(controller, [&](korvala_core::Controller& core) {
      return core.identity_change(own->member, *member);
    }));
    return json{{"changed", true}, {"member", *member}};
  }
};

}  // namespace

Result<json> run_action(const Runtime& runtime, const ControllerHandle& controller, activity::Activity& tracker,
                        const std::string& action, const json& body, std::uint64_t epoch) {
  if (!runtime.band_access) return fail(activity::kSerialBusyText);
  auto guard = tracker.serialized_guard(*runtime.band_access, epoch);
  if (!guard) return fail(guard.error());
  const Action run{runtime, controller, tracker, body, epoch};
  if (action == "status") return run.status();
  if (action == "login") return run.login();
  if (action == "adopt") return run.adopt();
  if (action == "refresh-rights") return run.refresh_rights();
  if (action == "identity-change") return run.identity_change(guard->gate);
  return fail("Onbekende bandtoegangactie");
}

}  // namespace korvala_app_lib::onboarding
