// The advice round's app API without a mixer: the configuration answer with its default steps,
// saving, the start's body check, the refused mixer-changing paths and the admin check.
#include <gtest/gtest.h>

#include <korvala_core/soundcheck_v2/runtime.hpp>
#include <korvala_core/soundcheck_v2/settings_file.hpp>

#include "controller/api_fixture.hpp"
#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

class SoundcheckV2Api : public ApiTest {
 protected:
  // The role is stored before pairing, so the token that v2() sends with each call belongs to an
  // admin.
  void SetUp() override {
    ApiTest::SetUp();
    store([](Data& d) { d.device_role = "admin"; });
    token = pair("admin");
  }
  veltra_support::Result<json> v2(const std::string& rest, json body = json::object()) {
    return as(token, "soundcheck/v2/" + rest, std::move(body));
  }
  // Step i gets channel 17 + i, so no channel occurs twice. Up to 24 steps the channels stay
  // within 17 to 40; the 25th step would use 41.
  json config_with(std::size_t steps) {
    soundcheck_v2::Config config = soundcheck_v2::default_config();
    for (std::size_t i = 0; i < steps; ++i) config.steps.push_back(v2_step({static_cast<std::uint8_t>(17 + i)}));
    return veltra_support::record::write_value(config);
  }
  std::string token;
};

TEST_F(SoundcheckV2Api, ConfigurationOffersTheDefaultStepsUntilStepsAreSaved) {
  auto answer = v2("config");
  ASSERT_OK(answer);
  const json& a = *answer;
  EXPECT_EQ(a["calibration_verified"], false);
  EXPECT_EQ(a["members"], json({"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"}));
  EXPECT_EQ(a["model"], nullptr);
  EXPECT_EQ(a["model_name"], nullptr);
  EXPECT_EQ(a["release_gate"], soundcheck_v2::kReleaseGate);
  // Pins the length in bytes, so an accidental change to the long text shows up even though the
  // answer is compared with the same constant.
  EXPECT_EQ(std::string(soundcheck_v2::kReleaseGate).size(), 201u);
  EXPECT_EQ(a["unassigned_optional"],
            "GP-50 heeft nog geen bevestigde ingang. Wijs die pas toe zodra de aansluiting vaststaat.");
  const json& steps = a["config"]["steps"];
  // Sixteen stage channels, 17 to 32, followed by four aux pairs. Index 16 is therefore the first
  // aux step.
  ASSERT_EQ(steps.size(), 20u);
  EXPECT_EQ(steps[16]["name"], "Keyboard \u00B7 aux 1/2");
  EXPECT_EQ(steps[16]["optional"], true);
  EXPECT_EQ(steps[17]["name"], "Sampler \u00B7 aux 3/4");
  EXPECT_EQ(steps[18]["name"], "Bluetooth \u00B7 aux 5/6");
  EXPECT_EQ(steps[19]["name"], "USB \u00B7 aux 7/8");
  EXPECT_EQ(steps[19]["optional"], false);

  // The configuration is valid here and only the confirmation is missing; the next call has it the
  // other way round. Each refusal thus has a single cause.
  EXPECT_FAILS_WITH(v2("config/save", json{{"config", config_with(1)}}), "Bevestig de nieuwe V2-doelen");
  EXPECT_FAILS_WITH(v2("config/save", json{{"confirm", true}}), "Ongeldige V2-instellingen");
  // The 25th step also has channel 41, outside the range, yet the answer names the number of
  // steps: the count is judged first.
  EXPECT_FAILS_WITH(v2("config/save", json{{"confirm", true}, {"config", config_with(25)}}),
                    "Kies 1 tot 24 meetstappen");
  auto saved = v2("config/save", json{{"confirm", true}, {"config", config_with(2)}});
  ASSERT_OK(saved);
  EXPECT_EQ((*saved)["ok"], true);
  EXPECT_EQ((*saved)["config"], config_with(2));
  // With two steps saved, the answer holds just those two and no longer the twenty defaults.
  EXPECT_EQ((*v2("config"))["config"], config_with(2));
  // The file must equal the text form byte for byte. The expected text is made by reading the JSON
  // back into a Config first, so key order follows the record's fields and not the JSON object.
  EXPECT_EQ(veltra_testing::read_file(dir_.path() / "soundcheck" / "v2" / "settings.json"),
            soundcheck_v2::to_text(*veltra_support::record::read_value<soundcheck_v2::Config>(config_with(2))));
}

TEST_F(SoundcheckV2Api, RefusalsTable) {
  const std::string gate = soundcheck_v2::kReleaseGate;
  struct Case {
    const char* rest;
    json body;
    std::string error;
  };
  // The start rows show the order of its checks: first the body, where confirm must be the boolean
  // true and an unknown key is refused, then the automatic mode, and last the mixer connection.
  // The apply and undo paths give the gate text even without a confirmation.
  const std::vector<Case> cases = {
      {"start", json::object(), "Bevestig starten met de aangegeven V2-opties"},
      {"start", json{{"confirm", "true"}}, "Bevestig starten met de aangegeven V2-opties"},
      {"start", json{{"confirm", true}, {"x", 1}}, "Bevestig starten met de aangegeven V2-opties"},
      {"start", json{{"confirm", true}, {"mode", "automatic"}}, gate},
      {"start", json{{"confirm", true}},
       "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is."},
      {"apply", json::object(), gate},
      {"undo", json::object(), gate},
      {"startmix/apply", json::object(), gate},
      {"pause", json::object(), "Geen actieve V2-ronde"},
      {"finish", json{{"confirm", true}}, "Geen actieve V2-ronde"},
      {"foo", json::object(), "Onbekende V2-functie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rest) + " " + c.body.dump());
    EXPECT_FAILS_WITH(v2(c.rest, c.body), c.error);
  }
  // Outside the loop c is the fixture's accessor again, not the table row. None of the refused
  // calls may have left a round behind.
  EXPECT_FALSE(c().soundcheck.v2.run);
}

// Separate from the admin fixture, so the device role is not changed before a member pairs.
class SoundcheckV2Member : public ApiTest {};

TEST_F(SoundcheckV2Member, EveryV2PathIsForBeheer) {
  const std::string member = pair("Velko");
  // Even the unknown path "foo" gets the admin refusal instead of the unknown-function text, so
  // the role is checked before the path is looked up.
  for (const char* rest : {"config", "config/save", "foo", "stop"}) {
    SCOPED_TRACE(rest);
    EXPECT_FAILS_WITH(as(member, std::string("soundcheck/v2/") + rest), "Deze actie is alleen voor beheer");
  }
}

}  // namespace
}  // namespace korvala_core::testing
