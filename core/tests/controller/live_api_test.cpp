/*
 * Sends requests through the named API calls and checks the answers against the simulated mixer,
 * the Controller's state and mixes.json. Each case connects first, since changes and undo are
 * refused without a mixer. The later cases break things on purpose with a frozen bus, a save that
 * fails and lost writes, and check that a change is either confirmed on both sides or leaves the
 * link blocked with a reason.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>

#include "controller/namespace_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using LiveApi = NamespaceTest;

// The answer to a change or undo once the link has been dropped.
constexpr const char* kNoMixer =
    "Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.";

json pan_patch(double pan, unsigned channel = 17) { return json{{"channel", channel}, {"patch", {{"pan", pan}}}}; }

// Reads the raw position from 0 to 1 straight from the simulator, bypassing the Controller. Pan is
// position * 200 - 100, so 0.52 means 4.
double send_position(x32sim::Simulator& sim, const std::string& address) {
  return *sim.get(address)->at(0).number();
}

// The confirmation must be the boolean true, not the text. The address must be a plain IPv4
// literal from a local network: public and loopback addresses get one text, while a leading zero,
// a host name or a leading space gets another.
TEST_F(LiveApi, ConnectChecksTheAddressAndReadsEveryMixAsBeheer) {
  KORVALA_IN_NAMESPACE();
  EXPECT_FAILS_WITH(call("live/connect", json{{"host", kMixerHost}}), "Bevestig eerst de juiste scène");
  EXPECT_FAILS_WITH(call("live/connect", json{{"confirm", "true"}, {"host", kMixerHost}}),
                    "Bevestig eerst de juiste scène");
  const std::pair<json, const char*> refused[] = {
      {"8.8.8.8", "Gebruik het lokale IP-adres van de mixer"},
      {"127.0.0.1", "Gebruik het lokale IP-adres van de mixer"},
      {"010.0.0.1", "Gebruik een lokaal IPv4-adres"},
      {"mixer.local", "Gebruik een lokaal IPv4-adres"},
      {" 192.168.1.20", "Gebruik een lokaal IPv4-adres"},
      {17, "IP-adres moet tekst zijn"},
  };
  for (const auto& [host, text] : refused) {
    EXPECT_FAILS_WITH(call("live/connect", json{{"confirm", true}, {"host", host}}), text);
  }
  // Nothing may have reached the mixer up to here; the refusals happen before any traffic.
  EXPECT_TRUE(sim->log().empty());

  auto answer = connect();
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["connected"], true);
  EXPECT_TRUE((*answer)["info"].is_object());
  std::vector<std::string> buses;
  std::size_t labels = 0;
  for (const auto& entry : sim->log()) {
    const auto& a = entry.address;
    // The prefix is 11 characters long, so the two after it are the bus number. Only the left bus
    // of each pair is expected, one for each mix.
    if (a.rfind("/ch/17/mix/", 0) == 0 && a.ends_with("/level")) buses.push_back(a.substr(11, 2));
    if (a.ends_with("/config/name") || a.ends_with("/config/color")) ++labels;
  }
  EXPECT_EQ(buses, (std::vector<std::string>{"01", "03", "05", "09", "11"}));
  EXPECT_EQ(labels, 52u);
  EXPECT_EQ(controller->mixer_host, kMixerHost);
  EXPECT_EQ(controller->x32->mixer().port, 10023);
}

TEST_F(LiveApi, SendStoresTheReadBackAndUndoPutsItBack) {
  KORVALA_IN_NAMESPACE();
  sim->set("/ch/17/mix/05/level", {osc::Arg::Float(0.625f)});
  ASSERT_OK(connect());
  const double pan_before = send_position(*sim, "/ch/17/mix/05/pan");
  sim->clear_log();

  auto changed = call("mix/send", pan_patch(3), "Velko");
  ASSERT_OK(changed);
  EXPECT_EQ((*changed)["verified"], true);
  EXPECT_EQ((*changed)["simulated"], false);
  EXPECT_EQ((*changed)["mix"]["sends"]["17"]["pan"], 4.0);
  std::vector<std::string> written;
  for (const auto& entry : sim->log()) {
    // Queries carry no arguments, so an entry with arguments on a channel address is a write.
    if (entry.args.empty() || entry.address.rfind("/ch/", 0) != 0) continue;
    written.push_back(entry.address + " " + entry.args[0].text());
  }
  EXPECT_EQ(written, (std::vector<std::string>{"/ch/17/mix/05/level 0.625", "/ch/17/mix/05/pan 0.52",
                                               "/ch/17/mix/05/on 1"}));
  const json stored = file_json()["mixes"]["Velko"];
  EXPECT_EQ(stored["sends"]["17"]["pan"], 4.0);
  // The stored mix must equal the whole mix in the answer, not just the changed pan.
  EXPECT_EQ(stored, (*changed)["mix"]);

  EXPECT_EQ((*call("mix/send", pan_patch(-1), "Velko"))["mix"]["sends"]["17"]["pan"], -2.0);
  EXPECT_EQ((*call("mix/send", pan_patch(250), "Velko"))["mix"]["sends"]["17"]["pan"], 100.0);

  // Three changes were made, to 4, -2 and 100, so three undo calls walk back one at a time and a
  // fourth finds nothing.
  EXPECT_EQ(*call("mix/undo", json::object(), "Velko"), (json{{"restored", {"Velko"}}}));
  EXPECT_EQ(*call("mix/undo", json::object(), "Velko"), (json{{"restored", {"Velko"}}}));
  EXPECT_EQ(*call("mix/undo", json::object(), "Velko"), (json{{"restored", {"Velko"}}}));
  // The tolerances allow for rounding to even pans: half a step of 0.01 is 0.005 in position, or 1
  // in pan, plus a small margin.
  EXPECT_NEAR(send_position(*sim, "/ch/17/mix/05/pan"), pan_before, 0.006);
  EXPECT_NEAR(file_json()["mixes"]["Velko"]["sends"]["17"]["pan"].get<double>(), pan_before * 200 - 100, 1.01);
  EXPECT_FAILS_WITH(call("mix/undo", json::object(), "Velko"), "Geen persoonlijke wijziging om terug te zetten");
}

TEST_F(LiveApi, ValuesOutsideTheRulesAreRefused) {
  KORVALA_IN_NAMESPACE();
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", {{"delta_db", 3.01}}}}, "Velko"),
                    "Niveaustap buiten bereik");
  // A float, one below the range and one above it all get the same text.
  for (const json& channel : {json(17.0), json(16), json(33)}) {
    EXPECT_FAILS_WITH(call("mix/send", json{{"channel", channel}, {"patch", {{"pan", 2}}}}, "Velko"),
                      "Alleen kanalen 17–32 zijn beschikbaar");
  }
  for (const json& patch : {json{{"level_db", 0}, {"delta_db", 1}}, json::object(), json{{"gain", 1}}}) {
    EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", patch}}, "Velko"), "Mixparameter ongeldig");
  }
  EXPECT_FAILS_WITH(call("mix/master", json::object(), "Velko"), "Mastervolume moet een eindig getal zijn");
  auto low = call("mix/master", json{{"db", -120}, {"target_member", "Velko"}});
  ASSERT_OK(low);
  EXPECT_EQ((*low)["mix"]["master_db"], -90.0);
  EXPECT_EQ(file_json()["mixes"]["Velko"]["master_db"], -90.0);
}

TEST_F(LiveApi, UndoKeepsThirtyChangesAndANewConnectionEmptiesIt) {
  KORVALA_IN_NAMESPACE();
  ASSERT_OK(connect());
  // Pans and channels repeat after 16 calls, so i = 16 sends what i = 0 already set. Such repeats
  // still take an undo entry, otherwise the 30 undo calls that follow would run out early.
  for (int i = 0; i < 31; ++i) ASSERT_OK(call("mix/send", pan_patch(i % 2 ? 10 : -10, 17 + i % 16), "Velko"));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(call("mix/undo", json::object(), "Velko").ok()) << i;
  EXPECT_FAILS_WITH(call("mix/undo", json::object(), "Velko"), "Geen persoonlijke wijziging om terug te zetten");

  ASSERT_OK(call("mix/send", pan_patch(40), "Velko"));
  // Old entries describe the mixer as it was under the previous connection, so connecting again
  // discards them.
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(call("mix/undo", json::object(), "Velko"), "Geen persoonlijke wijziging om terug te zetten");
}

TEST_F(LiveApi, FrozenRightBusBlocksTheLink) {
  KORVALA_IN_NAMESPACE();
  ASSERT_OK(connect());
  const json file_before = file_json();
  // The fault starts after connecting, because the connection has to read a matching pair first.
  sim->with_state([](x32sim::SimState& s) { s.links.faults.right_bus_frozen = true; });
  EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", {{"level_db", -20}}}}, "Velko"),
                    "Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: "
                    "Gekoppelde kanaalsends wijken af");
  // The state snapshot is not built yet: the link as the Controller holds it.
  EXPECT_FALSE(controller->mixer_connected());
  EXPECT_EQ(controller->live_error,
            "Verbinding geblokkeerd: Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: "
            "Gekoppelde kanaalsends wijken af. Verbind opnieuw voor actuele standen.");
  EXPECT_EQ(file_json(), file_before);
  EXPECT_FAILS_WITH(call("mix/send", pan_patch(20), "Velko"), kNoMixer);
}

TEST_F(LiveApi, FailedSaveBlocksAndLeavesNothingToUndo) {
  KORVALA_IN_NAMESPACE();
  ASSERT_OK(connect());
  ASSERT_OK(controller->save());
  const std::string file_before = veltra_testing::read_file(data_file());
  std::filesystem::create_directory(dir.path() / "mixes.tmp");
  auto answer = call("mix/send", pan_patch(20), "Velko");
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  // The caller gets the cause of the failed save; the sentence about the blocked link appears only
  // in live_error.
  EXPECT_EQ(answer.error().find("Verbinding geblokkeerd"), std::string::npos) << answer.error();
  EXPECT_EQ(veltra_testing::read_file(data_file()), file_before);
  EXPECT_EQ(controller->live_error,
            "Verbinding geblokkeerd: Mix gewijzigd, maar bewaren is mislukt. Verbind opnieuw voor actuele standen.");
  EXPECT_TRUE(controller->undo.empty());
  // Undo reports the missing link, not the empty list, so the link is checked first.
  EXPECT_FAILS_WITH(call("mix/undo", json::object(), "Velko"), kNoMixer);
}

// Lost writes never make a change look verified when the mixer lacks it, and never leave the
// stored mixes and the mixer apart without the link being blocked. The 200 calls run as four
// cases of 50 with their own loss draws, so ctest runs them side by side.
class LostWrites : public NamespaceTest {
 protected:
  // Makes 50 sends while one write in ten is lost, and checks the outcome of each one against the
  // simulator. Pairing and connecting come before the loss is switched on, and the seed fixes the
  // series of draws for each case.
  void run(unsigned seed) {
    // Velko's own device: a reconnection reads only the own mix.
    controller->data.device_role = "Velko";
    auto paired = controller->api("pair", json{{"pin", "Velko"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(connect());
    sim->with_state([seed](x32sim::SimState& s) {
      s.loss_random.seed(seed);
      s.faults.loss_ratio = 0.10;
      // Queries still get through, so a lost write shows up as a read-back that differs and not as
      // a missing answer.
      s.faults.loss_writes_only = true;
    });
    int verified = 0;
    for (int i = 0; i < 50; ++i) {
      // Pans run from -100 to 90 in tens and channels from 17 to 32; at i = 25 that is -50 on
      // channel 26. All are even whole numbers, so rounding leaves the requested value unchanged.
      const double pan = (i % 20) * 10 - 100;
      const unsigned channel = 17 + i % 16;
      if (!controller->mixer_connected()) {
        // Loss is off while reconnecting, so that setting up the link cannot fail by chance and
        // end the run.
        sim->update_faults([](x32sim::Faults& f) { f.loss_ratio = 0.0; });
        ASSERT_OK(connect());
        sim->update_faults([](x32sim::Faults& f) { f.loss_ratio = 0.10; });
      }
      auto answer = call("mix/send", pan_patch(pan, channel), "Velko");
      const std::string key = std::to_string(channel);
      const double mixer_pan = send_position(*sim, "/ch/" + key + "/mix/05/pan") * 200.0 - 100.0;
      if (answer.ok()) {
        ++verified;
        ASSERT_EQ((*answer)["verified"], true);
        // Neighbouring mixer pans lie 2 apart, so 0.6 absorbs float error but still catches a
        // write that did not arrive.
        ASSERT_NEAR(mixer_pan, pan, 0.6) << i;
        ASSERT_NEAR(file_json()["mixes"]["Velko"]["sends"][key]["pan"].get<double>(), mixer_pan, 0.6) << i;
      } else if (!controller->mixer_connected()) {
        // After a block the mixer and the stored mix may differ; what counts is that the reason is
        // there to show.
        ASSERT_TRUE(controller->live_error) << i;
      } else {
        // Refused before anything was written: the stored mix still agrees with the mixer.
        ASSERT_NEAR(controller->data.mixes.at("Velko").sends.at(key).pan, mixer_pan, 0.6) << i << ": "
                                                                                           << answer.error();
      }
    }
    // Without this a run in which every send failed would pass.
    EXPECT_GT(verified, 0);
  }
};

// Each case gets its own fixture and therefore its own pairing, connection and data folder. The
// calls are the same 50 in all four; the seed alone changes which writes are lost.
TEST_F(LostWrites, CallsOneToFifty) {
  KORVALA_IN_NAMESPACE();
  run(1);
}
TEST_F(LostWrites, CallsFiftyOneToHundred) {
  KORVALA_IN_NAMESPACE();
  run(2);
}
TEST_F(LostWrites, CallsHundredOneToHundredFifty) {
  KORVALA_IN_NAMESPACE();
  run(3);
}
TEST_F(LostWrites, CallsHundredFiftyOneToTwoHundred) {
  KORVALA_IN_NAMESPACE();
  run(4);
}

}  // namespace
}  // namespace korvala_core::testing
