// The app API of the advice round ("soundcheck/v2/…"): the configuration to show and save, the
// checked start with its model permit, the round commands, and the refused mixer-changing paths.
// Under the core lock; only a start with a new basis model waits for the mixer's "/info".
#include <korvala_core/soundcheck_v2/api.hpp>

#include <algorithm>
#include <array>

#include <korvala_core/api_values.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <veltra_network/mixer_model.hpp>

namespace korvala_core::soundcheck_v2 {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kUnassigned =
    "GP-50 heeft nog geen bevestigde ingang. Wijs die pas toe zodra de aansluiting vaststaat.";
// Any other key in the body refuses the start, so a misspelled option is reported instead of
// silently ignored.
constexpr std::array<std::string_view, 6> kStartKeys = {"confirm", "profile", "mode",
                                                        "foh",     "new_basis_model", "stagebox_preamps"};
constexpr std::array<std::string_view, 5> kCommands = {"pause", "resume", "skip", "stop", "finish"};
// Known paths that are answered with the release gate's text instead of "unknown function".
constexpr std::array<std::string_view, 3> kRefused = {"apply", "undo", "startmix/apply"};

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The body may hold only the six start keys, and "confirm" must be the boolean true.
bool start_body_ok(const json& body) {
  if (!body.is_object() || !is_true(member_or_null(body, "confirm"))) return false;
  return std::all_of(body.items().begin(), body.items().end(),
                     [](const auto& item) { return listed(kStartKeys, item.key()); });
}

}  // namespace

// Checks the role before looking at the path, then matches "rest" exactly against one path after
// another. A failure inside VELTRA_TRY or VELTRA_ASSIGN becomes the answer.
Result<json> api(Host& host, Runtime& round, const std::string& role, std::string_view rest, json body) {
  VELTRA_TRY(host.admin(role));
  if (rest == "config") {
    json members = json::array();
    for (std::string_view member : kRoster) members.push_back(member);
    const osc::X32* x32 = host.mixer();
    // Without a mixer the identity and both model fields are null, and the configuration can still
    // be shown.
    const json identity = x32 ? x32->identity() : json(nullptr);
    return json{{"calibration_verified", false},
                {"config", veltra_support::record::write_value(host.configuration())},
                {"members", std::move(members)},
                {"model", x32 ? member_or_null(identity, "model") : json(nullptr)},
                {"model_name", x32 ? member_or_null(identity, "model_name") : json(nullptr)},
                {"release_gate", kReleaseGate},
                {"unassigned_optional", kUnassigned}};
  }
  if (rest == "config/save") {
    // Only the boolean true confirms; "true" as text or the number 1 does not.
    if (!is_true(member_or_null(body, "confirm"))) return fail("Bevestig de nieuwe V2-doelen");
    auto config = veltra_support::record::read_value<Config>(member_or_null(body, "config"));
    if (!config.ok()) return fail("Ongeldige V2-instellingen");
    VELTRA_TRY(round.configure(std::move(config).value()));
    // Answers with the configuration the round holds after configure(), not with the body that was
    // sent.
    return json{{"config", veltra_support::record::write_value(round.config)}, {"ok", true}};
  }
  if (rest == "start") {
    // The checks run from cheap to costly: body, mode and permission to start come before the
    // query to the mixer, so a refused start does not wait for it.
    if (!start_body_ok(body)) return fail("Bevestig starten met de aangegeven V2-opties");
    const json& mode_value = member_or_null(body, "mode");
    // A missing or non-text mode means "advice", while an unknown text is refused on the next
    // line.
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "advice";
    if (mode != "advice" && mode != "virtual_trim") return fail(kReleaseGate);
    VELTRA_ASSIGN(const osc::Endpoint address, host.start_allowed(role));
    ModelPermit permit;
    // Anything but text leaves the permit without a new basis model and skips the query.
    const json& requested = member_or_null(body, "new_basis_model");
    if (requested.is_string()) {
      osc::X32* x32 = host.mixer();
      if (!x32) return fail("Mixer niet verbonden");
      auto info = x32->query_until("/info");
      if (!info.ok()) return fail(std::move(info).error().message);
      // The model is the third argument, so the count is checked before it is indexed, and its
      // type before it is read as text.
      if (info->size() < 3 || (*info)[2].kind() != osc::Arg::Kind::kText) return fail("Mixermodel niet bevestigd");
      const std::string& code = requested.get_ref<const std::string&>();
      // The model is asked of the mixer itself rather than taken from the stored identity. The
      // requested code must be supported and must lead to the same name as the reported model.
      if (!veltra_network::mixer_model::supported(code) ||
          veltra_network::mixer_model::name(code) != veltra_network::mixer_model::name((*info)[2].as_text())) {
        return fail("Nieuwe basis moet bewust voor het verbonden mixermodel worden gekozen");
      }
      permit.new_basis_model = code;
    }
    // The snapshot's model and firmware go along even when a new basis model was chosen; without a
    // snapshot these fields keep their defaults.
    if (const soundcheck_map::Snapshot* basis = host.basis_snapshot()) {
      permit.basis_model = basis->model;
      permit.basis_firmware = basis->firmware;
    }
    // A profile that is not text falls back to "rehearsal". The two options after the mode count
    // as on only for the boolean true.
    const json& profile = member_or_null(body, "profile");
    VELTRA_TRY(round.start(address, profile.is_string() ? profile.get<std::string>() : "rehearsal",
                           mode == "virtual_trim", is_true(member_or_null(body, "stagebox_preamps")),
                           is_true(member_or_null(body, "foh")), std::move(permit)));
    return host.soundcheck_status();
  }
  if (listed(kCommands, rest)) {
    // Stays empty without a connected mixer; the round receives the command either way and decides
    // on it.
    std::optional<osc::Endpoint> current;
    if (const osc::X32* x32 = host.mixer()) current = x32->mixer();
    VELTRA_TRY(round.command(rest, body, current));
    return host.soundcheck_status();
  }
  if (listed(kRefused, rest)) return fail(kReleaseGate);
  if (rest == "reaper") return member_or_null(host.recorder_state(), "input_meters");
  return fail("Onbekende V2-functie");
}

}  // namespace korvala_core::soundcheck_v2
