// The song display record: colours, next title and guitar and bass set-ups shown to the band
// for one song, stored per title in the band data ("song_display"). Plain values; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::bandhelper {

// One guitar set-up as two texts. The struct itself holds strings of any length, so the limits
// below must be checked elsewhere.
struct GuitarMode {
  std::string label;  // at most 240 characters
  std::string pedal;  // at most 100 characters
  bool operator==(const GuitarMode&) const = default;
};

struct GuitarPlayer {
  // `switch` is a C++ keyword, so the member has a longer name than its record key.
  GuitarMode switch_mode;  // "switch"
  GuitarMode drop;
  bool operator==(const GuitarPlayer&) const = default;
};

struct Display {
  std::string color;
  std::string next_title;
  std::string next_color;
  std::string guitar_color;
  std::string next_guitar_color;
  std::string guitar_setup;
  std::string bass_setup;
  // Keeps "no players given" (none) apart from an empty map in memory.
  std::optional<std::map<std::string, GuitarPlayer>> guitar_players;
  bool operator==(const Display&) const = default;

  // "Ongeldige nummerweergave" for colours and texts, "Ongeldige gitaarweergave" for players.
  static veltra_support::Status validate(const Display& display);
};

// The Tag argument lets this overload be found by argument-dependent lookup, so it must stay in
// the namespace of GuitarMode.
constexpr auto record_fields(veltra_support::record::Tag<GuitarMode>) {
  using veltra_support::record::field;
  return std::tuple{field("label", &GuitarMode::label), field("pedal", &GuitarMode::pedal)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<GuitarMode>) {
  return {.deny_unknown = true, .exact_array = true};
}

constexpr auto record_fields(veltra_support::record::Tag<GuitarPlayer>) {
  using veltra_support::record::field;
  // Neither field names a default, unlike those of Display.
  return std::tuple{field("switch", &GuitarPlayer::switch_mode), field("drop", &GuitarPlayer::drop)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<GuitarPlayer>) {
  return {.deny_unknown = true, .exact_array = true};
}

// A new member of Display must be listed here too: the defaulted comparison would count it, but
// the record text would not carry it.
constexpr auto record_fields(veltra_support::record::Tag<Display>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  using veltra_support::record::Omit;
  constexpr auto kDefault = Absent::kDefault;
  // With only "color" given, the other texts read as empty. Writing that record back gives the
  // five title and colour keys, while both set-ups and the players are left out.
  return std::tuple{field("color", &Display::color, kDefault),
                    field("next_title", &Display::next_title, kDefault),
                    field("next_color", &Display::next_color, kDefault),
                    field("guitar_color", &Display::guitar_color, kDefault),
                    field("next_guitar_color", &Display::next_guitar_color, kDefault),
                    field("guitar_setup", &Display::guitar_setup, kDefault, Omit::kWhenEmpty),
                    field("bass_setup", &Display::bass_setup, kDefault, Omit::kWhenEmpty),
                    field("guitar_players", &Display::guitar_players, kDefault, Omit::kWhenEmpty)};
}
// Since every field has a default, a misspelt key such as "colour" would otherwise pass unnoticed
// and leave the colour empty.
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Display>) {
  return {.deny_unknown = true};
}

}  // namespace korvala_core::bandhelper
