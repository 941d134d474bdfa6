// The band roster and the records of one personal in-ear mix (`Mix`, `Send`), the stored
// attenuation (`Duck`) and the online rights, in the JSON form the data file, the app API and
// the band link share. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {

// The five band members, in their fixed order. Names compare byte for byte.
inline constexpr std::array<std::string_view, 5> kRoster{"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};

// The range of every level in a personal mix: -90 dB (silence) to +10 dB.
inline constexpr double kSilenceDb = -90.0;
inline constexpr double kTopDb = 10.0;
// The largest step of one relative edit: of a send's level, a master or an FX send.
inline constexpr double kMaxStepDb = 3.0;
double clamp_level_db(double level_db);

bool is_member(std::string_view name);
// A member name or "admin" (Beheer).
bool is_role(std::string_view role);

// One input channel's part of a personal mix, as the band data stores it and the mixer link reads
// and writes it.
struct Send {
  double level_db = -90.0;  // -90 (silence) to +10
  double pan = 0.0;         // -100 (left) to +100 (right)
  bool on = false;

  friend bool operator==(const Send&, const Send&) = default;
};

struct Mix {
  std::uint8_t bus = 0;        // left (odd) bus of the monitor pair
  std::uint8_t right_bus = 0;  // right bus of the pair
  double master_db = 0.0;
  bool on = false;
  std::map<std::string, Send> sends;  // "17" to "32"
  bool operator==(const Mix&) const = default;
};

using Mixes = std::map<std::string, Mix>;  // member name -> mix

struct Duck {
  Mixes before;
  std::optional<Mixes> target;
  bool pending = false;
  std::optional<std::string> source_host;
  std::string source_mode;  // "live" or "simulator"
  bool operator==(const Duck&) const = default;
};

struct OnlineRights {
  std::string device_id;
  std::string role;  // "member" or "beheer"
  bool operator==(const OnlineRights&) const = default;
};

// Checks one member's mix against that member's reference mix: "Onbekend bandlid",
// "Monitorbussen of kanalen komen niet overeen" or "Opgeslagen mixwaarden ongeldig".
veltra_support::Status valid_mix(std::string_view member, const Mix& mix, const Mixes& reference);

// A random version-4 UUID, lower case with hyphens.
std::string new_device_id();

// A pan as the mixer stores it: halved, rounded half away from zero, kept within -50..+50 and
// doubled, an even whole number.
double even_pan(double pan);
// A send or a mix read back from the mixer in its stored form: every pan the even whole number
// its 32-bit mixer position stands for.
Send stored_send(Send send);
Mix stored_pans(Mix mix);

constexpr auto record_fields(veltra_support::record::Tag<Send>) {
  using veltra_support::record::field;
  return std::tuple{field("level_db", &Send::level_db), field("pan", &Send::pan), field("on", &Send::on)};
}

constexpr auto record_fields(veltra_support::record::Tag<Mix>) {
  using veltra_support::record::field;
  return std::tuple{field("bus", &Mix::bus), field("right_bus", &Mix::right_bus), field("master_db", &Mix::master_db),
                    field("on", &Mix::on), field("sends", &Mix::sends)};
}

constexpr auto record_fields(veltra_support::record::Tag<Duck>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  return std::tuple{field("before", &Duck::before), field("target", &Duck::target, Absent::kDefault),
                    field("pending", &Duck::pending), field("source_host", &Duck::source_host, Absent::kDefault),
                    field("source_mode", &Duck::source_mode, Absent::kDefault)};
}

constexpr auto record_fields(veltra_support::record::Tag<OnlineRights>) {
  using veltra_support::record::field;
  return std::tuple{field("device_id", &OnlineRights::device_id), field("role", &OnlineRights::role)};
}

}  // namespace korvala_core
