/*
 * Checks what the mixer client sends and accepts while it decides whether it is talking to the
 * stage mixer. The connect tests compare the message order and change one mixer setting per case;
 * the node tests feed the reader wrong, late and foreign answers. Most run against a simulator
 * whose log shows what really went out, while the line parser and the link list are tested without
 * one.
 */
#include "osc/sim_fixture.hpp"

#include <korvala_core/osc/checks.hpp>

namespace korvala_core::osc {
namespace {

using testing::SimTest;
using testing::stage_config;
using x32sim::addresses;

// A connect asks for /info twice, once for the identity and once at the start of the scene check,
// which on its own begins at the second entry. The links follow in text order, so 11-12 comes
// before 3-4.
const std::vector<std::string> kConnectOrder{
    "/info",
    "/info",
    "/node",
    "/config/routing/routswitch",
    "/status",
    "/config/buslink/1-2",
    "/config/buslink/11-12",
    "/config/buslink/13-14",
    "/config/buslink/15-16",
    "/config/buslink/3-4",
    "/config/buslink/5-6",
    "/config/buslink/7-8",
    "/config/buslink/9-10",
};

class X32Connect : public SimTest {};

TEST_F(X32Connect, StandardStageSendsTheChecksInOrder) {
  X32 mixer = client();
  ASSERT_OK(mixer.connect(stage_config()));
  const auto log = log_of(kConnectOrder.size());
  EXPECT_EQ(addresses(log), kConnectOrder);
  // The path travels without its leading slash, although read_scene_node demands one from its
  // caller.
  EXPECT_EQ(log[2].args, std::vector<Arg>{Arg::Text("config/routing/IN")});
  // The last three raw texts supply the name, the model and the firmware. The keys are in
  // alphabetical order because the JSON object sorts them.
  EXPECT_EQ(mixer.identity().dump(),
            R"({"firmware":"4.06","host":"127.0.0.1","label":"X32 Rack · 127.0.0.1 · firmware 4.06",)"
            R"("model":"X32RACK","model_name":"X32 Rack","name":"X32RACK-0A-1B-2C",)"
            R"("raw":["V2.07","X32RACK-0A-1B-2C","X32RACK","4.06"]})");
}

// The status and the links are asked together: a link that does not answer is asked again on
// its own, and the check names it.
TEST_F(X32Connect, ASilentLinkIsAskedAgainAloneAndNamed) {
  sim->update_faults([](x32sim::Faults& f) { f.silent_addresses = {"/config/buslink/3-4"}; });
  X32 mixer = client();
  EXPECT_FAILS_WITH(mixer.check_scene(stage_config()), "Geen teruglezing van /config/buslink/3-4");
  std::vector<std::string> expected(kConnectOrder.begin() + 1, kConnectOrder.end());
  // The scene check sends 12 messages in its first round, the silent link among them, and then
  // asks that link twice more: 14 in all. The links that did answer are not asked again.
  expected.insert(expected.end(), {"/config/buslink/3-4", "/config/buslink/3-4"});
  EXPECT_EQ(addresses(log_of(expected.size())), expected);
}

// Each case changes the standard stage in one respect, so the text shows which check caught it.
// Several fail long after /info was answered well, and still no identity may remain.
TEST_F(X32Connect, EachFailedCheckGivesItsTextAndKeepsTheIdentityNull) {
  struct Case {
    const char* name;
    std::function<void(x32sim::Simulator&)> arrange;
    std::string text;
  };
  // The status text is compared with its case, so "Active" is no match. A link answer with two
  // values counts as a deviation, while one of the wrong type is an error of its own.
  const Case cases[] = {
      {"status Active", [](auto& s) { s.set("/status", {Arg::Text("Active")}); }, "X32 meldt geen actieve verbinding"},
      {"status empty", [](auto& s) { s.set("/status", {}); }, "X32 meldt geen actieve verbinding"},
      {"13-14 linked", [](auto& s) { s.set("/config/buslink/13-14", {Arg::Int(1)}); }, "Stereolink 13-14 wijkt af"},
      {"3-4 unlinked", [](auto& s) { s.set("/config/buslink/3-4", {Arg::Int(0)}); }, "Stereolink 3-4 wijkt af"},
      {"buslink two args", [](auto& s) { s.set("/config/buslink/1-2", {Arg::Int(1), Arg::Int(1)}); },
       "Stereolink 1-2 wijkt af"},
      {"buslink text", [](auto& s) { s.set("/config/buslink/1-2", {Arg::Text("1")}); },
       "Ongeldige numerieke OSC-waarde"},
      {"routswitch 1 then 0",
       [](auto& s) { s.script("/config/routing/routswitch", {{Arg::Int(1)}, {Arg::Int(0)}}); },
       "Ingangsroute veranderde tijdens controle"},
      {"routswitch 2", [](auto& s) { s.set("/config/routing/routswitch", {Arg::Int(2)}); },
       "Mixerwaarde buiten bereik"},
      {"routswitch half", [](auto& s) { s.set("/config/routing/routswitch", {Arg::Float(0.5f)}); },
       "Actieve ingangsrouting niet bevestigd"},
      {"routswitch 1 with AES50 play",
       [](auto& s) {
         // With the switch at 1 the PLAY block is the one that counts. The IN block keeps its good
         // value here, so a check that looked at IN alone would let this mixer through.
         s.set("/config/routing/routswitch", {Arg::Int(1)});
         s.set_node("/config/routing/PLAY", "A1-8 A9-16 A17-24 A25-32");
       },
       "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op het "
       "podium."},
      {"foh inputs", [](auto& s) { s.set_node("/config/routing/IN", "AN1-8 B9-16 AN17-24 AN25-32"); },
       "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op het "
       "podium."},
      {"unsupported model", [](auto& s) { s.set_identity({"XR18", "1.17", "XR18-00-11-22", ""}); },
       "Dit apparaat is geen ondersteunde X32/M32"},
      {"old firmware", [](auto& s) { s.set_identity({"X32", "1.13", "Stage", ""}); },
       "Niet-ondersteunde mixerfirmware; minimaal 1.14 vereist"},
      {"three identity texts",
       [](auto& s) { s.set("/info", {Arg::Text("V2.07"), Arg::Text("Stage"), Arg::Text("X32")}); },
       "Mixeridentiteit onvolledig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without it a setting changed by one case would still be there in the next.
    SetUp();  // a fresh simulator per case
    c.arrange(*sim);
    X32 mixer = client();
    EXPECT_FAILS_WITH(mixer.connect(stage_config()), c.text);
    EXPECT_EQ(mixer.identity(), nullptr);
  }
}

TEST_F(X32Connect, RoutingSwitchOneReadsThePlayBlockAndTheSwitchAgain) {
  sim->set("/config/routing/routswitch", {Arg::Int(1)});
  X32 mixer = client();
  ASSERT_OK(mixer.require_stage());
  const auto log = log_of(4);
  // The switch is read again at the end because it could have moved while the blocks were being
  // read; a 1 that turns into 0 is refused.
  EXPECT_EQ(addresses(log), (std::vector<std::string>{"/node", "/config/routing/routswitch", "/node",
                                                      "/config/routing/routswitch"}));
  EXPECT_EQ(log[2].args, std::vector<Arg>{Arg::Text("config/routing/PLAY")});
}

TEST_F(X32Connect, BuslinksAreQueriedInKeyOrderAsText) {
  X32 mixer = client();
  // Only the links named in the configuration are asked, here two, and the order in which they are
  // written down doesn't matter.
  ASSERT_OK(mixer.check_scene({{"buslinks", {{"13-14", false}, {"1-2", true}}}}));
  const auto log = sim->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].address, "/config/buslink/1-2");
  EXPECT_EQ(log.back().address, "/config/buslink/13-14");
}

TEST_F(X32Connect, RefusesAConfigurationWithoutBooleanBuslinks) {
  X32 mixer = client();
  EXPECT_FAILS_WITH(mixer.check_scene(nlohmann::json::object()), "Stereolinks ontbreken in de bandconfiguratie");
  // The number 1 does not pass for true, although the mixer itself reports a link as 1.
  EXPECT_FAILS_WITH(mixer.check_scene({{"buslinks", {{"1-2", 1}}}}), "Stereolink 1-2 ongeldig in de bandconfiguratie");
  // The configuration is checked before anything is sent, so the log must stay empty for the whole
  // 50 ms.
  EXPECT_FALSE(sim->wait_for_log(1, std::chrono::milliseconds(50)));
}

class SceneNode : public SimTest {};

TEST_F(SceneNode, ReadsTheLineOfAPath) {
  X32 mixer = client();
  auto line = mixer.read_scene_node("/config/routing/IN");
  ASSERT_OK(line);
  EXPECT_EQ(*line, "/config/routing/IN AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4");
}

TEST_F(SceneNode, AcceptsAnswersWithoutSlashes) {
  // The slash may be missing from the address, from the text or from both. The returned line has
  // it put back, so callers see one form.
  sim->update_faults([](x32sim::Faults& f) {
    f.node_address_without_slash = true;
    f.node_text_without_slash = true;
  });
  X32 mixer = client();
  auto line = mixer.read_scene_node("/config/routing/PLAY");
  ASSERT_OK(line);
  EXPECT_EQ(*line, "/config/routing/PLAY CARD1-8 CARD9-16 CARD17-24 CARD25-32 AUX1-4");
}

TEST_F(SceneNode, SkipsAnswersForAnotherPath) {
  sim->update_faults([](x32sim::Faults& f) { f.stale_answer_first = true; });
  X32 mixer = client();
  ASSERT_OK(mixer.read_scene_node("/config/routing/IN"));
  // The late IN line is skipped within the same attempt: two reads leave two messages in the log,
  // so no question was repeated.
  auto play = mixer.read_scene_node("/config/routing/PLAY");  // the IN line comes first again
  ASSERT_OK(play);
  EXPECT_TRUE(play->starts_with("/config/routing/PLAY "));
  EXPECT_EQ(sim->log().size(), 2u);
}

TEST_F(SceneNode, IgnoresForeignSendersAndMalformedAnswers) {
  // A front-of-house routing line from another port must never pass for the stage's own.
  sim->update_faults([](x32sim::Faults& f) {
    // The stray line is well formed and names the right path, so its sender is the one thing that
    // gives it away. The broken answers do come from the mixer and must be skipped without ending
    // the wait.
    f.other_port = x32sim::OtherPort::kBefore;
    f.stray_args = {Arg::Text("/config/routing/IN A1-8 A9-16 A17-24 A25-32\n")};
    f.garbage_before_answer = {encode("/node", {Arg::Int(3)}),
                               encode("/node", {Arg::Text("/config/routing/IN"), Arg::Text("x")}),
                               encode("/nod", {Arg::Text("/config/routing/IN AN1-8")}),
                               Bytes{'n', 'o', 'd', 'e', 0, 0, 0, 0, ',', 's', 0, 0, 0xFF, 0, 0, 0}};
  });
  X32 mixer = client();
  auto line = mixer.read_scene_node("/config/routing/IN");
  ASSERT_OK(line);
  EXPECT_EQ(*line, "/config/routing/IN AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4");
}

TEST_F(SceneNode, InvalidPathsFailWithoutSending) {
  X32 mixer = client();
  // In turn: a blank inside the path, no leading slash, 161 bytes, nothing at all, and a no-break
  // space, which is not ASCII.
  for (const std::string& path : {std::string("/config/routing IN"), std::string("config/routing/IN"),
                                  "/" + std::string(160, 'a'), std::string(""), std::string("/a\u00a0b")}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(mixer.read_scene_node(path), "Scènenode ongeldig");
  }
  const std::string longest = "/" + std::string(159, 'a');  // 160 bytes is still a path
  sim->set_node(longest, "1");
  EXPECT_OK(mixer.read_scene_node(longest));
  // The one message is from the valid path, so the refused ones sent nothing.
  EXPECT_EQ(addresses(log_of(1)), std::vector<std::string>{"/node"});
}

TEST_F(SceneNode, SilentNodeFailsAfterTwoAttempts) {
  sim->update_faults([](x32sim::Faults& faults) { faults.scene.silent_nodes.insert("/config/routing/OUT"); });
  X32 mixer = client();
  EXPECT_FAILS_WITH(mixer.read_scene_node("/config/routing/OUT"),
                    "Geen scène-teruglezing van /config/routing/OUT; onvolledige back-up wordt niet opgeslagen");
  EXPECT_EQ(addresses(log_of(2)), (std::vector<std::string>{"/node", "/node"}));
}

// Line ends are trimmed, a missing slash is added and a tab may follow the path. A longer name
// such as INX, a line break inside the text and control characters are refused, so an answer can't
// pass for another node or carry a second line.
TEST(NodeLine, AcceptsOnlyTheLineOfThePath) {
  const std::string path = "/config/routing/IN";
  EXPECT_EQ(node_line_for(path, "/config/routing/IN AN1-8\r\n"), "/config/routing/IN AN1-8");
  EXPECT_EQ(node_line_for(path, "config/routing/IN\tAN1-8\n\n"), "/config/routing/IN\tAN1-8");
  EXPECT_EQ(node_line_for(path, "/config/routing/IN"), "/config/routing/IN");
  EXPECT_EQ(node_line_for(path, "/config/routing/INX AN1-8"), std::nullopt);
  EXPECT_EQ(node_line_for(path, "/config/routing/PLAY AN1-8"), std::nullopt);
  EXPECT_EQ(node_line_for(path, "/config/routing/IN AN1-8\nAN9-16"), std::nullopt);
  EXPECT_EQ(node_line_for(path, "/config/routing/IN \u0085AN1-8"), std::nullopt);
  EXPECT_EQ(node_line_for(path, "/config/routing/IN \x7f"), std::nullopt);
  // 19 bytes of path and blank: 8,173 more make the longest accepted line of 8,192 bytes.
  EXPECT_FALSE(node_line_for(path, "/config/routing/IN " + std::string(8174, 'a')).has_value());
  EXPECT_TRUE(node_line_for(path, "/config/routing/IN " + std::string(8173, 'a')).has_value());
}

TEST(NodeLine, ConfiguredBuslinksSortByText) {
  auto links = configured_buslinks(testing::stage_config());
  ASSERT_OK(links);
  std::vector<std::string> keys;
  for (const auto& link : *links) keys.push_back(link.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"1-2", "11-12", "13-14", "15-16", "3-4", "5-6", "7-8", "9-10"}));
  // Index 0 is 1-2 and index 2 is 13-14. Text order puts 13-14 before 3-4, so an index doesn't
  // follow the bus numbers.
  EXPECT_TRUE((*links)[0].linked);
  EXPECT_FALSE((*links)[2].linked);
}

}  // namespace
}  // namespace korvala_core::osc
