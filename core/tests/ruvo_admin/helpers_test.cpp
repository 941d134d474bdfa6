// The technical assistant's shared checks and the journal's masking, against the values the
// tools rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <korvala_core/ruvo_admin/helpers.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::ruvo_admin {
namespace {

using nlohmann::json;

TEST(RuvoNear, ComparesAtTheMixersResolution) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* kind;
    double a, b;
    bool near;
  };
  const Case cases[] = {
      {"my_volume", 0, 0.005, true},   {"my_volume", -95, -90, true},    {"my_volume", 0, 0.02, false},
      {"send_level", -20, -20.2, true}, {"send_level", 12, 10, true},    {"send_level", -20, -20.4, false},
      {"fx_level", -20, -20.2, true},  {"fx_level", -20, -20.4, false},  {"pan", 10, 11, true},
      {"pan", 10, 12, false},          {"channel_on", 1, 1, true},       {"channel_on", 1, 0.9999, false},
      {"send_level", nan, -20, false}, {"my_volume", 0, inf, false},     {"pan", inf, inf, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruvo_near(c.kind, c.a, c.b), c.near) << c.kind << " " << c.a << " " << c.b;
  }
}

TEST(RuvoFields, WantsExactlyTheNamedMembers) {
  EXPECT_FAILS_WITH(fields(json{{"a", 1}}, {"a", "b"}), "Ongeldige technische Ruvo-invoer");
  EXPECT_FAILS_WITH(fields(json{{"a", 1}, {"c", 2}}, {"a", "b"}), "Ongeldige technische Ruvo-invoer");
  EXPECT_FAILS_WITH(fields(json::array({1, 2}), {"a", "b"}), "Ongeldige technische Ruvo-invoer");
  EXPECT_OK(fields(json{{"b", 1}, {"a", 2}}, {"a", "b"}));
  EXPECT_OK(fields(json::object(), {}));
}

TEST(RuvoTextOk, CountsCharactersAndRefusesControls) {
  EXPECT_FALSE(text_ok("   ", 300));
  EXPECT_FALSE(text_ok("a\tb", 300));
  EXPECT_FALSE(text_ok("a\u0085b", 300));  // C1 control
  EXPECT_FALSE(text_ok(json(5), 300));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";  // 600 bytes, 300 characters
  EXPECT_TRUE(text_ok(accents, 300));
  EXPECT_FALSE(text_ok(accents + "e", 300));
  EXPECT_TRUE(text_ok(" reden ", 7));
}

TEST(RuvoRouteSummary, NamesRouteAndOutcome) {
  EXPECT_EQ(ruvo_route_summary("send_level", json{{"verified", true}, {"message", "ok"}}),
            (json{{"route", "change_parameter"}, {"type", "send_level"}, {"verified", true},
                  {"outcome", "verified"}, {"message", "ok"}}));
  EXPECT_EQ(ruvo_route_summary("fx_level", json{{"verified", false}, {"simulated", true}, {"content", "c"}}),
            (json{{"route", "fx_change_parameter"}, {"type", "fx_level"}, {"verified", false},
                  {"outcome", "simulated"}, {"message", "c"}}));
  EXPECT_EQ(ruvo_route_summary("my_volume", json{{"verified", "yes"}}),
            (json{{"route", "master"}, {"type", "my_volume"}, {"verified", false}, {"outcome", "completed"}}));
  EXPECT_EQ(ruvo_route_summary("other", json(nullptr))["route"], "unknown");
}

TEST(RuvoScrub, MasksAddressesLinksAndTokens) {
  struct Case {
    std::string in, out;
  };
  const std::string device_code = std::string(device_code_prefix()) + std::string(64, 'a');
  const Case cases[] = {
      {"zie http://x en 192.0.2.20:10023, token=x", "zie [afgeschermd] en [afgeschermd] [afgeschermd]"},
      {"mixer (192.168.1.20) antwoordt", "mixer [afgeschermd] antwoordt"},
      {"v6 fe80::1 en [::1]:10023", "v6 [afgeschermd] en [afgeschermd]"},
      {"Bearer MyToken123", "Bearer [afgeschermd]"},
      {"HTTP://upper blijft", "HTTP://upper blijft"},
      {"code " + device_code + " klaar", "code [afgeschermd] klaar"},
      {"sync " + std::string(sync_token_prefix()) + "abc", "sync [afgeschermd]"},
      {"  twee\t\tspaties\u00a0hier  ", "twee spaties hier"},
      {"versie 1.2.3 en 10.0.0", "versie 1.2.3 en 10.0.0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

TEST(RuvoScrub, CutsTextsArraysAndSecretMembers) {
  EXPECT_EQ(scrub(std::string(800, 'x')).get<std::string>().size(), 700u);
  std::string long_accents;
  for (int i = 0; i < 800; ++i) long_accents += "\u00e9";
  EXPECT_EQ(scrub(long_accents).get<std::string>().size(), 1400u);  // 700 characters

  json numbers = json::array();
  for (int i = 0; i < 1500; ++i) numbers.push_back(i);
  const json kept = scrub(numbers);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.back(), 999);

  EXPECT_EQ(scrub(json{{"Host", "192.0.2.1"}, {"name", "Zeft"}}), (json{{"name", "Zeft"}}));
  const json nested{{"a", {{"TICKET", "t"}, {"Authorization", "x"}, {"endpoint", "e"}, {"n", 1.5}}},
                    {"list", {{{"context", "c"}, {"key", 1}, {"secret", 2}, {"token", 3}, {"ok", true}}}}};
  EXPECT_EQ(scrub(nested), (json{{"a", {{"n", 1.5}}}, {"list", {{{"ok", true}}}}}));
  EXPECT_EQ(scrub(json(nullptr)), json(nullptr));
}

TEST(RuvoScrub, CutLeavesNoPieceOfAnAddressAndIsStable) {
  // A cut right through a long word that starts like an address: the piece left would read as
  // an address by itself.
  const std::string text = std::string(690, 'a') + " 10.1.2.34x5";
  const std::string once = scrub_text(text);
  EXPECT_EQ(once.find("10.1.2.3"), std::string::npos) << once;
  EXPECT_EQ(scrub_text(once), once);
  const std::string spaced = std::string(700, 'b') + " rest";
  EXPECT_EQ(scrub_text(spaced), std::string(700, 'b'));
  const std::string trailing = std::string(699, 'c') + " d";
  EXPECT_EQ(scrub_text(scrub_text(trailing)), scrub_text(trailing));
}

}  // namespace
}  // namespace korvala_core::ruvo_admin
