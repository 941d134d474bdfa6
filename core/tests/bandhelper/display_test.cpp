// The song display's JSON form and checks.
#include <gtest/gtest.h>

#include <korvala_core/bandhelper/display.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::record::read_text;
using veltra_support::record::write_text;

// Keeps two stages apart: reading refuses a wrong shape, while validate() refuses wrong content in
// a display that did read.
TEST(Display, ReadingWritingAndChecks) {
  using korvala_core::bandhelper::Display;
  auto empty = read_text<Display>("{}");
  ASSERT_OK(empty);
  EXPECT_OK(Display::validate(*empty));
  // The five colour and title keys are written even when empty; guitar_setup and guitar_players
  // are left out when unset.
  EXPECT_EQ(*write_text(*empty),
            R"({"color":"","next_title":"","next_color":"","guitar_color":"","next_guitar_color":""})");
  EXPECT_FALSE(read_text<Display>(R"({"colour": "blue"})").ok());
  EXPECT_FALSE(read_text<Display>(R"({"color": null})").ok());
  // A player written as an object with named parts is refused; the array form with two pairs, used
  // in the cases below, does read.
  EXPECT_FALSE(read_text<Display>(R"({"guitar_players": {"A": {"switch": {"label": ""}, "drop": ["", ""]}}})").ok());
  auto null_players = read_text<Display>(R"({"guitar_players": null})");
  ASSERT_OK(null_players);
  EXPECT_EQ(*null_players, Display{});
  auto players = read_text<Display>(R"({"guitar_players": {}})");
  ASSERT_OK(players);
  // An empty object is not the same as null: it gives a present but empty player list, which
  // differs from the default and survives writing.
  EXPECT_NE(*players, Display{});
  EXPECT_NE(write_text(*players)->find(R"("guitar_players":{})"), std::string::npos);

  struct Case {
    const char* text;
    const char* error;
  };
  const std::string long_pedal(101, 'p');
  // A null error means the display must pass. "red" is accepted for guitar_color but refused for
  // next_color, so the two fields have different rules.
  const Case cases[] = {
      {R"({"color": "Blue"})", "Ongeldige nummerweergave"},
      {R"({"next_color": "red"})", "Ongeldige nummerweergave"},
      {R"({"guitar_color": "red"})", nullptr},
      {R"({"guitar_setup": "a\nb"})", "Ongeldige nummerweergave"},
      {R"({"guitar_players": {"  ": [["", ""], ["", ""]]}})", "Ongeldige gitaarweergave"},
      {R"({"guitar_players": {"a": [["", ""], ["", ""]], "b": [["", ""], ["", ""]], "c": [["", ""], ["", ""]]}})",
       "Ongeldige gitaarweergave"},
  };
  for (const auto& c : cases) {
    auto read = read_text<Display>(c.text);
    // Reading must succeed first, so that a refusal can only come from validate().
    ASSERT_OK(read);
    if (c.error == nullptr) {
      EXPECT_OK(Display::validate(*read));
    } else {
      EXPECT_FAILS_WITH(Display::validate(*read), c.error);
    }
  }
  Display title;
  title.next_title = std::string(80, 'e');
  EXPECT_OK(Display::validate(title));
  // 80 characters just passed; this makes it 81.
  title.next_title += "e";
  EXPECT_FAILS_WITH(Display::validate(title), "Ongeldige nummerweergave");
  Display pedal;
  // The player list is optional and must exist before a player can be added to it.
  pedal.guitar_players.emplace();
  (*pedal.guitar_players)["Velko"].drop.pedal = long_pedal;
  EXPECT_FAILS_WITH(Display::validate(pedal), "Ongeldige gitaarweergave");
}

}  // namespace
