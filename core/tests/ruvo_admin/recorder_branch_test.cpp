// The recording tools of "ruvo/native" against the REAPER double: one command sent from a card,
// its journal row "sent" until its outcome is read once, and the reconciliation of the overview
// "recorder", which stores the link's confirmation masked like every other journal value.
#include <gtest/gtest.h>

#include <string>

#include "recorder/worker_fixture.hpp"

namespace korvala_core::testing {
namespace {

// Follows a recording command from card to outcome: prepare gives a ticket, execute sends the
// command and leaves its row as "sent", and the clock has to run before the double's answer is
// seen. Either op "result" or the overview "recorder" then settles the row.
class RuvoRecorder : public RecorderWorkerTest {
 protected:
  veltra_support::Result<json> native(json body) { return call("ruvo/native", std::move(body)); }
  // Asks for the card alone. Nothing goes to the recorder until the ticket is executed.
  veltra_support::Result<json> prepare_start() {
    return native(json{{"op", "prepare"}, {"tool", "recorder_control"}, {"input", {{"action", "start"}, {"reason", "Avondset"}}}});
  }
  json rows() const { return json::parse(veltra_testing::read_file(dir.path() / "ruvo-journal.json"))["entries"]; }
};

TEST_F(RuvoRecorder, ACommandIsSentOnceAndItsOutcomeReadOnce) {
  if (outer_) return;
  // The status refers to its command by client and seq, so the double copies both before it
  // reports "recording".
  reaper->on_command([](const json& command, json& status) {
    status["client"] = command["client"];
    status["seq"] = command["seq"];
    status["state"] = "recording";
  });
  const auto card = prepare_start();
  ASSERT_OK(card);
  EXPECT_EQ((*card)["title"], "Quenmar starten");
  EXPECT_EQ((*card)["lines"], json::array({"Opener"}));
  EXPECT_EQ((*card)["warnings"].back(), "Dit geldt voor de hele band.");

  const auto sent = native(json{{"op", "execute"}, {"ticket", (*card)["ticket"]}});
  ASSERT_OK(sent);
  // The clock has not moved since the command was handed over, so execute can promise no more than
  // that it was sent. Success here is not proof that recording runs.
  EXPECT_EQ((*sent)["content"], "Quenmar-opdracht eenmalig verstuurd. De uitvoering is nog niet bevestigd.");
  EXPECT_EQ((*sent)["state"], "sent");
  EXPECT_EQ((*sent)["command"], controller->recorder.command_identity());
  // The action id is the id of the journal row, and op "result" uses it to find the command again.
  const std::string id = (*sent)["action_id"];
  EXPECT_EQ(rows().back()["id"], id);
  EXPECT_EQ(rows().back()["state"], "sent");

  // While the row is "sent" every other technical tool waits for its outcome.
  EXPECT_FAILS_WITH(prepare_start(),
                    "Eerdere Ruvo-uitkomst is onzeker. Lees eerst de actuele mixerstand of verbind opnieuw; niets herhaald.");

  clock->cycles(2);  // sent, then confirmed by the status
  // Reading the outcome is what ends the row: it goes from "sent" to "verified" in this call.
  const auto outcome = native(json{{"op", "result"}, {"id", id}});
  ASSERT_OK(outcome);
  EXPECT_EQ((*outcome)["state"], "verified");
  EXPECT_EQ(rows().back()["state"], "verified");
  EXPECT_EQ(rows().back()["result"]["content"], "Quenmar heeft de opdracht bevestigd. Geen herhaling.");
  // The row is no longer "sent", so a second reading has nothing to settle and is refused.
  EXPECT_FAILS_WITH(native(json{{"op", "result"}, {"id", id}}), "Quenmar-uitkomst is al gelezen; lees de gewone status");
  // Counted over the whole test: neither the blocked card nor the two readings of the outcome sent
  // the command a second time.
  EXPECT_EQ(reaper->targets_starting("SET/EXTSTATE/VELTRA/cmd/").size(), 1u);
}

TEST_F(RuvoRecorder, TheOverviewStoresARejectionMasked) {
  if (outer_) return;
  // Same client and seq, but with an error and no "recording" state: the double answers this
  // command with a rejection. Its text contains an address with a port and a link, two things that
  // must not reach the journal.
  reaper->on_command([](const json& command, json& status) {
    status["client"] = command["client"];
    status["seq"] = command["seq"];
    status["last_error"] = "Geen schijf op 192.168.1.30:445 zie http://quenmar.local/help";
  });
  const auto card = prepare_start();
  ASSERT_OK(card);
  ASSERT_OK(native(json{{"op", "execute"}, {"ticket", (*card)["ticket"]}}));
  clock->cycles(2);

  // No op "result" is called in this test. The overview meets the row that is still "sent" and
  // settles it with the answer it finds.
  const auto overview = native(json{{"op", "read"}, {"tool", "read_admin_overview"}, {"input", {{"area", "recorder"}}}});
  ASSERT_OK(overview);
  // The link is up although the command was refused; the two are reported apart.
  EXPECT_EQ((*overview)["connected"], true);
  EXPECT_FALSE(overview->contains("context"));
  const json row = rows().back();
  EXPECT_EQ(row["state"], "rejected");
  EXPECT_EQ(row["result"]["status"]["content"], "Geen schijf op [afgeschermd] zie [afgeschermd]");
  EXPECT_EQ(row["result"]["status"]["is_error"], true);
  // Searches the whole file and not just the masked member, so the address may not have slipped in
  // through another one.
  EXPECT_EQ(veltra_testing::read_file(dir.path() / "ruvo-journal.json").find("192.168.1.30"), std::string::npos);
}

TEST_F(RuvoRecorder, ARecorderThatCannotStartRefusesTheCard) {
  if (outer_) return;
  reaper->change([](json& status) { status["version"] = "0.2.0"; });
  // The changed version reaches the controller with its next status, so one cycle must pass before
  // the card is asked for.
  clock->cycles(1);
  // The refusal comes at prepare, so there is no ticket and no command.
  EXPECT_FAILS_WITH(prepare_start(), "Quenmar is niet gereed voor deze actie; lees de status opnieuw");
  EXPECT_FAILS_WITH(native(json{{"op", "prepare"}, {"tool", "recorder_control"}, {"input", {{"action", "pauze"}, {"reason", "r"}}}}),
                    "Quenmar is niet gereed voor deze actie; lees de status opnieuw");
}

}  // namespace
}  // namespace korvala_core::testing
