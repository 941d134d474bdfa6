// The "startmix/..." paths that read and keep files, the mixer-path checks, and the member,
// model and settings a call means; preparing, loading and undoing are in loading.cpp.
#include <korvala_core/startmix_api/api.hpp>

#include <system_error>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/startmix/journal.hpp>
#include <korvala_core/startmix/store.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/files.hpp>

#include "startmix/files.hpp"
#include "startmix_api/paths.hpp"

namespace korvala_core::startmix_api {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace record = veltra_support::record;

// Libraries, settings.json and last-run.json share this folder beside the data file:
// /srv/band/data.json gives /srv/band/soundcheck-startmixes.
std::filesystem::path folder(const Situation& s) { return s.data_file.parent_path() / "soundcheck-startmixes"; }

// Only the JSON value true confirms; 1, "true" and an absent field do not.
bool confirmed(const json& body) {
  const json& confirm = member_or_null(body, "confirm");
  return confirm.is_boolean() && confirm.get<bool>();
}

json roster() {
  json members = json::array();
  for (const auto member : kRoster) members.push_back(member);
  return members;
}

// The fence, read-only and editable checks come before the scene check, so a blocked state is
// reported without asking the mixer. Without a connected mixer the scene check is left out and the
// call can still succeed.
Status mixer_path_checks(Context& c) {
  const std::unique_ptr<osc::X32>& x32 = c.situation.x32;
  if (c.situation.reads.soundcheck_fenced()) {
    return fail("Rond de soundcheck eerst af; gewone mixbediening blijft vergrendeld");
  }
  if (c.storage_blocked) return fail("Mixer staat op alleen lezen");
  VELTRA_TRY(c.checks.editable());
  if (x32) {
    auto checked = x32->check_scene(c.band_config);
    // The scene error goes through block, and the text that block returns is what the caller sees.
    if (!checked.ok()) return fail(c.checks.block(checked.error()));
    // Set only after a successful check, so a failed one leaves the earlier time in place.
    c.last_scene_check = c.clock.steady_now();
  }
  return {};
}

namespace {

constexpr std::string_view kPrefix = "startmix/";
// 128 × 1024 bytes, the most that settings reads from settings.json.
constexpr std::size_t kMaxSettingsBytes = 131072;

// The recovery view of the state answer: null without a journal, the load error, or the state
// of a journal that concerns the user.
json recovery_view(const Situation& s, const std::string& user) {
  const auto file = folder(s) / "last-run.json";
  std::error_code error;
  // symlink_status looks at the link itself, so a link with a missing target still counts as a
  // journal and goes on to load instead of passing for no journal.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return nullptr;
  auto journal = startmix::Journal::load(file);
  // The owners cannot be known when the journal does not load, so this answer goes to every user
  // who gets this far.
  if (!journal.ok()) return json{{"available", false}, {"message", journal.error()}, {"state", "unreadable"}};
  // A member sees the journal only as its sole owner. With two owners neither of them sees it,
  // only admin does.
  const bool concerns = user == "admin" || (journal->owners.size() == 1 && journal->owners[0] == user);
  if (!concerns) return nullptr;
  return json{{"available", startmix::Journal::recoverable(*journal)},
              {"message", journal->error},
              {"state", journal->state}};
}

Result<json> state_answer(const Situation& s, const std::string& user, const json& body) {
  VELTRA_ASSIGN(const std::string member_name, s.reads.startmix_member(user, body));
  // A missing model does not end the answer: the code stays empty and both slots are still looked
  // up, each with its own entry.
  const std::string model_code = s.reads.startmix_model(body).value_or(std::string());
  const startmix::Store store(folder(s));
  json plans = json::array();
  for (const std::string_view slot : {"A", "B"}) {
    auto stored = store.get(model_code, member_name, slot, s.data.mixes);
    if (!stored.ok()) {
      // A failed slot becomes an entry with its error, so a missing A does not hide a stored B.
      plans.push_back(json{{"error", stored.error()}, {"slot", slot}, {"stored", false}});
      continue;
    }
    const auto destination = stored->plan.destination();
    // A plan whose destination is refused is still shown, with the reason beside it; prepare turns
    // the same refusal into a failure.
    plans.push_back(json{{"destination_error", destination.ok() ? json(nullptr) : json(destination.error())},
                         {"generation", stored->generation},
                         {"name", slot == "A" ? "Balans" : "Meer mij"},
                         {"plan", record::write_value(stored->plan)},
                         {"slot", slot},
                         {"stored", true}});
  }
  return json{{"can_apply", false},
              {"can_undo", false},
              {"member", member_name},
              {"model", model_code},
              {"plans", std::move(plans)},
              {"recovery", recovery_view(s, user)},
              {"release_gate", kReleaseGate},
              {"song_profiles_unchanged", true}};
}

Result<json> config_answer(const Situation& s, const std::string& user) {
  VELTRA_TRY(s.reads.admin(user));
  VELTRA_ASSIGN(const startmix::Config config, s.reads.startmix_config());
  json destinations = json::array();
  for (const auto member : kRoster) {
    const auto mix = s.data.mixes.find(std::string(member));
    if (mix == s.data.mixes.end()) continue;  // the built-in data holds a mix for every member
    // Both sides must be bus 2 or higher: 3 and 4 are open, while 1 and 2 are blocked because of
    // the left side.
    destinations.push_back(json{{"blocked", mix->second.bus < 2 || mix->second.right_bus < 2},
                                {"bus", mix->second.bus},
                                {"member", member},
                                {"right_bus", mix->second.right_bus}});
  }
  json model = nullptr;
  // Without a mixer the model stays null; here it comes from the mixer's identity and not from a
  // stored choice.
  if (s.x32) model = member_or_null(s.x32->identity(), "model");
  return json{{"config", record::write_value(config)},
              {"destinations", std::move(destinations)},
              {"live_writes", false},
              {"members", roster()},
              {"model", std::move(model)},
              {"release_gate", kReleaseGate}};
}

Result<json> config_save(Context& c, const std::string& user, const json& body) {
  const Situation& s = c.situation;
  VELTRA_TRY(s.reads.admin(user));
  if (s.reads.soundcheck_fenced() || !confirmed(body)) {
    return fail("Rond de check af en bevestig de startmixinstellingen");
  }
  auto config = record::read_value<startmix::Config>(member_or_null(body, "config"));
  if (!config.ok()) return fail("Ongeldige startmixinstellingen");
  // A config can parse and still break its own rules, so it is validated before it replaces
  // settings.json.
  VELTRA_TRY(config->validate());
  VELTRA_ASSIGN(const std::string text, record::write_text(*config));
  VELTRA_TRY(startmix::write_document(folder(s) / "settings.json", text));
  // A ticket prepared under the old settings is dropped once the new ones are on disk, so a load
  // has to be prepared again.
  c.ticket.reset();
  return json{{"config", record::write_value(*config)}, {"saved", true}};
}

Result<json> generate(Context& c, const std::string& user, const json& body) {
  const Situation& s = c.situation;
  VELTRA_TRY(s.reads.admin(user));
  if (!confirmed(body) || s.reads.soundcheck_fenced()) {
    return fail("Rond de check af en bevestig Startmix A/B klaarzetten");
  }
  VELTRA_ASSIGN(const std::string model_code, s.reads.startmix_model(body));
  VELTRA_ASSIGN(const startmix::Config config, s.reads.startmix_config());
  // The model and settings are resolved before save runs, so a failure in either leaves the
  // library file alone.
  VELTRA_ASSIGN(const std::string generation, startmix::Store(folder(s)).save(model_code, config, s.data.mixes));
  // The ticket holds copies of plans from the previous generation, so it may not outlive the new
  // library.
  c.ticket.reset();
  return json{{"generation", generation},
              {"members", roster()},
              {"mixer_writes", 0},
              {"model", model_code},
              {"saved", true},
              {"song_profiles_unchanged", true}};
}

}  // namespace

Result<json> api(Context& c, const std::string& user, std::string_view path, const json& body) {
  if (!body.is_object()) return fail("Ongeldige startmixbediening");
  if (!path.starts_with(kPrefix)) return fail("Onbekende startmixroute");
  // The rest keeps its inner slashes: "startmix/config/save" becomes "config/save".
  const std::string_view rest = path.substr(kPrefix.size());
  // These four are answered before the mixer checks, so state and settings stay reachable when the
  // mixer is read-only or its scene check fails.
  if (rest == "state") return state_answer(c.situation, user, body);
  if (rest == "config") return config_answer(c.situation, user);
  if (rest == "config/save") return config_save(c, user, body);
  if (rest == "generate") return generate(c, user, body);

  // Everything below passes the mixer checks first, unknown names included, so such a name can be
  // answered with a check's error instead of the unknown-function message.
  VELTRA_TRY(mixer_path_checks(c));
  if (rest == "prepare" || rest == "all/prepare") return prepare(c, user, rest, body);
  if (rest == "load") return load(c, user, body);
  if (rest == "undo") return undo(body);
  return fail("Onbekende startmixfunctie");
}

Result<std::string> member(const Situation& s, const std::string& user, const json& body) {
  const json& named = member_or_null(body, "member");
  // A band member always gets their own name. Leaving the field out is fine, but naming someone
  // else is refused rather than ignored.
  if (is_member(user)) {
    if (named.is_string() && named.get<std::string>() != user) return fail("Je kunt alleen je eigen startmix laden");
    return user;
  }
  if (user != "admin") return fail("Je kunt alleen je eigen startmix laden");
  // Admin may name a member; without a text value the owner of the device is used. Either way the
  // name must be on the roster.
  std::optional<std::string> candidate =
      named.is_string() ? std::optional(named.get<std::string>()) : s.reads.device_owner();
  if (!candidate) return fail("Kies je vaste bandlidnaam");
  if (!is_member(*candidate)) return fail("Onbekend bandlid");
  return *candidate;
}

Result<std::string> model(const Situation& s, const json& body) {
  // A connected mixer decides the model, and a model in the body is then ignored. The supported
  // check further down covers only a chosen model or the basis model.
  if (s.x32) {
    const json& model = member_or_null(s.x32->identity(), "model");
    if (!model.is_string()) return fail("Mixermodel ontbreekt");
    return model.get<std::string>();
  }
  std::optional<std::string> candidate;
  const json& chosen = member_or_null(body, "model");
  if (chosen.is_string()) {
    candidate = chosen.get<std::string>();
  } else {
    candidate = s.reads.basis_model();
  }
  if (!candidate || !veltra_network::mixer_model::supported(*candidate)) {
    return fail("Verbind de mixer of kies bewust het model voor de startmixen");
  }
  return *candidate;
}

Result<startmix::Config> settings(const Situation& s) {
  const auto file = folder(s) / "settings.json";
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  // No settings file, or a status that cannot be read, means the advice defaults. A file that is
  // there but too large, unreadable or damaged is an error instead, so it is not silently replaced
  // by defaults.
  if (error || status.type() == std::filesystem::file_type::not_found) {
    const auto defaults = s.reads.advice_defaults();
    return startmix::Config::from_steps(defaults.steps, defaults.settings.more_me_db);
  }
  auto text = veltra_support::read_capped(file, kMaxSettingsBytes);
  if (!text.ok()) {
    if (text.error().kind == veltra_support::FileError::Kind::kTooLarge) return fail("Startmixinstellingen te groot");
    return fail("Startmixinstellingen niet leesbaar");
  }
  auto config = record::read_text<startmix::Config>(*text);
  if (!config.ok()) return fail("Startmixinstellingen beschadigd; bewaar het bestand voor herstel");
  // Validated on reading as well as on saving, because the file can have changed on disk in
  // between.
  VELTRA_TRY(config->validate());
  return std::move(*config);
}

}  // namespace korvala_core::startmix_api
