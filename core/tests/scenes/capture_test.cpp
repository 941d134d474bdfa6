// Capture and restore against the simulated mixer on 127.0.0.1, on a manual clock so that the
// pauses between nodes cost nothing.
#include <korvala_core/scenes/backup.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <veltra_support/testing/matchers.hpp>
#include <x32sim/scene_nodes.hpp>

#include "osc/sim_fixture.hpp"
#include "scenes/scene_samples.hpp"

namespace korvala_core::scenes {
namespace {

using osc::Arg;

// Gives each test a simulated mixer and an X32 client connected to it. Tests act through `mixer`
// and then judge the result by the simulator's log, which shows what really arrived and in which
// order.
class SceneMixerTest : public osc::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    clock = std::make_shared<veltra_support::ManualClock>();
    mixer = std::make_unique<osc::X32>(client(clock));
  }

  // Counts logged messages with exactly this address; each comparison adds 0 or 1.
  std::size_t count(std::string_view address) const {
    std::size_t n = 0;
    for (const auto& entry : sim->log()) n += entry.address == address;
    return n;
  }
  // The scene lines of the "/" writes the simulator received, in order.
  std::vector<std::string> scene_writes() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      // The size check comes before args[0], so a "/" message without arguments is passed over
      // instead of read out of bounds.
      if (entry.address == "/" && entry.args.size() == 1) out.push_back(entry.args[0].text());
    }
    return out;
  }

  std::shared_ptr<veltra_support::ManualClock> clock;
  std::unique_ptr<osc::X32> mixer;
};

TEST_F(SceneMixerTest, CaptureReadsEveryNodeInManifestOrder) {
  auto captured = Backup::capture(*mixer, "Zondag");
  ASSERT_OK(captured);
  const Backup& backup = *captured;
  EXPECT_EQ(backup.model, "X32RACK");
  EXPECT_EQ(backup.firmware, "4.06");
  EXPECT_EQ(backup.name, "Zondag");
  EXPECT_TRUE(veltra_support::is_lower_uuid(backup.id));
  EXPECT_EQ(backup.sha256, checksum(backup.scn));
  EXPECT_TRUE(backup.scn.starts_with("#4.0# \"Korvala backup\" \"\" %000000000 1\n"));
  EXPECT_TRUE(backup.scn.ends_with("\n") && !backup.scn.ends_with("\n\n"));
  const auto lines = scene_lines(backup.scn);
  // One header line and 2117 node lines. This has to hold before the loop, which reads lines[i +
  // 1] to step over the header.
  ASSERT_EQ(lines.size(), 2118u);
  for (std::size_t i = 0; i < manifest().size(); ++i) {
    ASSERT_TRUE(lines[i + 1].starts_with(manifest()[i] + " ")) << lines[i + 1];
  }
  EXPECT_EQ(lines[1], "/config/chlink OFF OFF OFF OFF");
  EXPECT_EQ(count("/node"), 2117u);
  // The identity is asked for twice in one capture, which is what lets a change of mixer or
  // firmware along the way be noticed.
  EXPECT_EQ(count("/info"), 2u);
  EXPECT_TRUE(scene_writes().empty());
}

TEST_F(SceneMixerTest, CaptureFailures) {
  struct Case {
    const char* what;
    std::function<void(x32sim::Faults&)> fault;
    const char* error;
  };
  // Both faults strike during the reading: one node out of the manifest never answers, and the
  // identity changes after 1000 of the 2117 nodes. Neither may yield a partial backup.
  const std::vector<Case> cases = {
      {"silent node", [](x32sim::Faults& f) { f.scene.silent_nodes.insert("/bus/07/eq/3"); },
       "Geen scène-teruglezing van /bus/07/eq/3; onvolledige back-up wordt niet opgeslagen"},
      {"firmware change", [](x32sim::Faults& f) { f.scene.identity_change_after_nodes = 1000; },
       "Mixeridentiteit veranderde tijdens de back-up; niets opgeslagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // update_faults edits the faults already set, so without this reset the silent node of the
    // first case would still be there in the second.
    sim->set_faults({});
    sim->set_identity({});
    sim->update_faults(c.fault);
    EXPECT_FAILS_WITH(Backup::capture(*mixer, "Zondag"), c.error);
  }

  sim->set_faults({});
  sim->set_identity({});
  // Here the node does answer, but with no values. The line then holds only an address, and it is
  // validation of the finished text that refuses it, not the reading.
  sim->set_node("/ch/01/delay", "");
  EXPECT_FAILS_WITH(Backup::capture(*mixer, "Zondag"), "Scène bevat onbekende, dubbele of ongeldige nodes");
}

TEST_F(SceneMixerTest, CaptureProgressAndCancel) {
  std::atomic<bool> cancel{true};
  // 77 is a leftover value: the check for 0 below proves that progress is reset even when the
  // capture is cancelled before its first node.
  std::atomic<unsigned> progress{77};
  EXPECT_FAILS_WITH(Backup::capture_progress(*mixer, "x", &progress, cancel), "Scène lezen geannuleerd");
  EXPECT_EQ(progress.load(), 0u);
  EXPECT_EQ(count("/node"), 0u);
  cancel = false;
  ASSERT_OK(Backup::capture_progress(*mixer, "x", &progress, cancel));
  // A completed capture leaves the counter at 99, not 100, so a caller can't wait for 100 as the
  // sign of success.
  EXPECT_EQ(progress.load(), 99u);
}

TEST_F(SceneMixerTest, RestoreTargetComparesModelAndFirmware) {
  const Backup rack = testing::sample_backup();
  // Builds the four texts of an /info answer. The order matters, since model and firmware are the
  // third and fourth.
  const auto info = [](std::string model, std::string firmware) {
    return std::vector<Arg>{Arg::Text("V2.07"), Arg::Text("naam"), Arg::Text(std::move(model)), Arg::Text(std::move(firmware))};
  };
  auto producer = Backup::restore_target(rack, info("X32P", "4.06"));
  ASSERT_OK(producer);
  EXPECT_EQ((*producer)["compatible_model_change"], true);
  EXPECT_EQ((*producer)["model_name"], "X32 Producer");
  EXPECT_EQ((*producer)["notice"],
            "Scène van X32 Rack wordt geladen op X32 Producer. Rack en Producer zijn voor deze configuratie "
            "toegestaan; de huidige mixer wordt niet anders geïdentificeerd.");
  auto same = Backup::restore_target(rack, info("X32RACK", "4.06"));
  ASSERT_OK(same);
  EXPECT_EQ((*same)["notice"], "");
  EXPECT_FAILS_WITH(Backup::restore_target(rack, info("X32", "4.06")),
                    "Back-up is van een X32 Rack, deze mixer is een X32. Gebruik voor migratie X32-Edit");
  Backup other_firmware = rack;
  // Firmware is compared as text: "4.6" and "4.06" count as different, although number by number
  // they would be equal.
  other_firmware.firmware = "4.6";
  EXPECT_FAILS_WITH(Backup::restore_target(other_firmware, info("X32RACK", "4.06")),
                    "Firmware wijkt af; gebruik voor migratie X32-Edit");
}

TEST_F(SceneMixerTest, RestoreWritesEveryLineAndReadsItBack) {
  auto captured = Backup::capture(*mixer, "Zondag");
  ASSERT_OK(captured);
  // The backup's own spacing differs from the mixer's; the comparison ignores that.
  std::string scn = captured->scn;
  const std::string from = "/ch/05/eq/2 PEQ 1k00 +0.00 2.0";
  // Changes one value, 1k00 to 2k00, along with the spacing, so the last check can tell a real
  // write from a mixer that simply kept its old state.
  scn.replace(scn.find(from), from.size(), "/ch/05/eq/2   PEQ\t2k00 +0.00 2.0");
  const Backup changed = testing::with_scn(*captured, scn);
  sim->clear_log();
  ASSERT_OK(Backup::restore(changed, *mixer));
  const auto writes = scene_writes();
  // One write per node and none for the header. The lines are sent without the leading slash of
  // their address, as the next two checks show.
  ASSERT_EQ(writes.size(), 2117u);
  EXPECT_EQ(writes.front(), "config/chlink OFF OFF OFF OFF");
  EXPECT_EQ(writes.back(), "headamp/127 +0.0 OFF");
  x32sim::Simulator& s = *sim;
  // The last message is a read and not a write, so the final node is read back too.
  EXPECT_EQ(s.log().back().address, "/node");

  auto again = Backup::capture(*mixer, "Na herstel");
  ASSERT_OK(again);
  // The new value is found in the mixer's own spacing, not in that of the restored text.
  EXPECT_NE(again->scn.find("\n/ch/05/eq/2 PEQ 2k00 +0.00 2.0\n"), std::string::npos);
}

TEST_F(SceneMixerTest, RestoreStopsAtTheFirstNodeThatReadsBackOtherwise) {
  auto captured = Backup::capture(*mixer, "Zondag");
  ASSERT_OK(captured);
  sim->update_faults([](x32sim::Faults& f) { f.scene.diverging_nodes.insert("/ch/05/eq/2"); });
  sim->clear_log();
  EXPECT_FAILS_WITH(Backup::restore(*captured, *mixer),
                    "Herstel wijkt af bij /ch/05/eq/2; gestopt zonder automatische herhaling.");
  const auto writes = scene_writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(writes.back().starts_with("ch/05/eq/2 "));
  // With the node at index i, exactly i + 1 lines were sent: all up to and including the diverging
  // one, and nothing after it.
  EXPECT_EQ(std::find(manifest().begin(), manifest().end(), "/ch/05/eq/2") - manifest().begin() + 1,
            static_cast<std::ptrdiff_t>(writes.size()));
}

// This process's UDP socket bound to `port`, or -1.
int socket_on_port(std::uint16_t port) {
  // Tries descriptor numbers one by one, because the client gives out its port but not its socket.
  // The result still belongs to the client, so the caller must not close it.
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t type_size = sizeof type;
    // getsockopt fails for numbers that are closed or aren't sockets, which filters those out
    // along with the TCP sockets.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) {
      continue;
    }
    // sin_port is in network byte order and has to be converted before it is compared.
    if (ntohs(address.sin_port) == port) return fd;
  }
  return -1;
}

// Each node's write is preceded by the stage check, whose last question is the routing switch:
// its answers are counted (the check before the first node is answer 1, node n's is answer
// n + 1), and `act` runs when the given answer is sent.
void on_routing_switch_answer(x32sim::Simulator& sim, int at, std::function<Arg(Arg stored)> act) {
  // The lambda is not mutable, so it can't change a plain captured int. A shared counter can be
  // raised from inside it and stays one counter if the handler is copied.
  auto answers = std::make_shared<int>(0);
  sim.add_handler("/config/routing/routswitch", [answers, at, act](x32sim::Context& context, const osc::Message& m) {
    // A message with arguments is a write: it is stored without an answer and must not raise the
    // count.
    if (!m.args.empty()) {
      context.store().set(m.address, m.args);
      return;
    }
    const Arg stored = context.store().get(m.address)->at(0);
    // `act` runs while the answer is being built, so whatever it does takes effect before the
    // client hears back. It may return another value, which is sent but not stored.
    context.answer({m.address, {++*answers == at ? act(stored) : stored}});
  });
}

TEST_F(SceneMixerTest, RestoreStopsAtTheFirstFailingStepOfANode) {
  auto captured = Backup::capture(*mixer, "Zondag");
  ASSERT_OK(captured);
  const std::string eq = "/ch/05/eq/2";
  // Counted from 1, as in the error texts, so it also equals the number of lines sent once this
  // node is written.
  const std::size_t eq_node = std::find(manifest().begin(), manifest().end(), eq) - manifest().begin() + 1;
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string error;
    std::size_t writes;  // scene lines the mixer received
  };
  // Answer 1 belongs to the check before the first node, so node 7 is checked by answer 8 and node
  // 12 by answer 13. A failure before or at the write leaves n - 1 lines received: 6 and 11. In
  // the last case the write does arrive and only its read-back is missing, so that node counts
  // too.
  const std::vector<Case> cases = {
      {"the routing switch reads a value no console has before node 7",
       [&] { on_routing_switch_answer(*sim, 8, [](Arg) { return Arg::Int(2); }); },
       "Herstel gestopt vóór node 7: Mixerwaarde buiten bereik", 6},
      {"the write of node 12 cannot be sent",
       [&] {
         // Sending ends on the client's socket once the check before node 12 is answered; that
         // answer still arrives.
         const int client = socket_on_port(mixer->local_port());
         ASSERT_GE(client, 0);
         // Only the sending side is shut down. The client can still receive this answer, so the
         // check passes and the write after it is the first step to fail.
         on_routing_switch_answer(*sim, 13, [client](Arg stored) {
           ::shutdown(client, SHUT_WR);
           return stored;
         });
       },
       "Herstel onderbroken bij node 12; mixer kan deels gewijzigd zijn. Geen automatische herhaling.", 11},
      {"no read-back of a written node",
       [&] { sim->update_faults([&](x32sim::Faults& f) { f.scene.silent_nodes.insert(eq); }); },
       "Teruglezing ontbreekt bij " + eq + "; mixer kan deels gewijzigd zijn. Geen automatische herhaling.", eq_node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A mixer and a client of their own for each case.
    SimTest::SetUp();
    mixer = std::make_unique<osc::X32>(client(clock));
    // Has to come after the new client is made: the second case looks up that client's port, and
    // the faults must be set on the new simulator.
    c.fault();
    EXPECT_FAILS_WITH(Backup::restore(*captured, *mixer), c.error);
    const auto writes = scene_writes();
    ASSERT_EQ(writes.size(), c.writes);
    // The last line received is the last one expected, and substr(1) drops the slash that isn't
    // sent.
    EXPECT_TRUE(writes.back().starts_with(manifest()[c.writes - 1].substr(1) + " ")) << writes.back();
  }
}

TEST_F(SceneMixerTest, RestoreRefusesWithoutStageRouting) {
  auto captured = Backup::capture(*mixer, "Zondag");
  ASSERT_OK(captured);
  std::string scn = captured->scn;
  const std::size_t at = scn.find("/config/routing/IN ");
  // "/config/routing/IN" is 18 characters long, so index 18 is the space behind it. With a tab
  // there the line is not taken as input routing, and the restore must refuse before it writes a
  // single node.
  scn[at + 18] = '\t';
  EXPECT_FAILS_WITH(Backup::restore(testing::with_scn(*captured, scn), *mixer), "Scène mist bevestigde ingangsrouting");
  EXPECT_TRUE(scene_writes().empty());
}

}  // namespace
}  // namespace korvala_core::scenes
