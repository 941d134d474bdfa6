// The assistant's read-only mixer view through "inspect/read": the request reader and the
// section plans, live readings with their time and byte budgets, and the confirmed readings
// offered while the mixer is away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <korvala_core/ruvo_read/read.hpp>
#include <x32sim/dispatcher.hpp>

#include "ruvo_actions/ruvo_fixture.hpp"

namespace korvala_core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using RuvoRead = RuvoTest;

// Keeps the order of the answer, so that comparing with an expected list checks the sequence of
// the nodes as well as their presence.
std::vector<std::string> node_paths(const json& entries) {
  std::vector<std::string> out;
  for (const json& entry : entries) out.push_back(entry["node"].get<std::string>());
  return out;
}

// The expected reading plan for channel 5 as heard by the owner of bus 5: 20 nodes below /ch/05,
// then two for each of four buses, 28 in all. The order matters, because the tests compare whole
// lists and the time budget test cuts this one after its twentieth entry.
std::vector<std::string> channel_5_of_bus_5() {
  std::vector<std::string> out;
  for (const char* part : {"config", "delay", "preamp", "gate", "gate/filter", "dyn", "dyn/filter", "insert", "eq",
                           "eq/1", "eq/2", "eq/3", "eq/4", "mix", "grp", "mix/05", "mix/13", "mix/14", "mix/15",
                           "mix/16"}) {
    out.push_back(std::string("/ch/05/") + part);
  }
  // These eight come last, so they are the first to go missing when a reading runs out of time.
  for (const char* bus : {"13", "14", "15", "16"}) {
    out.push_back(std::string("/bus/") + bus + "/config");
    out.push_back(std::string("/bus/") + bus + "/mix");
  }
  return out;
}

// Checks a complete live answer field by field. The expected list is compared twice, with the
// nodes in the answer and with the questions the simulator received, so a node that is asked twice
// or reported without being asked fails the test.
TEST_F(RuvoRead, AChannelOfTheOwnMixIsReadLiveNodeByNode) {
  const std::string token = pair_member("Velko");
  ASSERT_OK(connect("Velko"));
  // Connecting may put questions of its own in the log; clearing it here leaves only those of the
  // reading for node_questions().
  sim->clear_log();
  const std::int64_t before_ms = clock->unix_ms();
  auto answer = read(token, {{"section", "channel"}, {"channel", 5}});
  ASSERT_OK(answer);
  const std::int64_t after_ms = clock->unix_ms();
  EXPECT_EQ(node_paths((*answer)["nodes"]), channel_5_of_bus_5());
  EXPECT_EQ(node_questions(), channel_5_of_bus_5());
  for (const json& entry : (*answer)["nodes"]) {
    const std::string text = entry["scene_text"];
    // The trailing space matters: without it a line for /ch/05/eq/1 would also pass as the line of
    // /ch/05/eq.
    EXPECT_TRUE(text.starts_with(entry["node"].get<std::string>() + " ")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Both bounds come from the manual clock, which the reading itself moves forward, so each
    // stamp has to fall within this one call.
    EXPECT_GE(entry["read_at_ms"].get<std::int64_t>(), before_ms);
    EXPECT_LE(entry["read_at_ms"].get<std::int64_t>(), after_ms);
  }
  EXPECT_EQ((*answer)["missing"], json::array());
  EXPECT_EQ((*answer)["partial"], false);
  EXPECT_EQ((*answer)["source"], "live_x32");
  EXPECT_EQ((*answer)["connected"], true);
  EXPECT_EQ((*answer)["current"], true);
  EXPECT_EQ((*answer)["age_ms"], 0);
  EXPECT_EQ((*answer)["member"], "Velko");
  EXPECT_EQ((*answer)["section"], "channel");
  EXPECT_EQ((*answer)["channel"], 5);
  EXPECT_EQ((*answer)["own_bus"], 5);
  EXPECT_EQ((*answer)["own_right_bus"], 6);
  // 28 nodes at 5 ms each make 140 ms, so the pause after the last node counts too.
  EXPECT_EQ((*answer)["duration_ms"], 28 * 5);  // the pauses between nodes, on the manual clock
  EXPECT_EQ((*answer)["listening"],
            (json{{"active", false}, {"target", nullptr}, {"uncertain", false}, {"own_mix_is_not_the_heard_mix", false}}));
  // Pins the length of the explanatory text in bytes; any change to its wording that alters the
  // length needs a new number here.
  EXPECT_EQ((*answer)["format"].get<std::string>().size(), 494u);
  // The app's own copy goes with the mix section; a channel reading must not carry it.
  EXPECT_FALSE(answer->contains("app_mix"));
  EXPECT_EQ(parameter_writes(), std::vector<std::string>{});
}

// The mix section puts two things side by side: nodes read live from the mixer and the app's
// stored mix. The stored part must say that it is not current and how old it is, even though the
// live part was read a moment ago.
TEST_F(RuvoRead, TheMixSectionCarriesTheAppsOwnCopy) {
  const std::string token = pair_member("Velko");
  ASSERT_OK(connect("Velko"));
  ASSERT_OK(c().sync_read("Velko", false));
  // Gives the app's copy an age before the reading starts, so that the two parts of the sum below
  // can be told apart.
  clock->advance(2500ms);
  auto answer = read(token, {{"section", "mix"}, {"channel", 0}});
  ASSERT_OK(answer);
  // Two nodes for each of 32 channels, its config and its send to the member's own bus:
  // /ch/01/config, /ch/01/mix/05, then the same pair for the next channel.
  EXPECT_EQ((*answer)["nodes"].size(), 64u);
  EXPECT_EQ((*answer)["nodes"][0]["node"], "/ch/01/config");
  EXPECT_EQ((*answer)["nodes"][1]["node"], "/ch/01/mix/05");
  const json& app_mix = (*answer)["app_mix"];
  EXPECT_EQ(app_mix["source"], "app_cache");
  EXPECT_EQ(app_mix["current"], false);
  // 2,500 ms of waiting plus 64 pauses of 5 ms gives 2,820 ms. An age taken at the start of the
  // reading would be 320 ms too low.
  EXPECT_EQ(app_mix["age_ms"], 2500 + 64 * 5);  // since the live read, at the end of the reading
  EXPECT_EQ(app_mix["mix"]["bus"], 5);
  EXPECT_EQ(app_mix["mix"]["sends"].size(), 16u);
  EXPECT_EQ(app_mix["profile_slots_present"], (json{{"A", false}, {"B", false}}));
}

// No mixer is connected in this test, so the refusals have to come from checking the request
// itself, before any reading or cached answer is looked for.
TEST_F(RuvoRead, RequestsAndSectionsOutsideTheTableAreRefused) {
  const std::string token = pair_member("Velko");
  const char* invalid = "Ongeldige leesvraag; alleen section en channel zijn toegestaan";
  struct Case {
    json body;
    const char* error;
  };
  // Two layers refuse here. Channel 300, -1 and 1.0 fail as a malformed request, whatever the
  // section; channel 33 is well formed and only then fails the range of its section. Overviews
  // other than a single channel insist on channel 0, and routing has a refusal of its own for a
  // member.
  for (const Case& c : std::vector<Case>{
           {{{"section", "mix"}, {"channel", 0}, {"extra", 1}}, invalid},
           {{{"section", "mix"}, {"channel", 300}}, invalid},
           {{{"section", "mix"}, {"channel", -1}}, invalid},
           {{{"section", "mix"}, {"channel", 1.0}}, invalid},
           {{{"section", 5}, {"channel", 0}}, invalid},
           {{{"section", "mix"}}, invalid},
           {{{"section", "channel"}, {"channel", 0}}, "Kies kanaal 1 t/m 32"},
           {{{"section", "channel"}, {"channel", 33}}, "Kies kanaal 1 t/m 32"},
           {{{"section", "mix"}, {"channel", 3}}, "Kanaal moet 0 zijn voor dit overzicht"},
           {{{"section", "bus"}, {"channel", 5}}, "Kanaal moet 0 zijn voor dit overzicht"},
           {{{"section", "bus"}, {"channel", 0}}, "Onbekend leesoverzicht"},
           {{{"section", "routing"}, {"channel", 0}},
            "Globale uitgangsrouting is alleen beschikbaar in de native Beheer-weergave"},
       }) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_FAILS_WITH(read(token, c.body), c.error);
  }
  // The array form is a request too where the body may be one (the member tools' input).
  EXPECT_FAILS_WITH(c().ruvo_read("Velko", false, json::array({"mix"})), invalid);
  // The array is positional, section first and channel second: one element, three elements or the
  // two swapped are refused just like a bad object.
  EXPECT_FAILS_WITH(c().ruvo_read("Velko", false, json::array({"mix", 0, 1})), invalid);
  EXPECT_FAILS_WITH(c().ruvo_read("Velko", false, json::array({0, "mix"})), invalid);
  // An accepted request without a mixer is a successful call whose source says "unavailable", not
  // an error.
  auto array = c().ruvo_read("Velko", false, json::array({"mix", 0}));
  ASSERT_OK(array);
  EXPECT_EQ((*array)["source"], "unavailable");
}

// The same request that a member is refused succeeds with an admin pairing and returns 77 nodes.
TEST_F(RuvoRead, TheRoutingSectionIsForTheBeheerView) {
  const std::string token = pair_admin("Velko");
  ASSERT_OK(connect("admin"));
  auto answer = read(token, {{"section", "routing"}, {"channel", 0}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["nodes"].size(), 77u);
  EXPECT_EQ((*answer)["missing"], json::array());
  // Checks the prefixes and not an exact list: what counts is that this section stays within
  // routing and the three groups of outputs.
  for (const std::string& path : node_paths((*answer)["nodes"])) {
    EXPECT_TRUE(path.starts_with("/config/routing") || path.starts_with("/outputs/main/") ||
                path.starts_with("/outputs/aux/") || path.starts_with("/outputs/p16/"))
        << path;
  }
}

// The time budget is checked before a question goes out, not during an answer. Node 19, counting
// from 0, starts at 5,795 ms and may finish at 6,100 ms; node 20 would start after the six seconds
// and is never asked.
TEST_F(RuvoRead, ReadingStopsAskingAfterSixSecondsOfSlowAnswers) {
  const std::string token = pair_member("Velko");
  ASSERT_OK(connect("Velko"));
  // Each answer takes the mixer 300 ms, on the shared manual clock.
  sim->add_handler("/node", [clock = clock](x32sim::Context& context, const osc::Message& message) {
    clock->advance(300ms);
    x32sim::answer_node(context, message);
  });
  sim->clear_log();
  auto answer = read(token, {{"section", "channel"}, {"channel", 5}});
  ASSERT_OK(answer);
  // Node k is asked at k x 305 ms: the 21st would start at 6.1 s.
  const auto all = channel_5_of_bus_5();
  // The first 20 entries are exactly the /ch/05 nodes, so the eight left over are the bus nodes.
  const std::vector<std::string> asked(all.begin(), all.begin() + 20);
  EXPECT_EQ(node_paths((*answer)["nodes"]), asked);
  EXPECT_EQ(node_questions(), asked);
  ASSERT_EQ((*answer)["missing"].size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    // Nodes that were not asked are still listed, in plan order, with a text that differs from the
    // one for a node that stayed silent.
    EXPECT_EQ((*answer)["missing"][i], (json{{"node", all[20 + i]}, {"error", "Leeslimiet bereikt; niet opgevraagd"}}));
  }
  EXPECT_EQ((*answer)["partial"], true);
  EXPECT_EQ((*answer)["connected"], true);
  EXPECT_EQ((*answer)["duration_ms"], 20 * 305);
}

// Each reply here looks plausible but breaks one rule for a node's line. The bad line must end up
// under missing with its own error, and must not stop the nodes after it from being read.
TEST_F(RuvoRead, RepliesThatAreNotTheNodesLineAreMissing) {
  const std::string token = pair_member("Velko");
  ASSERT_OK(connect("Velko"));
  struct Case {
    const char* node;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"ch/05/gate", "/ch/05/dyn ON COMP 0.0\n"},                 // another node's line
      {"ch/05/dyn", "/ch/05/dyn ON\nCOMP\n"},                     // a line feed inside
      {"ch/05/insert", "/ch/05/insert " + std::string(2040, 'x')},  // 2,054 bytes
      {"ch/05/eq", "/ch/05/eq \xc2\x85"},                         // a C1 control character
      {"ch/05/eq/2", "/ch/05/eq/2x PEQ"},                         // first word longer than the path
  };
  // The question names the node without its leading slash, while the reply and the answer have it;
  // that is why the paths in cases start with "ch". Everything not listed there gets the
  // simulator's normal answer.
  sim->add_handler("/node", [&cases](x32sim::Context& context, const osc::Message& message) {
    for (const Case& c : cases) {
      if (message.args.size() == 1 && message.args[0].text() == c.node) {
        context.answer({"/node", {osc::Arg::Text(c.reply)}});
        return;
      }
    }
    x32sim::answer_node(context, message);
  });
  auto answer = read(token, {{"section", "channel"}, {"channel", 5}});
  ASSERT_OK(answer);
  std::vector<std::string> invalid;
  for (const json& entry : (*answer)["missing"]) {
    EXPECT_EQ(entry["error"], "Ongeldig antwoord") << entry.dump();
    invalid.push_back(entry["node"]);
  }
  EXPECT_EQ(invalid,
            (std::vector<std::string>{"/ch/05/gate", "/ch/05/dyn", "/ch/05/insert", "/ch/05/eq", "/ch/05/eq/2"}));
  // 28 planned nodes less the five refused ones.
  EXPECT_EQ((*answer)["nodes"].size(), 23u);
  EXPECT_EQ((*answer)["partial"], true);
}

// A silent node is left out of nodes and named under missing, so the entries after it move up:
// preamp, third in the plan, is found at index 1.
TEST_F(RuvoRead, ASilentNodeIsMissingAndTheNextIsStillRead) {
  const std::string token = pair_member("Velko");
  ASSERT_OK(connect("Velko"));
  sim->update_faults([](x32sim::Faults& faults) { faults.scene.silent_nodes = {"/ch/05/delay"}; });
  auto answer = read(token, {{"section", "channel"}, {"channel", 5}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["missing"],
            json::array({{{"node", "/ch/05/delay"}, {"error", "Geen bevestigd antwoord van de mixer"}}}));
  EXPECT_EQ((*answer)["nodes"][1]["node"], "/ch/05/preamp");
}

// Follows one question through three states: nothing read yet, read live, and mixer gone. A cached
// reading belongs to its own section and channel, so channel 6 gets nothing from the reading of
// channel 5.
TEST_F(RuvoRead, WithoutTheMixerTheLastConfirmedReadingIsOffered) {
  const std::string token = pair_member("Velko");
  const json channel_5{{"section", "channel"}, {"channel", 5}};
  // Never read: the unavailable answer.
  auto never = read(token, channel_5);
  ASSERT_OK(never);
  EXPECT_EQ(*never, (json{{"source", "unavailable"},
                          {"connected", false},
                          {"current", false},
                          {"member", "Velko"},
                          {"section", "channel"},
                          {"nodes", json::array()},
                          {"partial", true},
                          {"error", "Geen aangesloten mixer en geen eerder bevestigde lezing. App-sjabloon is geen "
                                    "actuele X32-stand."}}));

  ASSERT_OK(connect("Velko"));
  auto live = read(token, channel_5);
  ASSERT_OK(live);
  c().disconnect_mixer();
  clock->advance(1500ms);
  auto cached = read(token, channel_5);
  ASSERT_OK(cached);
  // Starting from the live answer proves that the rest is handed back unchanged, including the
  // read_at_ms of each node and the original duration_ms. Only the source, the two state flags and
  // the age may differ.
  json expected = *live;
  expected["source"] = "cached_x32";
  expected["connected"] = false;
  expected["current"] = false;
  expected["age_ms"] = 1500;
  EXPECT_EQ(*cached, expected);
  // Another channel was never read.
  auto other = read(token, {{"section", "channel"}, {"channel", 6}});
  ASSERT_OK(other);
  EXPECT_EQ((*other)["source"], "unavailable");
}

// A reading in which every node stays silent must not push out a good one made earlier for the
// same question.
TEST_F(RuvoRead, AReadingWithoutAnyAnswerIsNotKept) {
  const std::string token = pair_member("Velko");
  const json channel_5{{"section", "channel"}, {"channel", 5}};
  ASSERT_OK(connect("Velko"));
  ASSERT_OK(read(token, channel_5));
  // The simulator takes its silent nodes as a set with the full paths, slash included.
  std::set<std::string> all;
  for (const std::string& path : channel_5_of_bus_5()) all.insert(path);
  sim->update_faults([&all](x32sim::Faults& faults) { faults.scene.silent_nodes = all; });
  auto empty = read(token, channel_5);
  ASSERT_OK(empty);
  // With no answer at all the reading itself reports the mixer as not connected, although nobody
  // has disconnected it yet.
  EXPECT_EQ((*empty)["connected"], false);
  EXPECT_EQ((*empty)["missing"].size(), 28u);
  c().disconnect_mixer();
  auto cached = read(token, channel_5);
  ASSERT_OK(cached);
  EXPECT_EQ((*cached)["source"], "cached_x32");
  EXPECT_EQ((*cached)["nodes"].size(), 28u);  // the earlier reading, not the empty one
}

// The cache has a fixed size and does not drop its oldest entry: when it is full, the next new
// reading clears it and is then the only one kept.
TEST_F(RuvoRead, TheCacheKeepsSixteenReadingsOfOneMixer) {
  const std::string token = pair_member("Velko");
  ASSERT_OK(connect("Velko"));
  // Seventeen different channels make seventeen separate entries, one more than fit.
  for (int channel = 1; channel <= 17; ++channel) ASSERT_OK(read(token, {{"section", "channel"}, {"channel", channel}}));
  c().disconnect_mixer();
  // The 17th reading found 16 kept and started afresh.
  for (int channel = 1; channel <= 16; ++channel) {
    auto answer = read(token, {{"section", "channel"}, {"channel", channel}});
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["source"], "unavailable") << channel;
  }
  auto last = read(token, {{"section", "channel"}, {"channel", 17}});
  ASSERT_OK(last);
  EXPECT_EQ((*last)["source"], "cached_x32");

  // A reading at another mixer address empties the cache.
  x32sim::Options options;
  options.clock = clock;
  auto other = x32sim::Simulator::start(options);
  ASSERT_TRUE(other.ok());
  ASSERT_OK(c().connect_target("Velko", "127.0.0.1", osc::Ipv4::loopback(), (*other)->port(), false));
  ASSERT_OK(read(token, {{"section", "channel"}, {"channel", 2}}));
  // Without this the next question would be answered live and would say nothing about the cache.
  c().disconnect_mixer();
  auto forgotten = read(token, {{"section", "channel"}, {"channel", 17}});
  ASSERT_OK(forgotten);
  EXPECT_EQ((*forgotten)["source"], "unavailable");
}

// Tests the plan alone, without a controller or simulator: which nodes are asked for a section,
// own bus and admin flag.
TEST(RuvoReadPlan, TheOwnBusIsReadOnceWhenItIsAnFxBus) {
  auto thirteen = ruvo_read::plan({"channel", 7}, 13, false);
  ASSERT_OK(thirteen);
  // Bus 13 is the member's own bus and also one of the four that are always read, so mix/13 would
  // come up twice; dropping the repeat leaves 27. Bus 1 is not among them and keeps the full 28.
  EXPECT_EQ(thirteen->size(), 27u);
  EXPECT_EQ(std::count(thirteen->begin(), thirteen->end(), "/ch/07/mix/13"), 1);
  auto one = ruvo_read::plan({"channel", 7}, 1, false);
  ASSERT_OK(one);
  EXPECT_EQ(one->size(), 28u);
  // FX slots 5 to 8 have no source node in a scene: 56 planned, 52 read.
  auto fx = ruvo_read::plan({"fx", 0}, 5, false);
  ASSERT_OK(fx);
  EXPECT_EQ(fx->size(), 52u);
  EXPECT_EQ(std::count(fx->begin(), fx->end(), "/fx/5/source"), 0);
  EXPECT_EQ(std::count(fx->begin(), fx->end(), "/fxrtn/08/mix/05"), 1);
  EXPECT_EQ(ruvo_read::plan({"channels", 0}, 5, false)->size(), 32u);
  // An own bus has to lie in 1 to 16. Just outside at either end the plan is refused, for an admin
  // as well.
  EXPECT_FAILS_WITH(ruvo_read::plan({"mix", 0}, 0, false), "Persoonlijke mix ontbreekt");
  EXPECT_FAILS_WITH(ruvo_read::plan({"mix", 0}, 17, true), "Persoonlijke mix ontbreekt");
}

}  // namespace
}  // namespace korvala_core::testing
