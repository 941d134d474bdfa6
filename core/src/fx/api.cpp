// Reading the FX sends into the cache, the FX panel and one change of a slot's pair.
#include <korvala_core/fx/api.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <korvala_core/api_values.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/sends.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::fx {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// Largest level difference, in dB, at which the two sends of a linked pair still count as equal.
constexpr double kLinkedToleranceDb = 0.11;
// The state upkeep re-reads a member's FX sends at this cadence; every change reads them live.
constexpr std::chrono::seconds kSendsFresh{3};
constexpr std::chrono::seconds kNamesFresh{5};
// Used after an incomplete name read, so a mixer that does not answer for its names is not asked
// again on every view.
constexpr std::chrono::seconds kNamesRetry{60};

}  // namespace

// During a session only its listener may change FX, only while listening is verified, and only in
// the target's mix; the listener's own mix is then refused too. Without a session a member reaches
// just the own mix, and an unreadable journal closes that as well.
bool target_allowed(const iem::Manager& iem, const std::string& operator_member, const std::string& mix_member) {
  if (const auto& session = iem.session) {
    return operator_member == session->listener && iem.verified && session->phase == "listening" &&
           mix_member == session->target;
  }
  return mix_member == operator_member && !iem.load_error;
}

Status read(Parts& parts, const std::string& member_name, Refresh refresh) {
  Runtime& fx = parts.runtime;
  const std::unique_ptr<osc::X32>& x32 = parts.x32;
  // Success without a mixer leaves the cache as it was, so a caller cannot take success as proof
  // that sends were read.
  if (!x32) return {};
  const auto now = parts.clock.steady_now();
  if (refresh == Refresh::kWhenStale) {
    const auto read = fx.read_at.find(member_name);
    if (read != fx.read_at.end() && now - read->second < kSendsFresh) return {};
  }
  const auto mix = parts.mixes.find(member_name);
  if (mix == parts.mixes.end()) return fail("Onbekend bandlid");
  const unsigned bus = mix->second.bus;

  Sends sends = default_sends();
  // Stamped before the query, so a failed read also counts as recent and upkeep does not repeat it
  // within three seconds. The USB error is dropped here because this read decides it anew; the
  // general error goes only after success.
  fx.read_at[member_name] = now;
  fx.usb_errors.erase(member_name);
  // All six sends in one read; they are then taken slot by slot as if read one after the other.
  std::vector<osc::SendSource> asked;
  // Sources are queued left before right, slot by slot, so the reply for a slot and side sits at
  // slot * 2 + side: the right side of the third slot is reply 5.
  for (std::size_t slot = 0; slot < 3; ++slot) {
    const SlotSources sources = slot_sources(slot);
    for (const unsigned source : {sources.left, sources.right}) {
      asked.push_back({sources.usb ? osc::aux_prefix(source) : osc::fx_prefix(source), bus});
    }
  }
  const auto reads = x32->get_source_sends(asked);
  for (std::size_t slot = 0; slot < 3; ++slot) {
    const SlotSources sources = slot_sources(slot);
    for (unsigned side = 0; side < 2; ++side) {
      const auto& read = reads[slot * 2 + side];
      if (read.ok()) {
        sends[slot * 2 + side] = *read;
        continue;
      }
      // A failed FX return ends the read before the cache is replaced, so the previous sends stay.
      // A failed USB source only marks the USB slot, and the FX slots are still stored.
      if (!sources.usb) {
        fx.errors[member_name] = read.error().message;
        return fail(read.error().message);
      }
      fx.usb_errors[member_name] = read.error().message;
      // Both sides go back to the defaults even when the left one was read well, so the pair never
      // joins a real level with a made-up one.
      sends[slot * 2] = default_sends()[slot * 2];
      sends[slot * 2 + 1] = default_sends()[slot * 2 + 1];
      break;
    }
  }
  fx.sends[member_name] = sends;
  fx.errors.erase(member_name);
  return {};
}

json view(Parts& parts, const std::string& member_name) {
  Runtime& fx = parts.runtime;
  const std::unique_ptr<osc::X32>& x32 = parts.x32;
  (void)read(parts, member_name, Refresh::kWhenStale);  // a failure shows through the recorded error
  if (!x32) {
    fx.clear_names();
  } else {
    const osc::Endpoint mixer = x32->mixer();
    const auto now = parts.clock.steady_now();
    const auto interval = fx.names_current ? kNamesFresh : kNamesRetry;
    // Names count as fresh only for the same mixer endpoint, so switching to another mixer reads
    // them again at once, whatever their age.
    const bool fresh = fx.names_mixer && *fx.names_mixer == mixer && fx.names_read_at &&
                       std::chrono::duration_cast<std::chrono::seconds>(now - *fx.names_read_at) < interval;
    if (!fresh) {
      // Clearing first leaves `names_current` false, and stamping the time before the query makes
      // a failure wait for the longer retry interval.
      fx.clear_names();
      fx.names_mixer = mixer;
      fx.names_read_at = now;
      std::vector<std::string> addresses;
      for (unsigned n = 1; n <= 4; ++n) addresses.push_back(osc::fx_prefix(n) + "/config/name");
      const auto replies = x32->query_each(addresses);
      std::array<std::optional<std::string>, 4> read;
      bool all = replies.ok();
      // All four names or none: the first missing or unusable reply ends the loop, and names
      // already gathered are dropped, so the panel never mixes read names with absent ones.
      for (std::size_t n = 0; n < read.size() && all; ++n) {
        const auto& reply = (*replies)[n];
        if (reply) read[n] = return_name(*reply);
        all = reply && read[n].has_value();
      }
      if (all) {
        fx.names = std::move(read);
        fx.names_current = true;
      }
    }
  }
  return fx.panel(member_name, x32 != nullptr);
}

// Checks the whole request before touching the mixer, reads the sends live, works out the new
// pair, writes left and then right, and caches what the writes returned. `fields` decides whether
// an FX write carries the whole send or just the patched parts; USB writes ignore it.
Result<json> change(Parts& parts, Host& host, const std::string& member_name, const json& body, Fields fields) {
  Runtime& fx = parts.runtime;
  const std::unique_ptr<osc::X32>& x32 = parts.x32;
  constexpr const char* kForeign = "FX-opdracht hoort niet bij de gekozen in-earmix";
  if (!body.is_object()) return fail(kForeign);
  for (const auto& [key, value] : body.items()) {
    if (key != "member" && key != "patch" && key != "fx") return fail(kForeign);
  }
  if (body.contains("member") && (!body["member"].is_string() || body["member"].get<std::string>() != member_name)) {
    return fail(kForeign);
  }
  VELTRA_TRY(host.editable_mix(member_name));
  auto slot = whole_number_in(member_or_null(body, "fx"), 1, 3);
  if (!slot) return fail("Kies FX1, FX2 of USB samples");
  --*slot;  // slots count from 0 here
  const json& patch = member_or_null(body, "patch");
  if (!patch.is_object()) return fail("FX-parameter ontbreekt");
  // An absolute level and a step exclude each other, since the result would depend on which was
  // applied first. An empty patch is refused instead of counting as a successful change.
  if (patch.empty() || (patch.contains("level_db") && patch.contains("delta_db"))) {
    return fail("Ongeldige persoonlijke FX-parameter");
  }
  for (const auto& [key, value] : patch.items()) {
    if (key != "on" && key != "level_db" && key != "delta_db") return fail("Ongeldige persoonlijke FX-parameter");
  }
  std::optional<double> level_db;
  std::optional<double> delta_db;
  std::optional<bool> on;
  if (patch.contains("level_db")) {
    VELTRA_ASSIGN(level_db, number(patch["level_db"], "FX-niveau"));
  }
  if (patch.contains("delta_db")) {
    VELTRA_ASSIGN(delta_db, number(patch["delta_db"], "FX-stap"));
    if (std::fabs(*delta_db) > kMaxStepDb) return fail("FX-stap buiten bereik");
  }
  if (patch.contains("on")) {
    if (!patch["on"].is_boolean()) return fail("FX aan/uit moet een boolean zijn");
    on = patch["on"].get<bool>();
  }

  VELTRA_TRY(host.guard());
  // The forced read makes a step start from the mixer's present level, not from a cached one that
  // someone may since have changed at the desk.
  VELTRA_TRY(read(parts, member_name, Refresh::kAlways));
  const auto mix = parts.mixes.find(member_name);
  if (mix == parts.mixes.end()) return fail("Onbekend bandlid");
  const unsigned bus = mix->second.bus;
  Sends sends = default_sends();
  if (const auto cached = fx.sends.find(member_name); cached != fx.sends.end()) sends = cached->second;
  Send left = sends[*slot * 2];
  Send right = sends[*slot * 2 + 1];
  const SlotSources sources = slot_sources(*slot);

  bool linked = false;
  if (sources.usb) {
    // `read` reports success when only the USB part failed. Without this check the change would be
    // worked out from the default sends that stand in for the failed pair.
    if (const auto error = fx.usb_errors.find(member_name); error != fx.usb_errors.end()) {
      return fail("USB-samplesniveau niet gelezen: " + error->second);
    }
    if (x32) {
      auto link = x32->usb_pair_linked();
      if (!link.ok()) return fail(link.error().message);
      linked = *link;
      // A linked pair is written through its left side alone, so both sides must agree beforehand.
      // Otherwise the write would silently pull the right side to the left's level or on state.
      if (linked && (std::fabs(left.level_db - right.level_db) > kLinkedToleranceDb || left.on != right.on)) {
        return fail("Gekoppelde USB-sends wijken af; opnieuw uitlezen");
      }
    }
  }

  if (level_db || delta_db) {
    // The louder side stands for the pair, and both sides shift by the same amount to keep their
    // balance. With -10 and -16 and a requested -5, the shift is +5 and the result -5 and -11.
    const double loudest = louder(left.level_db, right.level_db);
    const double wanted = level_db ? clamp_level_db(*level_db) : osc::stepped_send_db(loudest, *delta_db);
    // From or to silence there is no balance worth keeping, so both sides take the wanted level.
    // After a move to silence the old difference is gone, and the next raise brings both up
    // equally.
    if (loudest <= kSilenceDb || wanted <= kSilenceDb) {
      left.level_db = wanted;
      right.level_db = wanted;
    } else {
      left.level_db = clamp_level_db(left.level_db + (wanted - loudest));
      right.level_db = clamp_level_db(right.level_db + (wanted - loudest));
    }
  }
  if (on) {
    left.on = *on;
    right.on = *on;
  }

  if (x32) {
    // The middle flag stays false because no accepted patch key changes the pan.
    const osc::SendFields patched{level_db.has_value() || delta_db.has_value(), false, on.has_value()};
    auto write = [&](unsigned source, const Send& send) {
      if (sources.usb) return x32->set_usb_send(source, bus, send);
      return fields == Fields::kPatched ? x32->set_fx_send_fields(source, bus, send, patched)
                                        : x32->set_fx_send(source, bus, send);
    };
    // Stops further operation through the host and answers with the host's live error, or with the
    // mixer's message if the host has none.
    auto blocked = [&](const std::string& lead, const osc::Error& error) {
      host.block(lead + error.message);
      return fail(host.live_error().value_or(error.message));
    };
    auto written_left = write(sources.left, left);
    if (!written_left.ok()) {
      // Forgetting the read time makes the next view read the mixer again. A failure that is not
      // uncertain is returned without blocking, because the right side has not been written yet.
      fx.read_at.erase(member_name);
      if (!written_left.error().uncertain) return fail(written_left.error().message);
      return blocked("FX-wijziging onbevestigd; bediening gestopt: ", written_left.error());
    }
    left = *written_left;
    if (linked) {
      // The right side is not written here; the mixer is awaited to carry over the left's level
      // and on state, while the right keeps its own pan.
      const Send expected{left.level_db, right.pan, left.on};
      auto awaited = x32->wait_usb_right(bus, expected);
      if (!awaited.ok()) {
        fx.read_at.erase(member_name);
        return blocked("USB-samplepaar niet bevestigd; niet opnieuw verstuurd: ", awaited.error());
      }
      right = *awaited;
    } else {
      auto written_right = write(sources.right, right);
      // This blocks even when the failure is certain: the left side is already written, so the
      // pair stands half changed.
      if (!written_right.ok()) {
        fx.read_at.erase(member_name);
        return blocked("FX-wijziging onbevestigd; bediening gestopt: ", written_right.error());
      }
      right = *written_right;
    }
  }

  sends[*slot * 2] = left;
  sends[*slot * 2 + 1] = right;
  fx.sends[member_name] = sends;
  // The new read time keeps the `view` below from reading all sends again straight after the
  // write.
  fx.read_at[member_name] = parts.clock.steady_now();
  return json{{"fx", view(parts, member_name)}};
}

}  // namespace korvala_core::fx
