// Listen-along end to end through the app API: Zeft (Aux 3/4 on buses 11-12) listens to
// Velko's mix (buses 5-6) on the simulated mixer in a namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <x32sim/outputs.hpp>

#include "iem/listen_along_fixture.hpp"
#include "iem/session_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

using ListenAlong = ListenAlongTest;

// Also expected from a start that breaks off after the first write. There it comes first, then ".
// " and kKept, so the error gives both the cause and the way out.
constexpr const char* kExternal = "IEM-uitgang is extern gewijzigd. Korvala overschrijft die wijziging niet";
constexpr const char* kKept = "Herstelpunt bewaard; controleer verbinding en kies Terug naar mijn mix";
// One text for three causes: the ticket is older than 45 seconds, it does not match the prepared
// one, or the connection was renewed after the prepare.
constexpr const char* kTicket = "IEM-bevestiging verlopen of andere aanvrager; niets omgeschakeld";
// The answer to a prepare while the journal still holds a session, so a second switch can't
// overwrite the record of the own routing.
constexpr const char* kFaders = "Keer eerst terug naar je eigen IEM-mix; de faders zijn tijdelijk vergrendeld";

// Walks through the choices from before the connection to a pair that no longer qualifies. The
// list is worked out from the mixer on each call, so a change made at the mixer shows up in the
// next answer without a new connection.
TEST_F(ListenAlong, ChoicesOfferTheOwnPairOnlyWhileItCarriesTheOwnMix) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  EXPECT_FAILS_WITH(call("iem/choices"), "Verbind eerst met de mixer");
  ASSERT_OK(connect());
  auto choices = call("iem/choices");
  ASSERT_OK(choices);
  // The id joins the bank and the left output: aux:3 covers outputs 3 and 4, and a plan for it
  // reports bank "aux" and left 3.
  EXPECT_EQ((*choices)["outputs"], json::parse(R"([{"id":"aux:3","label":"Aux 3/4"}])"));
  EXPECT_EQ((*choices)["targets"], json::parse(R"(["Tolvane","Dirvo-Kast","Velko","Vrosk"])"));
  EXPECT_EQ((*choices)["state"]["wiring"], "Aux 3/4");

  // Both sides must fit. The right output moves from pos 8 to 7 while its source and the whole
  // left output stay as they were, and that alone takes the pair off the list.
  sim->set("/outputs/aux/04/pos", {osc::Arg::Int(7)});
  choices = call("iem/choices");
  ASSERT_OK(choices);
  EXPECT_EQ((*choices)["outputs"], json::array());
  // Unknown fields are refused rather than ignored, even a name such as "target" that other calls
  // of this API accept.
  EXPECT_FAILS_WITH(call("iem/choices", json{{"target", "Velko"}}), "Onbekend veld in IEM-opdracht");
  EXPECT_FAILS_WITH(call("iem/elsewhere"), "Onbekende IEM-functie");
}

// Follows one switch from plan to edit. Prepare may read the mixer but leaves neither a write nor
// a journal file, so a plan that is never started needs no cleaning up.
TEST_F(ListenAlong, PrepareWritesNothingAndStartSwitchesBothSourcesOnce) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  sim->clear_log();

  auto plan = prepare("Velko");
  ASSERT_OK(plan);
  EXPECT_EQ((*plan)["output"], json::parse(R"({"bank":"aux","left":3})"));
  // A source number is the bus number plus 3, so Zeft's buses 11 and 12 read as 14 and 15, and
  // Velko's buses 5 and 6 as 8 and 9. The routes in "before" are what a later stop puts back.
  EXPECT_EQ((*plan)["before"], json::parse(R"([{"src":14,"pos":8,"invert":0},{"src":15,"pos":8,"invert":0}])"));
  // The plan already carries the phase that the journal shows when a start breaks off halfway,
  // although nothing has been switched yet.
  EXPECT_EQ((*plan)["phase"], "switching");
  EXPECT_EQ((*plan)["endpoint"], "192.168.50.2:10023");
  EXPECT_EQ((*plan)["identity"], json::parse(R"(["X32RACK-0A-1B-2C","X32RACK","4.06"])"));
  EXPECT_EQ((*plan)["additional"], json::array());
  const std::string ticket = (*plan)["ticket"].get<std::string>();
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(ticket.size(), 36u);
  EXPECT_TRUE(mixer_writes().empty());
  EXPECT_FALSE(std::filesystem::exists(journal()));

  sim->clear_log();
  auto started = start("Velko", ticket);
  ASSERT_OK(started);
  EXPECT_EQ((*started)["active"], true);
  EXPECT_EQ((*started)["target"], "Velko");
  EXPECT_EQ((*started)["view_role"], "Velko");
  // Exactly one write per side, left before right. A repeated write or a write to another address
  // would fail this comparison too.
  EXPECT_EQ(mixer_writes(),
            (std::vector<std::string>{"/outputs/aux/03/src ,i 8", "/outputs/aux/04/src ,i 9"}));
  const std::string text = journal_text();
  // The journal is compact JSON. The search covers the values as well, so none of them may hold a
  // blank either.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(journal_json()["session"]["phase"], "listening");
  EXPECT_EQ(journal_json()["session"]["target"], "Velko");

  // The listener's edits go to the heard mix, verified on the mixer.
  const float pan_before = sim->get("/ch/17/mix/05/pan")->at(0).as_float();
  // The request names no bus. Bus 5 in the reply shows that the app took it from the mix being
  // heard; Zeft's own pair would have given 11.
  auto edited = call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 20}}}});
  ASSERT_OK(edited);
  EXPECT_EQ((*edited)["verified"], true);
  EXPECT_EQ((*edited)["mix"]["bus"], 5);
  // Asks for a change and not for an exact value, so the simulator's starting pan must differ from
  // what 20 is stored as.
  EXPECT_NE(sim->get("/ch/17/mix/05/pan")->at(0).as_float(), pan_before);

  auto state = call("state");
  ASSERT_OK(state);
  // While listening, the state reports the target as the member, although the device still belongs
  // to Zeft.
  EXPECT_EQ((*state)["member"], "Velko");
  EXPECT_EQ((*state)["iem"]["active"], true);
  EXPECT_EQ((*state)["iem_mix_editable"], true);
  EXPECT_EQ((*state)["fx"]["can_control"], true);
  // Switching the shown user is refused while listening along.
  EXPECT_FALSE(call("user/switch", json{{"role", "Zeft"}}).ok());
}

// A stop compares the current sources with the two states it knows, the own one (14 and 15) and
// the heard one (8 and 9). With the own routing in place it has nothing to write, and with a
// source outside both it refuses.
TEST_F(ListenAlong, StopRestoresOnlyWhatDiffersAndRefusesAnExternalChange) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  ASSERT_OK(listen_to("Velko"));
  sim->clear_log();

  auto stopped = stop();
  ASSERT_OK(stopped);
  EXPECT_EQ((*stopped)["active"], false);
  EXPECT_EQ((*stopped)["blocked"], false);
  EXPECT_EQ((*stopped)["view_role"], "Zeft");
  EXPECT_EQ(mixer_writes(),
            (std::vector<std::string>{"/outputs/aux/03/src ,i 14", "/outputs/aux/04/src ,i 15"}));
  EXPECT_EQ(journal_text(), R"({"session":null})");
  sim->clear_log();
  // Without a session a stop still succeeds and leaves the mixer alone, so a caller may repeat it.
  ASSERT_OK(stop());
  EXPECT_TRUE(mixer_writes().empty());

  ASSERT_OK(listen_to("Velko"));
  // Source 20 is neither the heard 9 nor the own 15, so it must have come from someone else. The
  // left output still reads 8 and could be returned, yet the stop writes neither side: the pair is
  // checked before the first write.
  sim->set("/outputs/aux/04/src", {osc::Arg::Int(20)});
  sim->clear_log();
  EXPECT_FAILS_WITH(stop(), kExternal);
  EXPECT_TRUE(mixer_writes().empty());
  // The refused stop leaves the phase at "listening", so the record can still be used once the
  // routing fits again.
  EXPECT_EQ(journal_json()["session"]["phase"], "listening");
  auto state = call("state");
  ASSERT_OK(state);
  // Recovery without active means that there is a way back but the heard mix is no longer
  // confirmed.
  EXPECT_EQ((*state)["iem"]["recovery"], true);
  EXPECT_EQ((*state)["iem"]["active"], false);
  // Once the routing is put back by hand, the stop finishes the return.
  sim->set("/outputs/aux/04/src", {osc::Arg::Int(9)});
  ASSERT_OK(stop());
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_EQ(routed("/outputs/aux/04/src"), 15);
}

// A ticket belongs to one target, one connection and a span of 45 seconds. The refusals come in
// groups: malformed requests leave the ticket usable, while an expired one is used up by the
// attempt.
TEST_F(ListenAlong, TicketsServeOneStartWithin45Seconds) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(call("iem/prepare", json{{"x", 1}}), "Onbekend veld in IEM-opdracht");
  EXPECT_FAILS_WITH(prepare("Zeft"), "Je hoort je eigen mix al");
  // "admin" is no band member and can't be a target. The text is the same one that a device
  // without a fixed member gets.
  EXPECT_FAILS_WITH(prepare("admin"), "Kies eerst eenmalig het vaste bandlid van dit apparaat");
  // With no plan waiting, the start asks for the check first; kTicket is for a plan that exists
  // but doesn't fit.
  EXPECT_FAILS_WITH(start("Velko", "x"), "Controleer eerst de IEM-aansluiting; werk de app bij als die stap ontbreekt");

  auto plan = prepare("Velko");
  ASSERT_OK(plan);
  std::string ticket = (*plan)["ticket"].get<std::string>();
  EXPECT_FAILS_WITH(call("iem/start", json{{"target", "Velko"}, {"ticket", ticket}}),
                    "Bevestig eerst het IEM-meeluisteren");
  // Confirm must be the boolean true; the text "true" counts as no confirmation.
  EXPECT_FAILS_WITH(call("iem/start", json{{"target", "Velko"}, {"ticket", ticket}, {"confirm", "true"}}),
                    "Bevestig eerst het IEM-meeluisteren");
  EXPECT_FAILS_WITH(call("iem/start", json{{"target", "Velko"}, {"ticket", ticket}, {"confirm", true}, {"x", 1}}),
                    "Onbekend veld in IEM-opdracht");
  // The limit is inclusive: at exactly 45 seconds the ticket still works, at 46 it doesn't. This
  // start also shows that the three refused requests before it did not use up the ticket.
  clock->advance(std::chrono::seconds(45));
  ASSERT_OK(start("Velko", ticket));
  ASSERT_OK(stop());

  plan = prepare("Velko");
  ASSERT_OK(plan);
  ticket = (*plan)["ticket"].get<std::string>();
  clock->advance(std::chrono::seconds(46));
  // The log is not cleared again in this test, so the check for writes at the end covers every
  // refusal from here on, the reconnect included.
  sim->clear_log();
  EXPECT_FAILS_WITH(start("Velko", ticket), kTicket);
  // The first attempt threw the expired plan away, so the same ticket now gets the answer for no
  // plan at all.
  EXPECT_FAILS_WITH(start("Velko", ticket), "Controleer eerst de IEM-aansluiting; werk de app bij als die stap ontbreekt");

  // A wrong ticket, or a connection change after the prepare.
  plan = prepare("Velko");
  ASSERT_OK(plan);
  EXPECT_FAILS_WITH(start("Velko", "6f1c2a4e-8b1d-4c3e-9f0a-1b2c3d4e5f60"), kTicket);
  plan = prepare("Velko");
  ASSERT_OK(plan);
  // The mixer and the time are unchanged here; the new connection alone makes the ticket
  // worthless.
  ASSERT_OK(call("live/disconnect"));
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(start("Velko", (*plan)["ticket"].get<std::string>()), kTicket);
  // Another target than the prepared one.
  plan = prepare("Velko");
  ASSERT_OK(plan);
  EXPECT_FAILS_WITH(start("Vrosk", (*plan)["ticket"].get<std::string>()),
                    "IEM-aansluiting of mixer intussen veranderd; niets omgeschakeld");
  EXPECT_TRUE(mixer_writes().empty());
  // The empty session dates from the successful stop above. None of the later refusals stored
  // anything.
  EXPECT_EQ(journal_text(), R"({"session":null})");
}

// The routing lives in the mixer and outlasts the app, so the journal is the new controller's link
// to the own mix. It loads the session as something to recover and doesn't carry on listening.
TEST_F(ListenAlong, ARestartKeepsTheWayBack) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  ASSERT_OK(listen_to("Velko"));
  restart("Zeft");
  ASSERT_OK(connect());

  auto state = call("state");
  ASSERT_OK(state);
  EXPECT_EQ((*state)["iem"]["recovery"], true);
  EXPECT_EQ((*state)["iem"]["active"], false);
  EXPECT_EQ((*state)["iem"]["blocked"], true);
  EXPECT_FAILS_WITH(prepare("Velko"), kFaders);
  // The same edit is accepted during a confirmed listening session. After a restart that
  // confirmation is gone and the edit is refused, although the mixer still plays Velko's mix to
  // Zeft.
  EXPECT_FAILS_WITH(call("mix/send", json{{"channel", 17}, {"patch", {{"pan", 20}}}}),
                    "Herstel eerst je IEM-mix; alleen de bevestigde meeluistermix is bedienbaar");
  sim->clear_log();
  ASSERT_OK(stop());
  EXPECT_EQ(mixer_writes(),
            (std::vector<std::string>{"/outputs/aux/03/src ,i 14", "/outputs/aux/04/src ,i 15"}));
  EXPECT_EQ(journal_text(), R"({"session":null})");

  // A journal over the size cap is reported and left as it is.
  std::string big = journal_text();
  // The empty journal is 16 bytes, so 16,369 blanks bring it to 16,385, one more than 16 KiB.
  // Blanks after the value keep it valid JSON, which leaves the size as the reason for the
  // refusal. The stream below is a temporary and closes with its statement, before the restart
  // reads the file.
  big.append(16385 - big.size(), ' ');
  { std::ofstream(journal(), std::ios::binary | std::ios::trunc) << big; }
  restart("Zeft");
  state = call("state");
  ASSERT_OK(state);
  EXPECT_EQ((*state)["iem"]["error"], "IEM-herstelbestand te groot; origineel behouden");
  EXPECT_EQ((*state)["iem"]["blocked"], true);
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(stop(), "IEM-herstelbestand te groot; origineel behouden");
  EXPECT_FAILS_WITH(call("iem/choices"), "IEM-herstelbestand te groot; origineel behouden");
  // Compares the whole file after the refused stop and choices: an unreadable journal must not be
  // replaced by an empty one, since it could hold the way back.
  EXPECT_EQ(journal_text(), big);
}

// Breaks a start at three points: between the writes, at an answer that never comes, and at a
// read-back that contradicts the write. The first two keep the journal for a later stop; in the
// third the app can roll back by itself.
TEST_F(ListenAlong, AnInterruptedStartLeavesAWayBack) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());

  // Someone re-routes the right output right after the first write: no second write, the
  // roll-back refuses on the same check and the journal keeps the switching session.
  x32sim::change_after_write(*sim, "/outputs/aux/03/src", "/outputs/aux/04/src", 20);
  sim->clear_log();
  EXPECT_FAILS_WITH(listen_to("Velko"), std::string(kExternal) + ". " + kKept);
  EXPECT_EQ(mixer_writes(), (std::vector<std::string>{"/outputs/aux/03/src ,i 8"}));
  EXPECT_EQ(journal_json()["session"]["phase"], "switching");
  // Leaves the pair half switched, left on the heard 8 and right on the own 15. The stop accepts
  // that mix, since each side holds a source it knows.
  sim->set("/outputs/aux/04/src", {osc::Arg::Int(15)});
  ASSERT_OK(stop());
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_EQ(journal_text(), R"({"session":null})");

  // The mixer stops answering after the first write: the error names the missing read-back and
  // the journal keeps the way back for a later stop.
  x32sim::silence_after_write(*sim, "/outputs/aux/03/src");
  auto failed = listen_to("Velko");
  ASSERT_FALSE(failed.ok());
  // Either output of the pair may be the one that is named, so the address is left open.
  EXPECT_TRUE(failed.error().starts_with("Geen teruglezing van /outputs/aux/")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(std::string(". ") + kKept)) << failed.error();
  EXPECT_EQ(journal_json()["session"]["phase"], "switching");
  // The silence lasts until it is lifted, and the stop needs answers to confirm its return.
  sim->update_faults([](x32sim::Faults& faults) { faults.silent = false; });
  ASSERT_OK(stop());
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_EQ(routed("/outputs/aux/04/src"), 15);
  EXPECT_EQ(journal_text(), R"({"session":null})");

  // A read-back that shows one side on its old source rolls back to the own mix.
  // Six reads of the right source up to the read-back: three plans, two checks, the read-back.
  sim->script("/outputs/aux/04/src", std::vector<std::vector<osc::Arg>>(6, {osc::Arg::Int(15)}));
  // The right output really was written to 9, but the scripted 15 says otherwise. The script's
  // length is tied to the number of reads in a switch: one read more or less in the app moves the
  // false answer to another step. The text ends with the restored mix and not with kKept, as no
  // way back is left to keep.
  EXPECT_FAILS_WITH(listen_to("Velko"), "IEM-omschakeling niet bevestigd. Eigen IEM-mix hersteld");
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_EQ(routed("/outputs/aux/04/src"), 15);
  EXPECT_EQ(journal_text(), R"({"session":null})");
}

// The return's read-back does not show the own routing: the journal keeps "returning", the
// member sees the way back, and a later stop finishes it.
TEST_F(ListenAlong, AReturnThatIsNotConfirmedKeepsTheWayBack) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  // A stop reads each source six times: two checks before the writes, one before each write
  // with a read of the pair after it, and the read-back.
  const auto reads_as_listening = [this](const char* address, std::int32_t src) {
    return [this, address, src] {
      sim->script(address, std::vector<std::vector<osc::Arg>>(6, {osc::Arg::Int(src)}));
    };
  };
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const std::vector<Case> cases = {
      {"the left output still reads the heard mix", reads_as_listening("/outputs/aux/03/src", 8)},
      {"the right output still reads the heard mix", reads_as_listening("/outputs/aux/04/src", 9)},
      {"the mixer stops answering after the last write",
       [this] { x32sim::silence_after_write(*sim, "/outputs/aux/04/src"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK(listen_to("Velko"));
    c.fault();
    sim->clear_log();
    EXPECT_FAILS_WITH(stop(), "Eigen IEM-mix nog niet bevestigd; herstelpunt blijft bewaard");
    // In each case both writes go out; what fails is the proof that they arrived.
    EXPECT_EQ(mixer_writes(), (std::vector<std::string>{"/outputs/aux/03/src ,i 14", "/outputs/aux/04/src ,i 15"}));
    EXPECT_EQ(journal_json()["session"]["phase"], "returning");
    // Both kinds of fault are cleared after each case, whichever was used. A scripted answer left
    // over would mislead the next stop, and the next listen_to needs the empty journal that this
    // return leaves.
    sim->update_faults([](x32sim::Faults& faults) { faults.silent = false; });
    sim->with_state([](x32sim::SimState& state) { state.scripts.clear(); });
    expect_zeft_returns();
  }
}

// The journal's folder cannot be flushed: the switching session is in the file but could be
// lost in a power cut, so nothing is switched; the app holds what the file holds, a way back.
TEST_F(ListenAlong, AJournalThatMayNotSurviveAPowerCutSwitchesNothing) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  auto plan = prepare("Velko");
  ASSERT_OK(plan);
  sim->clear_log();
  {
    // The fault lasts for this block only, because the return below has to write the journal
    // again.
    veltra_testing::FailingFolderFlush failing;
    EXPECT_FAILS_WITH(start("Velko", (*plan)["ticket"].get<std::string>()), "Input/output error (os error 5)");
  }
  EXPECT_TRUE(mixer_writes().empty());
  EXPECT_EQ(journal_json()["session"]["phase"], "switching");
  expect_zeft_returns();
  // The log still runs from before the start, so this covers the stop as well: both outputs never
  // left 14 and 15, and clearing the journal was all there was to do.
  EXPECT_TRUE(routing_writes().empty());
}

// The start's reply holds a proof with which an app that lost its journal can return the routing.
// It is accepted only without a session of the app's own, and for the same mixer identity.
TEST_F(ListenAlong, RecoverTakesAProofToAnAppWithoutJournal) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  auto started = listen_to("Velko");
  ASSERT_OK(started);
  const json proof = (*started)["proof"];
  ASSERT_TRUE(proof.is_object());
  EXPECT_FAILS_WITH(call("iem/recover", json{{"proof", proof}, {"confirm", true}}),
                    "Herstel eerst de bestaande IEM-luisterstand op deze brug");

  // The running controller still holds the session in memory, so deleting the file is not enough;
  // the restart makes the app forget it. The mixer stays on Velko's mix.
  std::filesystem::remove(journal());
  restart("Zeft");
  ASSERT_OK(connect());
  EXPECT_FAILS_WITH(call("iem/recover", json{{"proof", 7}, {"confirm", true}}), "IEM-herstelbewijs ongeldig");
  json other = proof;
  other["identity"][0] = "ANDERE-MIXER";
  EXPECT_FAILS_WITH(call("iem/recover", json{{"proof", other}, {"confirm", true}}),
                    "IEM-herstelbewijs hoort bij een andere gebruiker of mixer");
  // The identity decides and the address does not: the same mixer may have got another address in
  // the meantime.
  json moved = proof;
  moved["endpoint"] = "192.168.1.20:10023";  // the mixer's address changed since
  auto recovered = call("iem/recover", json{{"proof", moved}, {"confirm", true}});
  ASSERT_OK(recovered);
  EXPECT_EQ((*recovered)["blocked"], false);
  // Recover restores the routing itself; no stop follows it.
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_EQ(routed("/outputs/aux/04/src"), 15);
  EXPECT_EQ(journal_text(), R"({"session":null})");
}

// An admin device can see who is listening and end it, but can't listen along, since that needs a
// fixed band member.
TEST_F(ListenAlong, BeheerStopsWhoeverListens) {
  KORVALA_IN_NAMESPACE();
  become("Zeft");
  ASSERT_OK(connect());
  ASSERT_OK(listen_to("Velko"));
  // The device's owner is taken away: the call now runs for "admin".
  controller->data.device_owner.reset();
  controller->data.device_role = "admin";
  auto status = call("iem/status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["can_return"], true);
  EXPECT_EQ((*status)["listener"], "Zeft");
  EXPECT_FAILS_WITH(call("iem/choices"), "Kies eerst eenmalig het vaste bandlid van dit apparaat");
  // The member is checked before the function's name, so even an unknown name gets this text here,
  // where Zeft is told that the function is unknown.
  EXPECT_FAILS_WITH(call("iem/nothing"), "Kies eerst eenmalig het vaste bandlid van dit apparaat");
  // Kept to show that a stop from the admin side also renews the connection.
  const std::string id = controller->connection_id;
  ASSERT_OK(stop());
  EXPECT_NE(controller->connection_id, id);
  EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
  EXPECT_FALSE(controller->iem.session);
}

}  // namespace
}  // namespace korvala_core::testing

namespace korvala_core::testing {
namespace {

// Uses Tolvane, whose pair sits on the XLR outputs, so the block routing counts as well as the two
// sources. Each fault is undone or used up before the next one, so each refusal has a single
// cause.
TEST_F(ListenAlong, RefusalsOfThePlanAndOfTheReturn) {
  KORVALA_IN_NAMESPACE();
  become("Tolvane");
  ASSERT_OK(connect());
  // An XLR pair is offered and switched only while its output block reads 20.
  sim->set("/config/routing/OUT/1-4", {osc::Arg::Int(21)});
  auto choices = call("iem/choices");
  ASSERT_OK(choices);
  EXPECT_EQ((*choices)["outputs"], json::array());
  EXPECT_FAILS_WITH(prepare("Velko"), "XLR-routing is veranderd; er is niets omgeschakeld");
  sim->set("/config/routing/OUT/1-4", {osc::Arg::Int(20)});
  choices = call("iem/choices");
  ASSERT_OK(choices);
  EXPECT_EQ((*choices)["outputs"], json::parse(R"([{"id":"main:1","label":"XLR 1/2"}])"));

  sim->set("/outputs/main/02/invert", {osc::Arg::Int(1)});
  EXPECT_FAILS_WITH(prepare("Velko"), "Deze stereo-uitgang bevat niet jouw volledige mix. Er is niets omgeschakeld");
  sim->set("/outputs/main/02/invert", {osc::Arg::Int(0)});
  // (Through the API the scene check finds an unlinked pair first and drops the link.)
  sim->set("/config/buslink/5-6", {osc::Arg::Int(0)});
  EXPECT_FAILS_WITH(controller->iem.prepare(*controller->x32, "Tolvane", "Velko"),
                    "De andere mix is geen gekoppeld stereopaar");
  sim->set("/config/buslink/5-6", {osc::Arg::Int(1)});
  sim->script("/xinfo", {{osc::Arg::Text("192.168.50.2"), osc::Arg::Text("X32RACK-0A-1B-2C"), osc::Arg::Text("X3"),
                          osc::Arg::Text("4.06")}});
  EXPECT_FAILS_WITH(prepare("Velko"), "Mixeridentiteit voor IEM-controle ontbreekt");
  sim->script("/xinfo", {{osc::Arg::Text("192.168.50.2"), osc::Arg::Text("X32RACK-0A-1B-2C"), osc::Arg::Text("X32RACK"),
                          osc::Arg::Text("")}});
  EXPECT_FAILS_WITH(prepare("Velko"), "IEM-herstelbestand ongeldig; origineel is behouden");
  sim->script("/outputs/main/01/pos", {{osc::Arg::Float(8.0f)}});
  // The value 8 is right but arrives as a float; a read-back must have the right type too.
  EXPECT_FAILS_WITH(prepare("Velko"), "Ongeldige uitgangsteruglezing: /outputs/main/01/pos");

  // Switching is refused during a listening mode lock and while storage is blocked.
  auto plan = prepare("Velko");
  ASSERT_OK(plan);
  controller->storage_blocked = true;
  EXPECT_FAILS_WITH(start("Velko", (*plan)["ticket"].get<std::string>()),
                    "IEM-omschakelen is tijdens deze vergrendeling niet beschikbaar");
  // The same ticket starts the switch below, so a refusal because of the lock does not use it up.
  controller->storage_blocked = false;

  // The XLR block changed during the switch: nothing more is written.
  ASSERT_OK(start("Velko", (*plan)["ticket"].get<std::string>()));
  EXPECT_EQ(routed("/outputs/main/01/src"), 8);
  EXPECT_EQ(controller->iem.own_output(*controller->x32, "Tolvane").error(),
            "Dit bandlid luistert momenteel mee; zijn mix wordt niet gewijzigd");
  // Tolvane's XLR pair now carries Velko's mix too, but the answer lists just Velko's own pair,
  // Aux 5/6.
  auto velko = controller->iem.own_output(*controller->x32, "Velko");
  ASSERT_OK(velko);
  EXPECT_EQ(*velko, json::parse(R"([{"output":{"bank":"aux","left":5},
      "routes":[{"invert":0,"pos":8,"src":8},{"invert":0,"pos":8,"src":9}]}])"));
  sim->set("/config/routing/OUT/1-4", {osc::Arg::Int(21)});
  sim->clear_log();
  EXPECT_FAILS_WITH(stop(), "XLR-blokrouting is extern gewijzigd");
  EXPECT_TRUE(routing_writes().empty());
  sim->set("/config/routing/OUT/1-4", {osc::Arg::Int(20)});
  ASSERT_OK(stop());
  // Tolvane's buses 1 and 2, again with 3 added.
  EXPECT_EQ(routed("/outputs/main/01/src"), 4);
  EXPECT_EQ(routed("/outputs/main/02/src"), 5);
}

TEST_F(ListenAlong, AJournalOfAnotherMixerIsNotStoppedHere) {
  KORVALA_IN_NAMESPACE();
  become("Vrosk");
  // A second manager writes the file behind the running controller's back, which is why the
  // restart has to follow before the session counts.
  iem::Manager other = iem::Manager::open(journal());
  ASSERT_OK(other.commit(iem::testing::session_of("Vrosk", "Zeft", "listening", "192.168.50.3:10023")));
  restart("Vrosk");
  ASSERT_OK(connect());
  sim->clear_log();
  // The stored identity equals the simulator's and only the address differs. For a stop that is
  // enough to refuse, whereas a recover with a proof accepts a new address.
  EXPECT_FAILS_WITH(stop(), "Dit is niet de mixer van het IEM-herstelpunt");
  // The proof is null, yet the answer is about the session: an existing journal is checked before
  // the proof is looked at.
  EXPECT_FAILS_WITH(call("iem/recover", json{{"proof", nullptr}, {"confirm", true}}),
                    "Herstel eerst de bestaande IEM-luisterstand op deze brug");
  EXPECT_TRUE(routing_writes().empty());
  EXPECT_EQ(journal_json()["session"]["endpoint"], "192.168.50.3:10023");
}

}  // namespace
}  // namespace korvala_core::testing
