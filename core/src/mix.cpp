/*
 * Checks and normalises mix values: levels, pans, and the names and buses a stored mix must match.
 * valid_mix accepts or refuses a mix without changing it, while stored_send and stored_pans return
 * copies with pans rounded to even steps.
 */
#include <korvala_core/mix.hpp>

#include <algorithm>

#include <cmath>

#include <veltra_support/random.hpp>

namespace korvala_core {

double clamp_level_db(double level_db) { return std::clamp(level_db, kSilenceDb, kTopDb); }

bool is_member(std::string_view name) {
  for (const auto member : kRoster) {
    if (member == name) return true;
  }
  return false;
}

bool is_role(std::string_view role) { return role == "admin" || is_member(role); }

veltra_support::Status valid_mix(std::string_view member, const Mix& mix, const Mixes& reference) {
  const auto known = reference.find(std::string(member));
  if (known == reference.end()) return veltra_support::fail("Onbekend bandlid");
  const Mix& expected = known->second;
  if (mix.bus != expected.bus || mix.right_bus != expected.right_bus || mix.sends.size() != 16) {
    return veltra_support::fail("Monitorbussen of kanalen komen niet overeen");
  }
  // With the size fixed at 16, finding all of 17 to 32 also proves that there are no other
  // channels.
  for (int channel = 17; channel <= 32; ++channel) {
    if (mix.sends.count(std::to_string(channel)) == 0) {
      return veltra_support::fail("Monitorbussen of kanalen komen niet overeen");
    }
  }
  // The finite test comes first so that NaN and infinity are refused explicitly.
  const auto level = [](double db) { return std::isfinite(db) && db >= -90.0 && db <= 10.0; };
  bool values_ok = level(mix.master_db);
  for (const auto& [channel, send] : mix.sends) {
    values_ok = values_ok && level(send.level_db) && std::isfinite(send.pan) && std::fabs(send.pan) <= 100.0;
  }
  if (!values_ok) return veltra_support::fail("Opgeslagen mixwaarden ongeldig");
  return {};
}

std::string new_device_id() { return veltra_support::uuid_v4(); }

// Halves round away from zero: 5 becomes 2.5, then 3, and gives 6, and -5 gives -6. A read-back of
// 3.9999962 returns to 4.
double even_pan(double pan) { return std::clamp(std::round(pan / 2.0), -50.0, 50.0) * 2.0; }

// The mixer holds a pan as a 32-bit position, so pan 4 reads back as 3.9999962.
Send stored_send(Send send) {
  send.pan = even_pan(send.pan);
  return send;
}

Mix stored_pans(Mix mix) {
  for (auto& [key, send] : mix.sends) send = stored_send(send);
  return mix;
}

}  // namespace korvala_core
