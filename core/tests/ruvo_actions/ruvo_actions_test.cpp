// The member tools of the assistant: a change of the member's own mix goes on a card that runs
// once after execute, with one write and its read-back; every refusal writes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <korvala_core/soundcheck/view.hpp>

#include "ruvo_actions/ruvo_fixture.hpp"
#include "soundcheck/band_status_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUsedUp = "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel";
constexpr const char* kChanged = "Mixer, gebruiker, nummer of stand veranderd. Niets uitgevoerd; vraag een nieuw voorstel";
constexpr const char* kOtherContext = "Gebruiker of verbinding gewijzigd; niets uitgevoerd";
constexpr const char* kNotInMix = "Deze parameter of dit kanaal is niet beschikbaar in jouw persoonlijke mix";
constexpr const char* kOutOfRange = "Waarde buiten bereik; pan gebruikt stappen van 2";
constexpr const char* kFirstWarning = "Alleen na UITVOEREN. Voorstel vervalt na 45 seconden; geen automatische herhaling.";
constexpr const char* kLouder = "Het geluid in je in-ears wordt harder.";

// Velko's own mix with channel 17 at -20 dB and channel 18 switched off, connected live.
class RuvoCards : public RuvoTest {
 protected:
  void SetUp() override {
    RuvoTest::SetUp();
    pair_member("Velko");
    // The monitor buses 5 and 6 are a linked pair: the console holds both sends alike.
    for (const char* bus : {"05", "06"}) {
      sim->set(std::string("/ch/17/mix/") + bus + "/level", {osc::Arg::Float(fader_position(-20.0))});
      sim->set(std::string("/ch/18/mix/") + bus + "/on", {osc::Arg::Int(0)});
    }
    ASSERT_OK(connect("Velko"));
    sim->clear_log();
  }

  std::string ticket_for(const json& input, const std::string& context = kDesktop) {
    auto card = tool(prepare(input), context);
    EXPECT_TRUE(card.ok()) << card.error();
    return card.ok() ? (*card)["ticket"].get<std::string>() : std::string();
  }
};

TEST_F(RuvoCards, AnAcceptedChangeRunsOnceAfterExecute) {
  auto card = tool(prepare(change(17, "send_level", -14)));
  ASSERT_OK(card);
  const std::string ticket = (*card)["ticket"];
  EXPECT_EQ(ticket.size(), 36u);
  EXPECT_EQ(*card, (json{{"ticket", ticket},
                         {"title", "Persoonlijke mix wijzigen"},
                         {"lines",
                          {"Korvala \u00b7 Velko \u00b7 " + c().data.song + " \u00b7 bus 5/6",
                           "Kanaal 17 niveau: -20.0 \u2192 -14.0",
                           "Je vaste gebruiker en fysieke IEM-uitgang veranderen niet."}},
                         {"warnings", {kFirstWarning, kLouder}},
                         {"reason", "iets harder"},
                         {"expires_in_seconds", 45}}));
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});

  auto done = tool(execute(ticket));
  ASSERT_OK(done);
  EXPECT_EQ((*done)["content"], "Uitgevoerd voor Velko; alleen de persoonlijke in-earmix. Niets herhaald.");
  EXPECT_EQ((*done)["verified"], true);
  EXPECT_EQ((*done)["source"], "live_x32");
  EXPECT_EQ((*done)["route_result"]["verified"], true);
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{"/ch/17/mix/05/level ,f 0.45"});
  // The write is read back.
  const auto log = sim->log();
  bool write_seen = false;
  bool read_back = false;
  for (const auto& entry : log) {
    if (entry.address != "/ch/17/mix/05/level") continue;
    if (!entry.args.empty()) write_seen = true;
    if (write_seen && entry.args.empty()) read_back = true;
  }
  EXPECT_TRUE(read_back);
  EXPECT_NEAR(c().data.mixes.at("Velko").sends.at("17").level_db, -14.0, 0.01);

  EXPECT_FAILS_WITH(tool(execute(ticket)), kUsedUp);
  EXPECT_EQ(parameter_writes().size(), 1u);
}

TEST_F(RuvoCards, EachKindWritesOnlyItsParameter) {
  struct Case {
    json input;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases{
      {change(17, "pan", -34), {"/ch/17/mix/05/pan ,f 0.33"}},
      {change(18, "channel_on", 1), {"/ch/18/mix/05/on ,i 1"}},
      {change(17, "send_level", -40), {"/ch/17/mix/05/level"}},
      {change(0, "my_volume", -12), {"/bus/05/mix/fader"}},  // the linked bus 6 follows
      {change(1, "fx_level", -33), {"/fxrtn/01/mix/05/level", "/fxrtn/02/mix/05/level"}},
  };
  for (const char* address : {"/bus/05/mix/fader", "/bus/06/mix/fader"}) {
    sim->set(address, {osc::Arg::Float(fader_position(-10.0))});
  }
  for (const char* address :
       {"/fxrtn/01/mix/05/level", "/fxrtn/02/mix/05/level", "/fxrtn/01/mix/06/level", "/fxrtn/02/mix/06/level"}) {
    sim->set(address, {osc::Arg::Float(fader_position(-30.0))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    sim->clear_log();
    const std::string ticket = ticket_for(c.input);
    ASSERT_OK(tool(execute(ticket)));
    const auto written = parameter_writes();
    ASSERT_EQ(written.size(), c.writes.size()) << ::testing::PrintToString(written);
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(written[i].starts_with(c.writes[i])) << written[i];
  }
}

TEST_F(RuvoCards, ProposalsOutsideTheMembersOwnMixAreRefused) {
  json five = change(17, "send_level", -14);
  five["extra"] = 1;
  json no_reason = change(17, "send_level", -14);
  no_reason.erase("reason");
  json float_channel = change(17, "send_level", -14);
  float_channel["channel"] = 17.0;
  json negative_channel = change(17, "send_level", -14);
  negative_channel["channel"] = -17;
  json text_kind = change(17, "send_level", -14);
  text_kind["kind"] = 5;
  json text_value = change(17, "send_level", -14);
  text_value["value"] = "-14";
  auto with_reason = [](json input, json reason) {
    input["reason"] = std::move(reason);
    return input;
  };
  // A card keeps its whole request: a member beside the tool's own, 64 arrays deep (65 levels
  // in all), is refused before the card is made.
  json deep = prepare(change(17, "send_level", -14));
  json* inner = &deep["note"];
  *inner = json::array();
  for (int level = 1; level < 64; ++level) inner = &inner->emplace_back(json::array());
  struct Case {
    const char* name;
    json request;
    const char* error;
  };
  const std::vector<Case> cases{
      {"a request nested 65 levels deep", deep, "Ruvo-opdracht te diep genest"},
      {"a raise above 6 dB", prepare(change(17, "send_level", -13)), "Maximaal 6 dB verhoging per bevestigd voorstel"},
      {"my_volume 12", prepare(change(0, "my_volume", 12)), kNotInMix},
      {"my_volume on a channel", prepare(change(17, "my_volume", -3)), kNotInMix},
      {"send_level 12", prepare(change(17, "send_level", 12)), kOutOfRange},
      {"send_level on channel 16", prepare(change(16, "send_level", -20)), kNotInMix},
      {"pan 33", prepare(change(17, "pan", 33)), kOutOfRange},
      {"pan 1.5", prepare(change(17, "pan", 1.5)), kOutOfRange},
      {"channel_on 0.5", prepare(change(18, "channel_on", 0.5)), kOutOfRange},
      {"fx_level on the USB pair", prepare(change(3, "fx_level", -30)), kNotInMix},
      {"an unknown kind", prepare(change(17, "eq_gain", -3)), kNotInMix},
      {"channel 17.0", prepare(float_channel), "Kanaal ontbreekt"},
      {"channel -17", prepare(negative_channel), "Kanaal ontbreekt"},
      {"a fifth member", prepare(five), "Ongeldige mixopdracht"},
      {"no reason", prepare(no_reason), "Ongeldige mixopdracht"},
      {"a reason of spaces", prepare(with_reason(change(17, "send_level", -14), "   ")), "Reden ontbreekt"},
      {"a reason with a tab", prepare(with_reason(change(17, "send_level", -14), "iets\tharder")), "Reden ontbreekt"},
      {"a reason of 301 characters", prepare(with_reason(change(17, "send_level", -14), std::string(301, 'a'))),
       "Reden ontbreekt"},
      {"a kind that is not text", prepare(text_kind), "Parameter ontbreekt"},
      {"a value that is not a number", prepare(text_value), "Waarde moet een eindig getal zijn"},
      {"no input", json{{"op", "prepare"}, {"tool", "propose_my_mix_change"}, {"input", 1}}, "Invoer ontbreekt"},
      {"another tool", json{{"op", "prepare"}, {"tool", "scene_action"}, {"input", change(17, "send_level", -14)}},
       "Gebruik de gewone appbediening voor deze functie; geen Ruvo-opdracht uitgevoerd"},
      {"a set-list tool", json{{"op", "read"}, {"tool", "read_agenda"}, {"input", json::object()}},
       "Deze Ruvo-functie hoort niet bij Korvala"},
      {"read_my_mix with input", json{{"op", "read"}, {"tool", "read_my_mix"}, {"input", {{"x", 1}}}},
       "Deze Ruvo-functie hoort niet bij Korvala"},
      {"an unknown op", json{{"op", "small"}, {"tool", "x"}, {"input", json::object()}}, "Ongeldige Ruvo-opdracht"},
      {"an op that is not text", json{{"op", 1}}, "Ongeldige Ruvo-opdracht"},
      {"execute without a ticket", json{{"op", "execute"}}, "Voorstel ontbreekt"},
      {"an unknown ticket", execute("0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b"), kUsedUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(tool(c.request), c.error);
  }
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});
}

TEST_F(RuvoCards, CardsWarnAsTheChangeDeserves) {
  struct Case {
    json input;
    std::string line;
    std::vector<std::string> warnings;
  };
  // A 300-character reason in multi-byte characters is within the limit.
  std::string long_reason;
  for (int i = 0; i < 300; ++i) long_reason += "\u00e9";
  json long_input = change(17, "send_level", -40);
  long_input["reason"] = long_reason;
  const std::vector<Case> cases{
      {change(17, "send_level", -40), "Kanaal 17 niveau: -20.0 \u2192 -40.0", {kFirstWarning}},
      {long_input, "Kanaal 17 niveau: -20.0 \u2192 -40.0", {kFirstWarning}},
      {change(17, "pan", -34), "Kanaal 17 pan (\u2212100=L, +100=R): 0.0 \u2192 -34.0", {kFirstWarning}},
      {change(18, "channel_on", 1),
       "Kanaal 18 aan (1) / uit (0): 0.0 \u2192 1.0",
       {kFirstWarning, "Dit kanaal wordt hoorbaar in jouw in-ears."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto card = tool(prepare(c.input));
    ASSERT_OK(card);
    EXPECT_EQ((*card)["lines"][1], c.line);
    EXPECT_EQ((*card)["warnings"], json(c.warnings));
    EXPECT_EQ((*card)["reason"], c.input["reason"]);
  }
}

TEST_F(RuvoCards, AChangeAboveTheLoudestOwnLevelIsFlagged) {
  // Every own level at -20 dB or below: -15 is louder than all of them.
  sim->set("/bus/05/mix/fader", {osc::Arg::Float(fader_position(-20.0))});
  sim->set("/bus/06/mix/fader", {osc::Arg::Float(fader_position(-20.0))});
  for (int channel = 18; channel <= 32; ++channel) {
    for (const char* bus : {"05", "06"}) {
      sim->set("/ch/" + std::to_string(channel) + "/mix/" + bus + "/level", {osc::Arg::Float(fader_position(-30.0))});
    }
  }
  auto card = tool(prepare(change(17, "send_level", -15)));
  ASSERT_OK(card);
  EXPECT_EQ((*card)["warnings"],
            json({kFirstWarning, kLouder,
                  "De nieuwe stand ligt boven de hoogste huidige eigen mixstand. Controleer je IEM-volume."}));
}

TEST_F(RuvoCards, AnythingChangedSinceTheCardRefusesIt) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const std::vector<Case> cases{
      {"a fader move in the app",
       [&] { ASSERT_OK(c().change_selected("Velko", {{"channel", 17}, {"patch", {{"level_db", -18.0}}}}, true)); }},
      {"a fader move on the mixer", [&] { sim->set("/ch/17/mix/05/level", {osc::Arg::Float(fader_position(-25.0))}); }},
      {"a song change", [&] { ASSERT_OK(c().song_api("song", {{"title", "Tweede nummer"}})); }},
      {"a reconnect", [&] { ASSERT_OK(connect("Velko")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ticket = ticket_for(change(17, "send_level", -30));
    c.meanwhile();
    sim->clear_log();
    EXPECT_FAILS_WITH(tool(execute(ticket)), kChanged);
    EXPECT_EQ(parameter_writes(), std::vector<std::string>{});
    EXPECT_FAILS_WITH(tool(execute(ticket)), kUsedUp);
  }
}

TEST_F(RuvoCards, ACardRunsOnlyForItsOwnRequesterWithin45Seconds) {
  const std::string other = ticket_for(change(17, "send_level", -16));
  EXPECT_FAILS_WITH(tool(execute(other), "korvala:1765965600.000000000:Zeft:Zeft"), kOtherContext);
  EXPECT_FAILS_WITH(tool(execute(other)), kUsedUp);

  const std::string late = ticket_for(change(17, "send_level", -16));
  clock->advance(45s);
  EXPECT_FAILS_WITH(tool(execute(late)), kOtherContext);
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});

  const std::string in_time = ticket_for(change(17, "send_level", -16));
  clock->advance(44900ms);
  ASSERT_OK(tool(execute(in_time)));
  EXPECT_EQ(parameter_writes().size(), 1u);
}

TEST_F(RuvoCards, APauseForgetsEveryCard) {
  const std::string ticket = ticket_for(change(17, "send_level", -16));
  c().suspend(true);
  EXPECT_FAILS_WITH(tool(prepare(change(17, "send_level", -16))), "Korvala gepauzeerd; open de app opnieuw");
  c().suspend(false);
  ASSERT_TRUE(c().mixer_connected());  // woken on the same mixer
  EXPECT_FAILS_WITH(tool(execute(ticket)), kUsedUp);
}

TEST_F(RuvoCards, AReadOnlyBrowserMayOnlyRead) {
  const std::string context = "web:issuer:1";
  auto mine = c().ruvo_browser(context, "Velko", false, {{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::object()}});
  ASSERT_OK(mine);
  EXPECT_EQ((*mine)["section"], "mix");
  auto status = c().ruvo_browser(context, "Velko", false, {{"op", "read"}, {"tool", "app_status"}, {"input", json::object()}});
  ASSERT_OK(status);
  EXPECT_EQ(*status, (json{{"app", "Korvala"},
                           {"member", "Velko"},
                           {"song", c().data.song},
                           {"connected", true},
                           {"source", "app_cache"},
                           {"current", false},
                           {"personal_controls", {"send_level", "pan", "channel_on", "my_volume", "fx_level"}},
                           {"iem_changes_via_ruvo", false}}));
  // A browser never gets the Beheer view, even on a Beheer device.
  c().data.device_role = "admin";
  EXPECT_FAILS_WITH(c().ruvo_browser(context, "Velko", true,
                                     {{"op", "read"}, {"tool", "read_mixer"}, {"input", {{"section", "routing"}, {"channel", 0}}}}),
                    "Globale uitgangsrouting is alleen beschikbaar in de native Beheer-weergave");
  EXPECT_FAILS_WITH(c().ruvo_browser(context, "Velko", false, prepare(change(17, "send_level", -14))),
                    "Deze webkoppeling kan alleen uitlezen");
  EXPECT_FAILS_WITH(c().ruvo_browser(context, "Velko", false, execute("0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b")),
                    "Deze webkoppeling kan alleen uitlezen");
  EXPECT_FAILS_WITH(c().ruvo_browser(context, "velko", true, prepare(change(17, "send_level", -14))),
                    "Persoonlijke mix niet gekoppeld");
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});
}

TEST_F(RuvoCards, ABandSoundcheckFenceStopsEvenReads) {
  c().soundcheck_view = soundcheck::View::accept(std::nullopt, band_status(), clock->steady_now());
  ASSERT_TRUE(c().soundcheck_view);
  clock->advance(29s);
  const json read_my_mix{{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::object()}};
  EXPECT_FAILS_WITH(tool(read_my_mix), "Soundcheck bezig: Ruvo leest of bedient de mixer nu niet");
  EXPECT_FAILS_WITH(tool(prepare(change(17, "send_level", -14))),
                    "Soundcheck bezig: Ruvo leest of bedient de mixer nu niet");
  EXPECT_EQ(node_questions(), std::vector<std::string>{});
  clock->advance(1s);  // 30 s old: the view no longer fences
  EXPECT_OK(tool(read_my_mix));
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});
}

TEST_F(RuvoCards, WithoutAFixedUserTheDesktopHasNoMemberTools) {
  c().data.device_owner.reset();
  c().data.device_role = "admin";
  EXPECT_FAILS_WITH(tool(prepare(change(17, "send_level", -14))), "Kies eerst je vaste Korvala-gebruiker");
}

TEST_F(RuvoCards, ListenAlongOrAnUncertainLinkStopsChanges) {
  c().live_error = "Verbinding onzeker";
  EXPECT_FAILS_WITH(tool(prepare(change(17, "send_level", -14))), "Mixer alleen-lezen of verbinding onzeker");
  c().live_error.reset();
  c().iem.load_error = "kapot";
  EXPECT_FAILS_WITH(tool(prepare(change(17, "send_level", -14))),
                    "Stop eerst meeluisteren; Ruvo wijzigt alleen je vaste eigen mix");
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvala_core::testing
