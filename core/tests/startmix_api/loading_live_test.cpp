// Preparing and loading start mixes against the simulated mixer (an X32 with stage routing and
// channels 29-30 linked): the reads of a preparation, the 30 s ticket and its context, the
// refusals before anything is read, and a link that changes while the journal is prepared.
#include <gtest/gtest.h>

#include "iem/session_fixture.hpp"

#include <korvala_core/startmix/records.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <x32sim/link_flip.hpp>

#include "controller/live_fixture.hpp"
#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using osc::Arg;

// Runs prepare and load against a connected simulator and checks both the answers and the exact
// messages that reached it. SetUp leaves a generated library behind, so a test can start with a
// preparation. That reads the mixer and stores a ticket with its journal in the controller; a load
// has to present the ticket's id under the same role and in an unchanged context. A load that
// passes those checks still ends at the release gate, so no mixer value is written.
constexpr const char* kReleaseGate =
    "Adviesmodus verandert geen mixerinstellingen. Automatisch afstellen en startmixen toepassen zijn geblokkeerd "
    "totdat de X32/Reaper-kalibratie en de afzonderlijk toegestane praktijkproeven zijn afgerond.";
// One text covers an expired ticket, a wrong id, another role and a changed context, so a test
// that expects it has to change a single thing at a time.
constexpr const char* kChanged = "Startmixbevestiging verlopen of context gewijzigd; niets herhaald";
constexpr const char* kNoBasis = "Geen actieve basis voor dit model. Alleen meten en tonen; geen startmix toepassen.";

// Adds a simulated X32 with one linked channel pair, a paired token and a generated library to the
// live fixture.
class StartmixLoading : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    x32sim::Identity identity;
    identity.model = "X32";
    identity.name = "X32-0A-1B-2C";
    sim->set_identity(identity);
    // The identity and the link are set before connect(), so the first reads of the controller
    // already see them.
    sim->set("/config/chlink/29-30", {Arg::Int(1)});
    c().data.device_role = "admin";
    // Gives 29 and 30 to one member and 31 to another, stored before the library is generated from
    // them.
    store_steps(c(), {band_step({29, 30}, "Dirvo-Kast"), band_step({31}, "Vrosk")});
    auto paired = c().api("pair", json{{"pin", "admin"}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
    ASSERT_OK(connect());
    // The request names no model, so this comes after connect(): the connected mixer supplies it.
    ASSERT_OK(as("admin", "startmix/generate", json{{"confirm", true}}));
  }

  veltra_support::Result<json> as(const std::string& role, const std::string& path, json body = json::object()) {
    c().user = role;
    return c().api(path, std::move(body), token, std::nullopt);
  }

  // A prepared start mix of Dirvo-Kast; answers the ticket.
  std::string prepare() {
    // A failed preparation is reported here and gives an empty ticket, so the caller goes on and
    // does not read a missing answer.
    auto prepared = as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}});
    EXPECT_OK(prepared);
    return prepared.ok() ? (*prepared)["ticket"].get<std::string>() : std::string();
  }

  veltra_support::Result<json> load(const std::string& ticket, const std::string& role = "Dirvo-Kast") {
    return as(role, "startmix/load", json{{"confirm", true}, {"ticket", ticket}});
  }

  // The log as "address" for queries and "address arg" for messages with arguments.
  std::vector<std::string> traffic(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto log = sim->log();
    for (std::size_t i = from; i < log.size(); ++i) {
      std::string line = log[i].address;
      for (const auto& arg : log[i].args) line += " " + arg.text();
      out.push_back(line);
    }
    return out;
  }

  std::filesystem::path folder() const { return dir.path() / "soundcheck-startmixes"; }

  std::string token;
};

// The 13 link reads in the order in which they are sent; the comparison is exact, so the order
// counts. From the bus links it has just 3-4, the pair this member's mix goes to.
std::vector<std::string> topology_reads() {
  return {"/config/auxlink/1-2",   "/config/auxlink/3-4",   "/config/auxlink/5-6",   "/config/auxlink/7-8",
          "/config/buslink/3-4",   "/config/chlink/17-18", "/config/chlink/19-20", "/config/chlink/21-22",
          "/config/chlink/23-24", "/config/chlink/25-26", "/config/chlink/27-28", "/config/chlink/29-30",
          "/config/chlink/31-32"};
}

// One fingerprint is 16 reads: routing, routing switch and "/info", followed by the 13 links.
// Reading it before and after the values shows whether the mixer changed in between.
std::vector<std::string> fence_reads() {
  std::vector<std::string> reads{"/node config/routing/IN", "/config/routing/routswitch", "/info"};
  for (auto& link : topology_reads()) reads.push_back(link);
  return reads;
}

TEST_F(StartmixLoading, PrepareReadsBehindTwoFingerprintsAndWritesNothing) {
  // Drops the traffic of connecting and generating, so the log holds this one preparation.
  sim->clear_log();
  // The member asks for the room channels as well. The preparation succeeds, but "room_unity"
  // comes back false and the confirmation speaks of the own mix only.
  auto prepared = as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}, {"room_unity", true}});
  ASSERT_OK(prepared);
  EXPECT_EQ((*prepared)["members"], 1);
  EXPECT_EQ((*prepared)["expires_ms"], 30000);
  EXPECT_EQ((*prepared)["room_unity"], false);
  EXPECT_EQ((*prepared)["can_apply"], false);
  EXPECT_EQ((*prepared)["release_gate"], kReleaseGate);
  EXPECT_EQ((*prepared)["confirmation"],
            "Laad deze startmix in je eigen IEM-mix. Nummerprofielen en andere mixen blijven behouden.");
  ASSERT_EQ((*prepared)["plans"].size(), 1u);
  EXPECT_EQ((*prepared)["plans"][0]["member"], "Dirvo-Kast");
  // Asserted, because the next line dereferences the ticket. The reference below holds until the
  // ticket is replaced or dropped.
  ASSERT_TRUE(c().startmix_ticket);
  const auto& ticket = *c().startmix_ticket;
  EXPECT_EQ((*prepared)["ticket"], ticket.id);
  EXPECT_TRUE(veltra_support::is_lower_uuid(ticket.id));
  EXPECT_EQ(ticket.requester, "Dirvo-Kast");
  EXPECT_EQ(ticket.journal.state, "prepared");
  EXPECT_EQ(ticket.journal.owners, (std::vector<std::string>{"Dirvo-Kast"}));

  // Nothing but queries and node reads reached the mixer.
  for (const auto& entry : sim->log()) {
    // A query is an address without arguments. "/node" is the exception, as it carries the
    // requested path as its argument.
    EXPECT_TRUE(entry.args.empty() || entry.address == "/node") << entry.address;
  }
  // After the mixer-path checks: "/info", the topology, a fingerprint, every value, a fingerprint.
  const auto seen = traffic();
  // The end of the list stands for "not found", which the ASSERT after the loop turns into a
  // failure.
  std::size_t start = seen.size();
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    // The same two reads also follow each other inside a fingerprint. Stopping at the first match
    // picks the opening "/info" and topology.
    if (seen[i] == "/info" && seen[i + 1] == "/config/auxlink/1-2") {
      start = i;
      break;
    }
  }
  ASSERT_LT(start, seen.size());
  // The expected list is 1 + 13 + 16 reads, then the journal's values, then 16 more.
  std::vector<std::string> expected{"/info"};
  for (auto& read : topology_reads()) expected.push_back(read);
  for (auto& read : fence_reads()) expected.push_back(read);
  // The addresses come from the journal itself, so each value to be restored later must really
  // have been read, in journal order.
  for (const auto& entry : ticket.journal.entries) {
    for (const auto& before : entry.before) expected.push_back(before.address);
  }
  for (auto& read : fence_reads()) expected.push_back(read);
  // Compares up to the end of the log, so an extra read after the second fingerprint would fail
  // too.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(start), seen.end()), expected);

  // Linked 29-30 on the stereo pair 3-4: the level of 29 carries three mirrors, 30 only its pan.
  const auto& entries = ticket.journal.entries;
  const auto level29 = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.command.path == "/ch/29/mix/03/level"; });
  ASSERT_NE(level29, entries.end());
  EXPECT_EQ(level29->command.mirrors,
            (std::vector<std::string>{"/ch/29/mix/04/level", "/ch/30/mix/03/level", "/ch/30/mix/04/level"}));
  EXPECT_EQ(level29->before[0], (startmix::Before{"/ch/29/mix/03/level", 0.0}));
  // Aux inputs 7-8 are linked on the simulator too, so aux 8 has only its pan.
  EXPECT_EQ(entries.size(), 12u * 3 - 2 + 15u * 3 + 1 + 1);
  // The fence is JSON kept as text: the mixer's address, the four texts of "/info" and the
  // topology. With the port in the address, another mixer at the same host gives a different
  // fence.
  const auto fence = json::parse(ticket.journal.fence);
  EXPECT_EQ(fence[0], "127.0.0.1:" + std::to_string(sim->port()));
  EXPECT_EQ(fence[1], (json{"V2.07", "X32-0A-1B-2C", "X32", "4.06"}));
  // The mixer answers a link as 1 or 0; the fence holds true or false.
  EXPECT_EQ(fence[2]["links"]["/config/chlink/29-30"], true);
  EXPECT_EQ(fence[2]["links"]["/config/chlink/31-32"], false);
}

TEST_F(StartmixLoading, TheTicketServesOneConfirmedLoadWithin30Seconds) {
  std::string ticket = prepare();
  // The text "true" does not count as a confirmation. This refusal leaves the ticket usable,
  // unlike the later ones.
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/load", json{{"confirm", "true"}, {"ticket", ticket}}),
                    "Bevestig de startmix");
  EXPECT_TRUE(c().startmix_ticket);
  // 29 s is still within the 30000 ms of the answer, so the load gets past the ticket checks and
  // meets the release gate.
  clock->advance(std::chrono::seconds(29));
  sim->clear_log();
  EXPECT_FAILS_WITH(load(ticket), kReleaseGate);
  for (const auto& entry : sim->log()) EXPECT_TRUE(entry.args.empty() || entry.address == "/node") << entry.address;
  // The gate comes before the journal is saved, so the next preparation does not find an uncertain
  // run.
  EXPECT_FALSE(std::filesystem::exists(folder() / "last-run.json"));
  // The ticket was used up by the refused load: a second try within the time asks for a new
  // preparation.
  EXPECT_FAILS_WITH(load(ticket), "Bereid de startmix opnieuw voor");

  ticket = prepare();
  // One second past the limit. The expired ticket is dropped as well, as the next line shows.
  clock->advance(std::chrono::seconds(31));
  EXPECT_FAILS_WITH(load(ticket), kChanged);
  EXPECT_FAILS_WITH(load(ticket), "Bereid de startmix opnieuw voor");

  ticket = prepare();
  EXPECT_FAILS_WITH(load("not-the-ticket"), kChanged);
  ticket = prepare();
  // A ticket belongs to the role that asked for it; even Beheer cannot load it.
  EXPECT_FAILS_WITH(load(ticket, "admin"), kChanged);

  ticket = prepare();
  // A new generation drops the ticket, since its journal was built from the previous library. The
  // refusal is therefore the one for a missing ticket, not for a changed context.
  ASSERT_OK(as("admin", "startmix/generate", json{{"confirm", true}}));
  EXPECT_FAILS_WITH(load(ticket), "Bereid de startmix opnieuw voor");

  // The confirmation is asked for first; a confirmed undo stops at the same gate as a load.
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/undo"), "Bevestig startmix ongedaan maken");
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/undo", json{{"confirm", true}}), kReleaseGate);
}

TEST_F(StartmixLoading, AChangedContextRefusesTheLoad) {
  // Each change happens between a successful preparation and its load, so the change itself is the
  // reason for the refusal.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"reconnect", [&] { ASSERT_OK(connect()); }},
      {"owner", [&] { c().data.device_owner = "Velko"; }},
      // What "iem/start" and "iem/stop" leave behind: a new connection id, no session.
      {"listen-along",
       [&] {
         // By the time of the load the session is gone again, so the new connection id is the
         // trace that remains.
         c().iem.session = iem::testing::session_of("Dirvo-Kast", "Velko", "listening");
         c().connection_id = veltra_support::uuid_v4();
         c().iem.session.reset();
         c().connection_id = veltra_support::uuid_v4();
       }},
      {"band lock",
       [&] {
         c().data.band_lock = global::Lock{veltra_support::uuid_v4(), c().data.device_id, "active", true,
                                           std::string("127.0.0.1"), 1, -26.0};
         c().band_listening = true;
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::string ticket = prepare();
    change();
    EXPECT_FAILS_WITH(load(ticket), kChanged);
    // Puts the owner and the lock back for the next case. The connection id is left as it is,
    // because the next preparation takes the current one into its ticket.
    c().data.device_owner.reset();
    c().data.band_lock.reset();
    c().band_listening = false;
  }
  // A duck stops every load in the mixer-path checks, before the ticket is looked at.
  const std::string ticket = prepare();
  c().data.duck = Duck{c().data.mixes, std::nullopt, false, std::string("127.0.0.1"), "live"};
  EXPECT_FAILS_WITH(load(ticket), "Zet eerst de groepsluisterstand uit");
  EXPECT_TRUE(c().startmix_ticket);
}

TEST_F(StartmixLoading, UncertainOutcomeAndChangingMixer) {
  // A journal still at "prepared" gives no outcome, so it counts as uncertain even with no entries
  // and no error.
  json journal = {{"id", veltra_support::uuid_v4()}, {"state", "prepared"}, {"room", false}, {"fence", "[]"},
                  {"entries", json::array()},        {"error", ""}};
  ASSERT_TRUE(veltra_support::write_atomic(folder() / "last-run.json", journal.dump()).ok());
  const char* kUncertain = "Vorige startmixuitkomst is onzeker. Eerst controleren en herstellen; niets herhaald.";
  sim->clear_log();
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}}), kUncertain);
  EXPECT_FAILS_WITH(as("admin", "startmix/all/prepare", json{{"members", {"Velko"}}, {"slot", "A"}}), kUncertain);
  const auto seen = traffic();
  // Neither refusal got as far as the link reads, so the journal is checked before the topology.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/config/chlink/29-30"), 0);
  // "undone" is a finished state, and the same preparation goes through again.
  journal["state"] = "undone";
  ASSERT_TRUE(veltra_support::write_atomic(folder() / "last-run.json", journal.dump()).ok());
  prepare();

  // A preparation reads this link three times: in the topology and in both fingerprints. With the
  // flip after the second read, the closing fingerprint is the one that differs.
  x32sim::flip_link_after(*sim, "/config/chlink/29-30", 2);
  // The preparation above left a ticket. Without this reset the check below could not show that
  // the failed one stored nothing.
  c().startmix_ticket.reset();
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}}), "Mixer veranderde tijdens voorbereiden");
  EXPECT_FALSE(c().startmix_ticket);
  // Channels 29-30 are no longer linked: the same start mix prepares against the new topology.
  EXPECT_EQ(sim->get("/config/chlink/29-30"), (std::vector<Arg>{Arg::Int(0)}));
  prepare();
}

TEST_F(StartmixLoading, ChecksBeforeTheJournal) {
  // The slot is case-sensitive: "a" is not taken as "A".
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "a"}}), "Kies Startmix A of B");
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}, {"member", "Velko"}}),
                    "Je kunt alleen je eigen startmix laden");
  EXPECT_FAILS_WITH(as("admin", "startmix/prepare", json{{"slot", "A"}, {"member", "Tolvane"}}),
                    "Bus 1 is de ButtKicker. Bevestig eerst de afzonderlijke IEM-bestemming van dit bandlid; bus 1 "
                    "blijft ongemoeid.");
  // The members have to be a list, not a single text, and the list may not be empty or name anyone
  // twice. The last case has a valid list and stops at the missing basis, so the list is checked
  // before the basis.
  const std::pair<json, const char*> all[] = {
      {json{{"slot", "A"}}, "Kies bewust de IEM-bestemmingen"},
      {json{{"members", "Velko"}, {"slot", "A"}}, "Kies bewust de IEM-bestemmingen"},
      {json{{"members", json::array()}, {"slot", "A"}}, "Kies iedere IEM-bestemming eenmaal"},
      {json{{"members", {"Velko", "Velko"}}, {"slot", "A"}}, "Kies iedere IEM-bestemming eenmaal"},
      {json{{"members", {"Velko", "Zeft", "Vrosk", "Dirvo-Kast", "Tolvane", "Velko"}}, {"slot", "A"}},
       "Kies iedere IEM-bestemming eenmaal"},
      {json{{"members", {"Velko", "admin"}}, {"slot", "A"}}, "Onbekend bandlid"},
      {json{{"members", {"Velko", "Zeft"}}, {"slot", "A"}}, kNoBasis},
  };
  for (const auto& [body, message] : all) {
    SCOPED_TRACE(body.dump());
    EXPECT_FAILS_WITH(as("admin", "startmix/all/prepare", body), message);
  }
  // The role is refused even though the member names just their own mix.
  EXPECT_FAILS_WITH(as("Velko", "startmix/all/prepare", json{{"members", {"Velko"}}, {"slot", "A"}}),
                    "Deze actie is alleen voor beheer");

  // With a basis measured on this mixer Beheer prepares several members with the room channels.
  c().soundcheck.active_basis = basis_on("X32", "4.06");
  auto several = as("admin", "startmix/all/prepare", json{{"members", {"Velko", "Zeft"}}, {"slot", "B"}, {"room_unity", true}});
  ASSERT_OK(several);
  EXPECT_EQ((*several)["members"], 2);
  EXPECT_EQ((*several)["room_unity"], true);
  EXPECT_EQ((*several)["confirmation"],
            "Laad deze IEM-startmixen en zet zaalkanalen 1–16 op de podium-X32 op 0 dB. Nummerprofielen blijven "
            "behouden.");
  // The room faders come after the member mixes in the journal, in channel order, so channel 16
  // closes it.
  EXPECT_EQ(c().startmix_ticket->journal.entries.back().command.path, "/ch/16/mix/fader");
  // A basis from other firmware refuses even a member's own preparation.
  c().soundcheck.active_basis = basis_on("X32", "4.13");
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}}), kNoBasis);
  // A member's own preparation needs no basis, so with this one removed the refusals below come
  // from "/info" and the link.
  c().soundcheck.active_basis.reset();

  const auto full = sim->get("/info");
  ASSERT_TRUE(full);
  // The first answer is complete and the second lacks its fourth text, the firmware.
  sim->script("/info", {*full, {Arg::Text("V2.07"), Arg::Text("X32-0A-1B-2C"), Arg::Text("X32")}});
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}}), "Mixerfirmware ontbreekt");
  // With two texts both model and firmware are missing; the model is the one reported.
  sim->script("/info", {*full, {Arg::Text("V2.07"), Arg::Text("X32-0A-1B-2C")}});
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}}), "Mixermodel ontbreekt");

  // A link has to be the integer 0 or 1. A float is refused rather than rounded to one of them.
  sim->set("/config/chlink/29-30", {Arg::Float(0.5f)});
  EXPECT_FAILS_WITH(as("Dirvo-Kast", "startmix/prepare", json{{"slot", "A"}}), "Ongeldige stereokoppeling");
}

}  // namespace
}  // namespace korvala_core::testing
