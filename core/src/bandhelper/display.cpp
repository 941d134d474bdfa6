/*
 * Accepts a song display only when its colours come from the fixed lists and its texts keep within
 * a length counted in characters and hold no control characters. The first failing group decides
 * the error: the song fields are tested before the guitar players, and a display without players
 * skips that second part.
 */
#include <korvala_core/bandhelper/display.hpp>

#include <array>
#include <string_view>

#include <veltra_support/text.hpp>

namespace korvala_core::bandhelper {
namespace {

constexpr std::array<std::string_view, 5> kSongColors{"", "orange", "purple", "blue", "pink"};
constexpr std::array<std::string_view, 8> kGuitarColors{"", "red", "blue", "pink", "green", "orange", "purple", "yellow"};

template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
  for (const auto candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

bool short_clean(const std::string& text, std::size_t max_chars) {
  // A text for which no count comes back is refused before the count is read.
  const auto count = veltra_support::char_count(text);
  return count && *count <= max_chars && !veltra_support::has_control(text);
}

bool valid_mode(const GuitarMode& mode) { return short_clean(mode.label, 240) && short_clean(mode.pedal, 100); }

}  // namespace

veltra_support::Status Display::validate(const Display& display) {
  if (!one_of(display.color, kSongColors) || !one_of(display.next_color, kSongColors) ||
      !one_of(display.guitar_color, kGuitarColors) || !one_of(display.next_guitar_color, kGuitarColors) ||
      !short_clean(display.guitar_setup, 240) || !short_clean(display.bass_setup, 240) ||
      !short_clean(display.next_title, 80)) {
    return veltra_support::fail("Ongeldige nummerweergave");
  }
  if (display.guitar_players) {
    if (display.guitar_players->size() > 2) return veltra_support::fail("Ongeldige gitaarweergave");
    for (const auto& [name, player] : *display.guitar_players) {
      // A name of blanks alone passes the length test, so the trimmed name is tested as well.
      if (!short_clean(name, 80) || veltra_support::trim(name).empty() || !valid_mode(player.switch_mode) ||
          !valid_mode(player.drop)) {
        return veltra_support::fail("Ongeldige gitaarweergave");
      }
    }
  }
  return {};
}

}  // namespace korvala_core::bandhelper
