// The content check of a recovery point against this app's data and band configuration.
#include <algorithm>
#include <cmath>

#include <korvala_core/peer/digest.hpp>
#include <korvala_core/takeover/handover.hpp>
#include <veltra_support/text.hpp>

#include "band_copy.hpp"

namespace korvala_core::takeover {
namespace {

// The member's own microphone channel as decimal text, when the configuration names one.
std::optional<std::string> member_mic(const nlohmann::json& config, const std::string& member) {
  const auto mics = config.find("member_mics");
  if (mics == config.end() || !mics->is_object()) return std::nullopt;
  const auto mic = mics->find(member);
  // The mixes key their sends by text, so the number 17 is returned as "17" to be comparable. A
  // value such as 17.5, "17" or -1 counts as no microphone.
  if (mic == mics->end() || !mic->is_number_integer() || mic->get<std::int64_t>() < 0) return std::nullopt;
  return std::to_string(mic->get<std::int64_t>());
}

}  // namespace

// Goes from cheap to thorough: header fields, sizes of the profiles, the band's own checks on a
// trial copy, and last the arithmetic of the duck target. The view is const and only the copy is
// changed.
veltra_support::Status snapshot_validate(const View& view, const Snapshot& snapshot) {
  const auto foreign = [] { return veltra_support::fail("Herstelpunt hoort niet bij deze scène of is ongeldig"); };
  const auto& lock = snapshot.lock;
  const auto& duck = snapshot.duck;
  VELTRA_TRY(global::Lock::validate(lock));
  // The lock and the duck must tell the same story. Source mode "live" with a lock that is not
  // live is refused, as is the reverse, and for a live lock both must name the same mixer host.
  if (snapshot.schema != 1 || snapshot.scene != peer::digest(view.config) || lock.phase != "securing" || !duck.target ||
      (duck.source_mode == "live") != lock.live || (lock.live && duck.source_host != lock.host)) {
    return foreign();
  }
  // Upper limits are inclusive: 300 profiles, 80 characters in a title and 5 members per profile
  // pass, one more is refused.
  if (snapshot.profiles.size() > 300) return foreign();
  for (const auto& [title, members] : snapshot.profiles) {
    // `count` may be empty, which also refuses the title, so it has to be tested before it is
    // read. A title of only blanks fails on the trim.
    const auto count = veltra_support::char_count(title);
    if (!count || *count > 80 || veltra_support::trim(title).empty() || members.size() > 5) return foreign();
    for (const auto& [member, slots] : members) {
      if (slots.empty() || slots.size() > 2) return foreign();
    }
  }

  // Starts from this app's own band data and lays the recovery point's song, mixes and profiles
  // over it, so the checks judge the state that would result. Lock, link and recovery copies are
  // left out, and the mixes are those from before the duck.
  BandCopy candidate = copy(view.band);
  candidate.recovery_copy.reset();
  candidate.recovery_last.reset();
  candidate.band_lock.reset();
  candidate.peer.reset();
  candidate.duck = duck;
  candidate.mixes = duck.before;
  candidate.song = snapshot.song;
  candidate.songs = snapshot.songs;
  candidate.profiles = snapshot.profiles;
  candidate.active_profiles = snapshot.active_profiles;
  VELTRA_TRY(view.checks.validate(candidate));

  const auto differs = [] { return veltra_support::fail("Hersteldoel komt niet overeen met deze luisterstand"); };
  for (const auto& [member, before] : duck.before) {
    const auto target = duck.target->find(member);
    if (target == duck.target->end()) return differs();
    const auto mic = member_mic(view.config, member);
    for (const auto& [channel, send] : before.sends) {
      const double level = send.level_db;
      double expected = level;
      // Sends at or below -90 dB stay as they are. Above that, the member's own microphone gains 6
      // dB if it is on, and other sends shift by the attenuation. An own microphone at -10 gives
      // -4, and one at 8 gives 10 rather than 14; with an attenuation of -20, a send at -80 gives
      // -90.
      if (level > -90.0) {
        const bool own_mic = mic && *mic == channel && send.on;
        expected = std::clamp(level + (own_mic ? 6.0 : lock.attenuation), -90.0, 10.0);
      }
      const auto got = target->second.sends.find(channel);
      // Written as a negated "<=" so that a NaN level, for which each comparison is false, is
      // refused as well.
      if (got == target->second.sends.end() || !(std::fabs(got->second.level_db - expected) <= 1e-9)) return differs();
    }
  }
  return {};
}

}  // namespace korvala_core::takeover
