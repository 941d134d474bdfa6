// The FX sends of the personal mixes: the naming rule, the panel in the state snapshot and
// "mix/fx" against the simulated mixer in a namespace of the test's own (Zeft's mix is on
// buses 11-12).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <korvala_core/fx/runtime.hpp>
#include <korvala_core/osc/message.hpp>
#include <x32sim/outputs.hpp>

#include "iem/listen_along_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using osc::Arg;

// The rule in short: equal stems before a final L or R give one shared name, a single named side
// is marked with its letter, and two different names are both shown. Where no name says more than
// the slot itself, the default "L+R" remains.
TEST(FxNames, DisplayNameOfASlot) {
  using Name = std::optional<std::string>;
  struct Case {
    // Counts from zero, so index 0 is shown as FX1.
    std::size_t index;
    Name left;
    Name right;
    const char* shown;
  };
  // Stems are compared with case, but the slot's own label without it. "Fx2 L" and "Fx2 R" share
  // the stem Fx2, which is just the label, so the default is shown; "Fx2 L" and "fX2 R" share none
  // and appear in full. "L" and "R" would leave an empty stem, so they are kept as they are.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, "FX1 L+R"},
      {1, "", "", "FX2 L+R"},
      {0, "Reverb L", "Reverb R", "FX1 \u00b7 Reverb"},
      {0, "ReverbL", "ReverbR", "FX1 \u00b7 Reverb"},
      {0, "Hall", "Hall", "FX1 \u00b7 Hall"},
      {0, "Hall", "", "FX1 \u00b7 Hall (L)"},
      {0, std::nullopt, "Hall", "FX1 \u00b7 Hall (R)"},
      {0, "Plate", "Room", "FX1 \u00b7 Plate / Room"},
      {1, "Plate", "Room", "FX2 \u00b7 Plate / Room"},
      {0, "fx1", "fx1", "FX1 L+R"},
      {1, "Fx2 L", "Fx2 R", "FX2 L+R"},
      {1, "Fx2 L", "fX2 R", "FX2 \u00b7 Fx2 L / fX2 R"},
      {0, "L", "R", "FX1 \u00b7 L / R"},
      {0, "Hall L", "Room R", "FX1 \u00b7 Hall L / Room R"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fx::display_name(c.index, c.left, c.right), c.shown) << c.left.value_or("-") << " " << c.right.value_or("-");
  }
  // Spaces on both sides are cut off, including the ideographic space U+3000.
  EXPECT_EQ(fx::return_name({Arg::Text("  Reverb L \u3000")}), "Reverb L");
  // 48 characters is the longest name accepted; one more and the reply counts as no name at all
  // instead of being cut short.
  EXPECT_EQ(fx::return_name({Arg::Text(std::string(48, 'a'))}), std::string(48, 'a'));
  EXPECT_FALSE(fx::return_name({Arg::Text(std::string(49, 'a'))}));
  // The trailing newline is not trimmed like a space: a control character makes the name invalid.
  // The next line shows the same for U+0085, which lies outside ASCII.
  EXPECT_FALSE(fx::return_name({Arg::Text("Hall\n")}));
  EXPECT_FALSE(fx::return_name({Arg::Text("Hall\u0085")}));
  // A reply counts only when it holds exactly one text argument.
  EXPECT_FALSE(fx::return_name({Arg::Int(1)}));
  EXPECT_FALSE(fx::return_name({Arg::Text("a"), Arg::Text("b")}));
}

TEST(FxPanel, DisconnectedShowsTheDefaults) {
  fx::Runtime runtime;
  runtime.sends["Zeft"] = fx::default_sends();
  // A stored level that differs from the default. The panel must still show -90 for fx1, since
  // without a connection old values say nothing about the mixer.
  runtime.sends["Zeft"][0].level_db = -3.0;
  const json panel = runtime.panel("Zeft", false);
  EXPECT_EQ(panel["available"], false);
  EXPECT_EQ(panel["names_current"], false);
  for (const char* slot : {"fx1", "fx2", "fx3"}) {
    EXPECT_EQ(panel["sends"][slot], json::parse(R"({"level_db":-90.0,"on":true,"pan":0})")) << slot;
  }
  // Compares the complete entries. The FX slots carry return_names, here still null, while the USB
  // slot carries its own "available" and "error", because its read can fail separately from the FX
  // reads.
  EXPECT_EQ(panel["channels"][0], json::parse(R"({"channel":"fx1","color":15,"display_name":"FX1 L+R","kind":"fx",
      "name":"FX1 L+R","return_names":[null,null]})"));
  EXPECT_EQ(panel["channels"][2], json::parse(R"({"available":true,"channel":"fx3","color":15,
      "display_name":"USB samples L+R","error":null,"kind":"fx","name":"USB samples"})"));
}

// Tests set the mixer's values directly on the simulator and send changes through the app, so both
// sides of a change can be compared.
class FxSends : public ListenAlongTest {
 protected:
  // Changes the simulator itself and not through the app. The level is stored as a float on the
  // mixer's own scale, so a value read back may differ slightly; that is why most dB checks allow
  // 1e-4.
  void set_db(const std::string& address, double level_db) {
    sim->set(address, {Arg::Float(static_cast<float>(osc::db_to_level(level_db)))});
  }
  // Expects the address to exist with a float as its first argument and a level that converts; it
  // dereferences without checking.
  double sim_db(const std::string& address) {
    return *osc::level_to_db(sim->get(address)->at(0).as_float());
  }
  veltra_support::Result<json> change(json body) { return call("mix/fx", std::move(body)); }
};

TEST_F(FxSends, NamesAndAStepOfFx2) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  const std::pair<const char*, const char*> names[] = {
      {"/fxrtn/01/config/name", "Reverb L"}, {"/fxrtn/02/config/name", "Reverb R"},
      {"/fxrtn/03/config/name", "Plate"}, {"/fxrtn/04/config/name", "Room"}};
  // Names and levels are set before connecting, so the app's first reads already find them.
  for (const auto& [address, name] : names) sim->set(address, {Arg::Text(name)});
  set_db("/fxrtn/03/mix/11/level", -20.0);
  set_db("/fxrtn/04/mix/11/level", -14.0);
  ASSERT_OK(connect());

  auto state = call("state");
  ASSERT_OK(state);
  const json& panel = (*state)["fx"];
  EXPECT_EQ(panel["available"], true);
  EXPECT_EQ(panel["can_control"], true);
  EXPECT_EQ(panel["names_current"], true);
  EXPECT_EQ(panel["member"], "Zeft");
  EXPECT_EQ(panel["channels"][0]["display_name"], "FX1 \u00b7 Reverb");
  EXPECT_EQ(panel["channels"][0]["return_names"], json::parse(R"(["Reverb L","Reverb R"])"));
  EXPECT_EQ(panel["channels"][1]["display_name"], "FX2 \u00b7 Plate / Room");
  EXPECT_EQ(panel["channels"][2]["display_name"], "USB samples L+R");
  // The two sides stand at -20 and -14, and the panel shows -14 as the one level of the pair.
  EXPECT_NEAR(panel["sends"]["fx2"]["level_db"].get<double>(), -14.0, 1e-4);

  // Empties the log of the connection's traffic, so that mixer_writes below reports just what this
  // change sent.
  sim->clear_log();
  // A step moves each side from its own level: -20 becomes -22 and -14 becomes -16. The 6 dB
  // between them is kept, which setting both to one level would lose.
  auto changed = change(json{{"fx", 2}, {"patch", {{"delta_db", -2}}}});
  ASSERT_OK(changed);
  EXPECT_NEAR(sim_db("/fxrtn/03/mix/11/level"), -22.0, 1e-4);
  EXPECT_NEAR(sim_db("/fxrtn/04/mix/11/level"), -16.0, 1e-4);
  EXPECT_NEAR((*changed)["fx"]["sends"]["fx2"]["level_db"].get<double>(), -16.0, 1e-4);
  // The change may touch only the two returns of FX2, and only on bus 11; a write to another
  // return or bus would alter a different send.
  for (const std::string& line : mixer_writes()) {
    EXPECT_TRUE(line.starts_with("/fxrtn/03/mix/11/") || line.starts_with("/fxrtn/04/mix/11/")) << line;
  }

  // Off leaves the levels; a level step from silence lands both sides on the same level.
  ASSERT_OK(change(json{{"fx", 2}, {"patch", {{"on", false}}}}));
  EXPECT_EQ(sim->get("/fxrtn/03/mix/11/on")->at(0).as_int(), 0);
  EXPECT_EQ(sim->get("/fxrtn/04/mix/11/on")->at(0).as_int(), 0);
  EXPECT_NEAR(sim_db("/fxrtn/04/mix/11/level"), -16.0, 1e-4);
  // An absolute level out of range is limited and not refused: -200 becomes -90, and 25 below
  // becomes 10. Both sides get the same value, unlike with a step.
  ASSERT_OK(change(json{{"fx", 1}, {"patch", {{"level_db", -200}}}}));
  EXPECT_EQ(sim_db("/fxrtn/01/mix/11/level"), -90.0);
  EXPECT_EQ(sim_db("/fxrtn/02/mix/11/level"), -90.0);
  auto top = change(json{{"fx", 1}, {"patch", {{"level_db", 25}}}});
  ASSERT_OK(top);
  EXPECT_NEAR((*top)["fx"]["sends"]["fx1"]["level_db"].get<double>(), 10.0, 1e-4);
}

// Each body breaks one rule, and its text shows which check caught it. The connection is up, so
// the refusals cannot come from the absence of a mixer.
TEST_F(FxSends, RequestsAreCheckedBeforeTheMixer) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  // The slot must be a JSON integer from 1 to 3, so 1.0 and "1" are refused as well. A patch may
  // not combine an absolute level with a step, and a value of the wrong type gets a text of its
  // own for level, step and on/off.
  const std::pair<json, const char*> refused[] = {
      {json{{"fx", 1}, {"patch", {{"on", true}}}, {"extra", 1}}, "FX-opdracht hoort niet bij de gekozen in-earmix"},
      {json{{"fx", 0}, {"patch", {{"on", true}}}}, "Kies FX1, FX2 of USB samples"},
      {json{{"fx", 1.0}, {"patch", {{"on", true}}}}, "Kies FX1, FX2 of USB samples"},
      {json{{"fx", "1"}, {"patch", {{"on", true}}}}, "Kies FX1, FX2 of USB samples"},
      {json{{"fx", -1}, {"patch", {{"on", true}}}}, "Kies FX1, FX2 of USB samples"},
      {json{{"patch", {{"on", true}}}}, "Kies FX1, FX2 of USB samples"},
      {json{{"fx", 1}}, "FX-parameter ontbreekt"},
      {json{{"fx", 1}, {"patch", nullptr}}, "FX-parameter ontbreekt"},
      {json{{"fx", 1}, {"patch", json::object()}}, "Ongeldige persoonlijke FX-parameter"},
      {json{{"fx", 1}, {"patch", {{"pan", 10}}}}, "Ongeldige persoonlijke FX-parameter"},
      {json{{"fx", 1}, {"patch", {{"level_db", -10}, {"delta_db", 1}}}}, "Ongeldige persoonlijke FX-parameter"},
      {json{{"fx", 1}, {"patch", {{"level_db", "-10"}}}}, "FX-niveau moet een eindig getal zijn"},
      {json{{"fx", 1}, {"patch", {{"delta_db", "1"}}}}, "FX-stap moet een eindig getal zijn"},
      {json{{"fx", 1}, {"patch", {{"delta_db", 3.5}}}}, "FX-stap buiten bereik"},
      {json{{"fx", 1}, {"patch", {{"on", 1}}}}, "FX aan/uit moet een boolean zijn"},
  };
  sim->clear_log();
  for (const auto& [body, text] : refused) {
    SCOPED_TRACE(body.dump());
    EXPECT_FAILS_WITH(change(body), text);
  }
  // Checked once after the whole table: not one of the refused bodies led to a write.
  EXPECT_TRUE(mixer_writes().empty());
  // 3 dB is still allowed as a step, whereas 3.5 was refused above.
  EXPECT_OK(change(json{{"fx", 1}, {"patch", {{"delta_db", 3}}}}));
  // Naming the member is optional and makes no difference when it is your own mix. Another
  // member's name, as in the next call, is refused while you are not listening to that mix.
  EXPECT_OK(change(json{{"fx", 1}, {"member", "Zeft"}, {"patch", {{"on", true}}}}));
  EXPECT_FAILS_WITH(change(json{{"fx", 1}, {"member", "Velko"}, {"patch", {{"on", true}}}}),
                    "Je kunt alleen je eigen monitormix bedienen");
}

TEST_F(FxSends, LinkedUsbPairMustAgreeAndFollow) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  set_db("/auxin/07/mix/11/level", -10.0);
  // 0.2 dB apart from aux input 7. For a linked pair this already counts as disagreement, and a
  // step from either value would be a guess.
  set_db("/auxin/08/mix/11/level", -10.2);
  ASSERT_OK(connect());
  sim->clear_log();
  EXPECT_FAILS_WITH(change(json{{"fx", 3}, {"patch", {{"delta_db", -2}}}}),
                    "Gekoppelde USB-sends wijken af; opnieuw uitlezen");
  EXPECT_TRUE(mixer_writes().empty());
  // Copies the stored value itself, with no conversion through dB, so the levels are identical and
  // the on switch set next is the one remaining difference.
  sim->set("/auxin/08/mix/11/level", *sim->get("/auxin/07/mix/11/level"));
  sim->set("/auxin/08/mix/11/on", {Arg::Int(0)});
  EXPECT_FAILS_WITH(change(json{{"fx", 3}, {"patch", {{"delta_db", -2}}}}),
                    "Gekoppelde USB-sends wijken af; opnieuw uitlezen");
  // Brings the pair into agreement again, so the step that follows is allowed.
  sim->set("/auxin/08/mix/11/on", {Arg::Int(1)});

  // Linked: only aux input 7 is written, and the right side is awaited.
  sim->clear_log();
  ASSERT_OK(change(json{{"fx", 3}, {"patch", {{"delta_db", -2}}}}));
  for (const std::string& line : mixer_writes()) EXPECT_TRUE(line.starts_with("/auxin/07/mix/11/")) << line;
  // Aux input 8 got no write of its own. It went from -10 to -12 because the simulated mixer
  // mirrors the linked pair.
  EXPECT_NEAR(sim_db("/auxin/08/mix/11/level"), -12.0, 1e-4);

  // The mixer stops mirroring aux input 8: the link is blocked and nothing is sent again.
  x32sim::hold_value(*sim, "/auxin/08/mix/11/level");
  sim->clear_log();
  // Without the mirrored value the outcome on the mixer is uncertain, so the connection is given
  // up instead of trying again. Repeating a step could apply it twice.
  EXPECT_FAILS_WITH(change(json{{"fx", 3}, {"patch", {{"delta_db", -2}}}}),
                    "Verbinding geblokkeerd: USB-samplepaar niet bevestigd; niet opnieuw verstuurd: Gekoppeld "
                    "USB-rechterkanaal niet bevestigd. Verbind opnieuw voor actuele standen.");
  // The connection is gone, and the same text stays in live_error so that the reason can still be
  // shown later.
  EXPECT_FALSE(controller->x32);
  EXPECT_EQ(controller->live_error,
            "Verbinding geblokkeerd: USB-samplepaar niet bevestigd; niet opnieuw verstuurd: Gekoppeld "
            "USB-rechterkanaal niet bevestigd. Verbind opnieuw voor actuele standen.");
  // Adding a bool counts the matching lines. One write means that the step was sent a single time,
  // even though its confirmation did not come.
  std::size_t level_writes = 0;
  for (const std::string& line : mixer_writes()) level_writes += line.starts_with("/auxin/07/mix/11/level");
  EXPECT_EQ(level_writes, 1u);
}

TEST_F(FxSends, UnlinkedUsbAndAFailedUsbRead) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  // Without the link the mixer mirrors nothing, so the app has to write both sides.
  sim->set("/config/auxlink/7-8", {Arg::Int(0)});
  set_db("/auxin/07/mix/11/level", -20.0);
  set_db("/auxin/08/mix/11/level", -14.0);
  ASSERT_OK(connect());
  // Unequal sides are no obstacle here: each moves by 2 dB, from -20 to -18 and from -14 to -12.
  ASSERT_OK(change(json{{"fx", 3}, {"patch", {{"delta_db", 2}}}}));
  EXPECT_NEAR(sim_db("/auxin/07/mix/11/level"), -18.0, 1e-4);
  EXPECT_NEAR(sim_db("/auxin/08/mix/11/level"), -12.0, 1e-4);

  // A USB read that fails is shown in slot 3 and refuses a USB change; FX changes go on.
  sim->update_faults([](x32sim::Faults& faults) { faults.silent_addresses.insert("/auxin/07/mix/11/level"); });
  clock->advance(std::chrono::seconds(3));  // the state's FX read falls due again
  auto state = call("state");
  ASSERT_OK(state);
  // The panel as a whole stays available; the failure is confined to the USB slot and its error
  // text.
  EXPECT_EQ((*state)["fx"]["available"], true);
  EXPECT_EQ((*state)["fx"]["channels"][2]["available"], false);
  EXPECT_EQ((*state)["fx"]["channels"][2]["error"], "Geen teruglezing van /auxin/07/mix/11/level");
  // The default is shown and not the level of -18 set before, which could no longer be confirmed.
  EXPECT_EQ((*state)["fx"]["sends"]["fx3"]["level_db"], -90.0);
  EXPECT_FAILS_WITH(change(json{{"fx", 3}, {"patch", {{"on", false}}}}),
                    "USB-samplesniveau niet gelezen: Geen teruglezing van /auxin/07/mix/11/level");
  // A failed USB read must not block the FX slots, because they use other addresses on the mixer.
  EXPECT_OK(change(json{{"fx", 1}, {"patch", {{"on", false}}}}));
}

// Two waits run side by side, one second for send levels and one minute for names that could not
// be read. The test moves its clock past them one at a time and counts the queries.
TEST_F(FxSends, NamesAreRetriedAfterAMinuteAndReadsAreCachedForASecond) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  // One character over the limit of 48, so this name is refused and the set of names is not
  // current.
  sim->set("/fxrtn/03/config/name", {Arg::Text(std::string(49, 'x'))});
  ASSERT_OK(connect());
  auto state = call("state");
  ASSERT_OK(state);
  EXPECT_EQ((*state)["fx"]["names_current"], false);
  // Both sides are null although only the left name was invalid, so a pair is taken over as a
  // whole or not at all.
  EXPECT_EQ((*state)["fx"]["channels"][1]["return_names"], json::parse("[null,null]"));

  // An entry without arguments is a query and one with arguments is a write. This counts queries
  // for the names of the FX returns.
  auto name_queries = [&] {
    std::size_t n = 0;
    for (const auto& entry : sim->log()) n += entry.args.empty() && entry.address.ends_with("/config/name") &&
                                              entry.address.starts_with("/fxrtn/");
    return n;
  };
  // One address represents a whole read of the sends, so the count equals the number of reads.
  auto send_queries = [&] {
    std::size_t n = 0;
    for (const auto& entry : sim->log()) n += entry.args.empty() && entry.address == "/fxrtn/01/mix/11/level";
    return n;
  };
  // The name is now valid, but the app learns of it only when it asks again. Clearing the log next
  // makes the counts start from zero.
  sim->set("/fxrtn/03/config/name", {Arg::Text("Plate")});
  sim->clear_log();
  ASSERT_OK(call("state"));
  EXPECT_EQ(send_queries(), 0u);  // read less than a second ago
  // At 58 seconds the cached levels have expired but the wait for the names has not, so exactly
  // one read of the sends and no name query is expected.
  clock->advance(std::chrono::seconds(58));
  ASSERT_OK(call("state"));
  EXPECT_EQ(name_queries(), 0u);
  EXPECT_EQ(send_queries(), 1u);
  // Completes the minute. All four names are then asked again, including those that were valid the
  // first time.
  clock->advance(std::chrono::seconds(2));
  state = call("state");
  ASSERT_OK(state);
  EXPECT_EQ(name_queries(), 4u);
  EXPECT_EQ((*state)["fx"]["names_current"], true);
  // The right return has no name, which now reads as an empty text and not null. The display name
  // therefore marks Plate with (L).
  EXPECT_EQ((*state)["fx"]["channels"][1]["return_names"], json::parse(R"(["Plate",""])"));
  EXPECT_EQ((*state)["fx"]["channels"][1]["display_name"], "FX2 \u00b7 Plate (L)");
}

TEST_F(FxSends, FxOfTheHeardMixWhileListeningAlong) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  // Velko's mix is on bus 5, while Zeft's own is on bus 11. The levels on bus 5 show which of the
  // two a change reaches.
  set_db("/fxrtn/01/mix/05/level", -30.0);
  set_db("/fxrtn/02/mix/05/level", -30.0);
  ASSERT_OK(connect());
  ASSERT_OK(listen_to("Velko"));
  // No member is given, so the change goes to the mix being heard: Velko's send rises from -30 to
  // -27.
  auto changed = change(json{{"fx", 1}, {"patch", {{"delta_db", 3}}}});
  ASSERT_OK(changed);
  EXPECT_EQ((*changed)["fx"]["member"], "Velko");
  EXPECT_NEAR(sim_db("/fxrtn/01/mix/05/level"), -27.0, 1e-4);
  // The arguments are who operates and whose mix is operated. While Zeft listens along, Velko's
  // mix is allowed and Zeft's own is not, so a change cannot land on a mix that is not being
  // heard.
  EXPECT_TRUE(controller->fx_target_allowed("Zeft", "Velko"));
  EXPECT_FALSE(controller->fx_target_allowed("Zeft", "Zeft"));
  EXPECT_FALSE(controller->fx_target_allowed("Velko", "Velko"));
  EXPECT_FALSE(controller->fx_target_allowed("Vrosk", "Vrosk"));
  // Once the routing no longer carries the heard mix, its FX are out of reach.
  sim->set("/outputs/aux/03/src", {Arg::Int(30)});
  // The routing is read again before the change, so a patch altered on the mixer itself is noticed
  // at this point and the step is refused.
  EXPECT_FAILS_WITH(change(json{{"fx", 1}, {"patch", {{"delta_db", 1}}}}),
                    "Herstel eerst je IEM-mix; alleen de bevestigde meeluistermix is bedienbaar");
  EXPECT_FALSE(controller->fx_target_allowed("Zeft", "Velko"));
  // The same request now gets a different text. The earlier refusal ended the confirmed listening,
  // so this one fails on the permission alone.
  EXPECT_FAILS_WITH(change(json{{"fx", 1}, {"patch", {{"delta_db", 1}}}}),
                    "FX-bediening vraagt je eigen mix of een bevestigde IEM-meeluistermix");
}

}  // namespace
}  // namespace korvala_core::testing
