// The reference-tone paths of the app API against a fake Quenmar on its real port
// 127.0.0.1:17776 and a simulated mixer, inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>

#include <korvala_core/osc/x32.hpp>
#include <veltra_network/testing/companion_doubles.hpp>

#include "controller/namespace_fixture.hpp"
#include "recorder/fake_reaper.hpp"
#include "soundcheck_usb/fake_quenmar.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ReferenceTone : public NamespaceTest {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());  // no Quenmar installed: starting it fails at once
    NamespaceTest::SetUp();
    if (outer()) return;
    quenmar = std::make_unique<FakeQuenmar>(17776);
    ASSERT_TRUE(quenmar->bound());
  }
  json reference(const std::string& what, json body = json::object()) {
    auto answer = call("soundcheck/v2/reference/" + what, std::move(body));
    EXPECT_OK(answer);
    return answer.ok() ? *answer : json();
  }
  // Moves the clock until a further status poll has been answered and its answer is shown.
  void poll_answered() {
    ASSERT_TRUE(korvala_core::testing::poll_answered(
        *quenmar, *clock, [&] { return reference("status")["connected"] == true; }));
  }

  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir home;
  std::unique_ptr<FakeQuenmar> quenmar;
};

// Without the recording Mac's link: its worker sleeps on the test's clock between its reads and
// would move that clock on by itself, so the status's 3 s freshness could lapse between two calls.
class ReferenceToneAlone : public ReferenceTone {
 protected:
  void SetUp() override {
    env.set("KORVALA_HEADLESS", "1");
    ReferenceTone::SetUp();
  }
};

TEST_F(ReferenceToneAlone, PlaysOnceOnConfirmAndNeverRepeatsAnUnansweredCommand) {
  KORVALA_IN_NAMESPACE();
  quenmar->hold(true);
  const json first = reference("status");
  EXPECT_EQ(first["connected"], false);
  EXPECT_EQ(first["can_play"], false);
  EXPECT_EQ(first["file"], "QZV_REFERENTIE_-20dBFS.wav");
  EXPECT_EQ(first["folder"], "VELTRA-Samples");

  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/play"), "Bevestig de USB-referentietoon");
  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/play", json{{"confirm", "true"}}), "Bevestig de USB-referentietoon");
  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/stop", json{{"confirm", false}}), "Bevestig de USB-referentietoon");
  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/play", json{{"confirm", true}}),
                    "Verbind eerst Korvala met dezelfde mixer als Quenmar");
  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/louder", json{{"confirm", true}}), "Onbekende V2-functie");

  ASSERT_OK(connect());
  quenmar->hold(false);
  poll_answered();
  ASSERT_EQ(reference("status")["can_play"], true);

  quenmar->hold(true);  // Quenmar takes the command but never answers
  const json queued = reference("play", json{{"confirm", true}});
  EXPECT_EQ(queued["pending"], true);
  ASSERT_TRUE(eventually([&] { return reference("status")["error"] == "Geen antwoord van Quenmar; opdracht niet herhaald"; }));
  EXPECT_EQ(reference("status")["pending"], false);

  const json identity = controller->x32->identity();
  const json expected_mixer = {{"firmware", identity["firmware"]},
                               {"host", "192.168.50.2:10023"},
                               {"model", identity["model"]},
                               {"name", identity["name"]}};
  auto plays = quenmar->requests("reference");
  ASSERT_EQ(plays.size(), 1u);
  const std::string id = plays[0]["id"];
  std::string sent;
  for (const auto& text : quenmar->received()) {
    if (text.find(id) != std::string::npos) sent = text;
  }
  EXPECT_EQ(sent, R"({"action":"reference","confirm":true,"expected_mixer":)" + expected_mixer.dump() + R"(,"id":")" +
                      id + R"(","protocol":"veltra-usb-sample-1"})");

  // Polls go on (they too go unanswered), the command is never sent again.
  const std::size_t before = quenmar->requests("status").size();
  ASSERT_TRUE(eventually([&] {
    if (quenmar->requests("status").size() >= before + 2) return true;
    clock->advance(100ms);
    return false;
  }));
  EXPECT_EQ(quenmar->requests("reference").size(), 1u);
  EXPECT_EQ(reference("status")["error"], "Geen antwoord van Quenmar; opdracht niet herhaald");

  EXPECT_FAILS_WITH(controller->api("soundcheck/v2/reference/status", json::object(), std::nullopt, std::nullopt),
                    "Sessie verlopen. Koppel de app opnieuw.");
}

TEST_F(ReferenceTone, NoToneWhileTheRecordingMacRecordsAndOnlyForBeheer) {
  KORVALA_IN_NAMESPACE();
  FakeReaper reaper(8080);
  ASSERT_TRUE(reaper.bound());
  reaper.change([](json& status) { status["state"] = "recording"; });
  ASSERT_OK(connect());
  ASSERT_OK(call("recorder/host", json{{"host", "127.0.0.1"}}));
  ASSERT_TRUE(eventually([&] { return (*call("recorder/state"))["recording"] == true; }));

  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/play", json{{"confirm", true}}),
                    "Stop eerst de opname voor de referentietoon");
  // Stopping the tone does not look at the recording.
  EXPECT_FAILS_WITH(call("soundcheck/v2/reference/stop", json{{"confirm", true}}),
                    "Lees eerst de actuele USB-referentiestatus in Quenmar; een andere USB-sessie blijft staan");
  EXPECT_TRUE(quenmar->requests("reference").empty());

  controller->data.device_role = "Velko";
  auto member = controller->api("pair", json{{"pin", "Velko"}}, std::nullopt, std::nullopt);
  ASSERT_OK(member);
  EXPECT_FAILS_WITH(controller->api("soundcheck/v2/reference/status", json::object(), (*member)["token"], std::nullopt),
                    "Deze actie is alleen voor beheer");
  controller.reset();  // ends the recorder's worker before the fake goes
}

}  // namespace
}  // namespace korvala_core::testing
