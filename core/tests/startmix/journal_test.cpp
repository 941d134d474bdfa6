// The commands of a load, the preparation of its journal through a transport, and the checks
// of a journal read back from disk.
#include <gtest/gtest.h>
#include <veltra_support/random.hpp>

#include <deque>
#include <functional>

#include <korvala_core/startmix/journal.hpp>
#include <veltra_support/files.hpp>

#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using startmix::Command;
using startmix::Journal;
using startmix::Plan;
using startmix::Topology;

// Every link the commands look at: channel and aux links off, the plans' bus links on.
Topology links(std::initializer_list<std::pair<const char*, bool>> changes = {}) {
  // The keys carry bare numbers: 17 gives "/config/chlink/17-18" and 1 gives
  // "/config/auxlink/1-2", whereas channel and bus paths pad to two digits, as in "/ch/05".
  Topology topology;
  for (int odd = 17; odd <= 31; odd += 2) {
    topology.links["/config/chlink/" + std::to_string(odd) + "-" + std::to_string(odd + 1)] = false;
  }
  for (int odd = 1; odd <= 7; odd += 2) {
    topology.links["/config/auxlink/" + std::to_string(odd) + "-" + std::to_string(odd + 1)] = false;
  }
  for (int odd = 1; odd <= 15; odd += 2) {
    topology.links["/config/buslink/" + std::to_string(odd) + "-" + std::to_string(odd + 1)] = true;
  }
  // Applied after the defaults, so a change wins over them. It can flip or add a link but not
  // remove one; a test that needs an absent link erases the key itself.
  for (const auto& [address, on] : changes) topology.links[address] = on;
  return topology;
}

// Compares the commands' own paths and not their mirrors, so an address that is merely mirrored
// gives null. The pointer points into `commands`, which has to outlive it.
const Command* find(const std::vector<Command>& commands, const std::string& path) {
  for (const auto& command : commands) {
    if (command.path == path) return &command;
  }
  return nullptr;
}

TEST(StartmixCommands, PlanCountsAndDestinations) {
  const Plan velko = plan_of("Velko", "A");
  // No plans at all falls outside the range of 1 to 5, just as six do below.
  EXPECT_FAILS_WITH(startmix::commands({}, links(), false), "Kies 1 tot 5 eigen IEM-startmixen");
  // Six copies are also duplicates of one another, so the expected message pins the order: the
  // count is checked before double destinations.
  EXPECT_FAILS_WITH(startmix::commands(std::vector<Plan>(6, velko), links(), false),
                    "Kies 1 tot 5 eigen IEM-startmixen");
  EXPECT_FAILS_WITH(startmix::commands({velko, velko}, links(), false), "Dubbele IEM-bestemming");
  // Velko's plan feeds the stereo pair 5-6, which needs that bus link on.
  EXPECT_FAILS_WITH(startmix::commands({velko}, links({{"/config/buslink/5-6", false}}), false),
                    "IEM-stereokoppeling wijkt af; geen startmix toegepast");
  // Equal left and right buses make the plan mono. Bus 7 lies in pair 7-8, which the defaults
  // link, so the plan is refused until that link is off: the link state must match the plan in
  // both directions.
  Plan mono = velko;
  mono.mix.bus = mono.mix.right_bus = 7;
  EXPECT_FAILS_WITH(startmix::commands({mono}, links(), false), "IEM-stereokoppeling wijkt af; geen startmix toegepast");
  EXPECT_OK(startmix::commands({mono}, links({{"/config/buslink/7-8", false}}), false));
  // An absent link is not read as "off". Channel links are off by default here, yet erasing 23-24
  // still stops the load.
  Topology missing = links();
  missing.links.erase("/config/chlink/23-24");
  EXPECT_FAILS_WITH(startmix::commands({velko}, missing, false), "Stereokoppeling /config/chlink/23-24 niet bevestigd");
  // Tolvane's mix sits on buses 1-2, and bus 1 may not be written. One such plan fails the whole
  // call, even next to Velko's valid one.
  Plan tolvane = plan_of("Tolvane", "A");
  EXPECT_FAILS_WITH(startmix::commands({velko, tolvane}, links(), false),
                    "Bus 1 is de ButtKicker. Bevestig eerst de afzonderlijke IEM-bestemming van dit bandlid; bus 1 "
                    "blijft ongemoeid.");
}

TEST(StartmixCommands, LinkedChannelsOnAStereoPair) {
  Plan plan = plan_of("Dirvo-Kast", "A");
  // Both sides share level and on state and differ in pan alone, which is what a linked pair
  // allows.
  plan.mix.sends.at("29") = {0.0, -20.0, true};
  plan.mix.sends.at("30") = {0.0, 20.0, true};
  auto commands = startmix::commands({plan}, links({{"/config/chlink/29-30", true}}), false);
  ASSERT_OK(commands);
  const Command* level = find(*commands, "/ch/29/mix/03/level");
  ASSERT_TRUE(level);
  // A send at 0 dB is the value 0.75.
  EXPECT_EQ(level->value, 0.75);
  // One write covers four addresses: the linked bus pair 3-4 times the linked channel pair 29-30.
  // The command's own path is left out of the mirrors.
  EXPECT_EQ(level->mirrors,
            (std::vector<std::string>{"/ch/29/mix/04/level", "/ch/30/mix/03/level", "/ch/30/mix/04/level"}));
  const Command* pan = find(*commands, "/ch/29/mix/03/pan");
  ASSERT_TRUE(pan);
  // Pan runs from -100 to 100 and maps onto 0 to 1: (-20 + 100) / 200 = 0.4.
  EXPECT_DOUBLE_EQ(pan->value, 0.4);
  EXPECT_TRUE(pan->mirrors.empty());
  // Pan is not shared across the channel link, so channel 30 gets its own command, while its level
  // and on state come along with channel 29.
  EXPECT_TRUE(find(*commands, "/ch/30/mix/03/pan"));
  EXPECT_FALSE(find(*commands, "/ch/30/mix/03/level"));
  EXPECT_FALSE(find(*commands, "/ch/30/mix/03/on"));
  // Channel 31 is not linked to 32, so its level is mirrored on the other bus of the pair and
  // nowhere else.
  EXPECT_EQ(find(*commands, "/ch/31/mix/03/level")->mirrors, (std::vector<std::string>{"/ch/31/mix/04/level"}));
  // 12 aux and FX returns and 15 channels with level, pan and on, one pan for channel 30, the master.
  EXPECT_EQ(commands->size(), 12u * 3 + 15u * 3 + 1 + 1);
  EXPECT_EQ(commands->front().path, "/auxin/01/mix/03/level");
  EXPECT_EQ(commands->back().path, "/bus/03/mix/fader");
  // The master of -10 dB is position 0.5, rounded to the fader's 1023 steps: 0.5 * 1023 = 511.5,
  // which becomes 512.
  EXPECT_DOUBLE_EQ(commands->back().value, 512.0 / 1023.0);
  EXPECT_EQ(commands->back().mirrors, (std::vector<std::string>{"/bus/04/mix/fader"}));

  Plan uneven = plan;
  // Half a dB of difference between the linked sides is enough to refuse the plan, since one level
  // command has to serve both.
  uneven.mix.sends.at("30").level_db = -0.5;
  EXPECT_FAILS_WITH(startmix::commands({uneven}, links({{"/config/chlink/29-30", true}}), false),
                    "Gekoppelde stereobron heeft ongelijke startniveaus");
  // Starts again from the even plan, so the on state is the one difference left. It is refused
  // with the same message as unequal levels.
  uneven = plan;
  uneven.mix.sends.at("30").on = false;
  EXPECT_FAILS_WITH(startmix::commands({uneven}, links({{"/config/chlink/29-30", true}}), false),
                    "Gekoppelde stereobron heeft ongelijke startniveaus");
}

TEST(StartmixCommands, LevelValuesAndRoomUnity) {
  Plan plan = plan_of("Velko", "A");
  // The ends of the scale and one value past it: -90 dB is 0, 10 dB is 1, and -95 dB is held at 0
  // instead of going negative.
  plan.mix.sends.at("17").level_db = -90.0;
  plan.mix.sends.at("18").level_db = 10.0;
  plan.mix.sends.at("19").level_db = -95.0;
  auto commands = startmix::commands({plan}, links(), true);
  ASSERT_OK(commands);
  EXPECT_EQ(find(*commands, "/ch/17/mix/05/level")->value, 0.0);
  EXPECT_EQ(find(*commands, "/ch/18/mix/05/level")->value, 1.0);
  EXPECT_EQ(find(*commands, "/ch/19/mix/05/level")->value, 0.0);
  // A send that is off still gets its command, with value 0, so the load switches it off
  // explicitly.
  EXPECT_EQ(find(*commands, "/ch/25/mix/05/on")->value, 0.0);
  // The third argument of commands() adds the faders of channels 1 to 16 at 0 dB: 0.75 * 1023 =
  // 767.25, rounded to 767.
  for (int channel = 1; channel <= 16; ++channel) {
    const std::string path = std::string("/ch/") + (channel < 10 ? "0" : "") + std::to_string(channel) + "/mix/fader";
    const Command* fader = find(*commands, path);
    ASSERT_TRUE(fader) << path;
    EXPECT_DOUBLE_EQ(fader->value, 767.0 / 1023.0);
    EXPECT_TRUE(fader->mirrors.empty());
  }
  // The room faders come after the bus master, which closes the list when they are not asked for.
  EXPECT_EQ(commands->back().path, "/ch/16/mix/fader");
}

// A transport whose reads and fingerprints the test decides, recording what was asked.
class FakeTransport final : public startmix::Transport {
 public:
  veltra_support::Result<double> read(std::string_view address) override {
    asked.emplace_back(address);
    // An address without a set value answers 0.5, which is in range, so a test sets just the
    // addresses it cares about.
    if (auto found = values.find(std::string(address)); found != values.end()) return found->second;
    return 0.5;
  }
  // Hands out the fingerprints in order and keeps repeating the last one, so a single entry means
  // an unchanged mixer and {"one", "two"} a change between the first and second call. An emptied
  // queue makes the call fail.
  veltra_support::Result<std::string> fence() override {
    asked.emplace_back("fence");
    if (fences.empty()) return veltra_support::fail("Geen teruglezing van /info");
    std::string next = fences.front();
    if (fences.size() > 1) fences.pop_front();
    return next;
  }
  std::map<std::string, double> values;
  std::deque<std::string> fences{"[\"same\"]"};
  // Reads and fingerprints share one list, so a test can check how they interleave.
  std::vector<std::string> asked;
};

TEST(StartmixJournal, PrepareReadsBetweenTwoEqualFingerprints) {
  const std::vector<Command> commands{{"/ch/29/mix/03/level", 0.75, {"/ch/29/mix/04/level"}},
                                      {"/bus/03/mix/fader", 0.5, {"/bus/04/mix/fader"}}};
  FakeTransport transport;
  // Gives the mirror another value than its path, to show that the old value is kept per address
  // and not once per command.
  transport.values["/ch/29/mix/04/level"] = 0.25;
  auto journal = Journal::prepare(commands, false, transport);
  ASSERT_OK(journal);
  // The fingerprints enclose all the reads, and within a command the path is read before its
  // mirrors.
  EXPECT_EQ(transport.asked, (std::vector<std::string>{"fence", "/ch/29/mix/03/level", "/ch/29/mix/04/level",
                                                       "/bus/03/mix/fader", "/bus/04/mix/fader", "fence"}));
  EXPECT_TRUE(veltra_support::is_lower_uuid(journal->id));
  EXPECT_EQ(journal->state, "prepared");
  EXPECT_EQ(journal->fence, "[\"same\"]");
  EXPECT_EQ(journal->error, "");
  EXPECT_FALSE(journal->pending);
  ASSERT_EQ(journal->entries.size(), 2u);
  EXPECT_EQ(journal->entries[0].before,
            (std::vector<startmix::Before>{{"/ch/29/mix/03/level", 0.5}, {"/ch/29/mix/04/level", 0.25}}));
  EXPECT_FALSE(journal->entries[0].done);

  // The fingerprint differs after the reads, so the old values may belong to different mixer
  // states and no journal is made.
  FakeTransport changed;
  changed.fences = {"[\"one\"]", "[\"two\"]"};
  EXPECT_FAILS_WITH(Journal::prepare(commands, false, changed), "Mixer veranderde tijdens voorbereiden");
  // The value read from a mirror must lie in 0 to 1 as well, because it is stored as a value to go
  // back to.
  FakeTransport high;
  high.values["/bus/04/mix/fader"] = 1.5;
  EXPECT_FAILS_WITH(Journal::prepare(commands, false, high), "Mixerwaarde buiten bereik");
  // Three reasons to refuse: a channel fader while the room flag is false, a value above 1, and a
  // mirror on bus 1 behind an acceptable path.
  for (const Command& unsafe : {Command{"/ch/05/mix/fader", 0.5, {}}, Command{"/bus/03/mix/fader", 1.5, {}},
                                Command{"/bus/03/mix/fader", 0.5, {"/bus/01/mix/fader"}}}) {
    FakeTransport fresh;
    EXPECT_FAILS_WITH(Journal::prepare({unsafe}, false, fresh), "Onveilig startmixadres");
    // The first fingerprint has been taken but no mixer value read: the command is checked before
    // its addresses are asked for.
    EXPECT_EQ(fresh.asked, (std::vector<std::string>{"fence"}));
  }
  FakeTransport room;
  // The same fader path that was refused above is accepted once the room flag is true.
  EXPECT_OK(Journal::prepare({Command{"/ch/05/mix/fader", 0.5, {}}}, true, room));
}

class StartmixJournalFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "last-run.json"; }
  void put(const nlohmann::json& journal) { put_text(journal.dump()); }
  // Takes raw text so that broken JSON can be stored too. A failed ASSERT here leaves this helper,
  // not the calling test.
  void put_text(const std::string& text) { ASSERT_TRUE(veltra_support::write_atomic(file(), text).ok()); }

  // The old values name the mirror before the path, so a journal that loads also shows that their
  // order is free. The explicit json::array calls matter: plain braces around pairs that start
  // with a string would build an object.
  static nlohmann::json entry() {
    return {{"command", {{"path", "/ch/29/mix/03/level"}, {"value", 0.75}, {"mirrors", {"/ch/29/mix/04/level"}}}},
            {"before", nlohmann::json::array({nlohmann::json::array({"/ch/29/mix/04/level", 0.5}),
                                              nlohmann::json::array({"/ch/29/mix/03/level", 0.5})})},
            {"done", false}};
  }
  // A journal that loads as it stands, with an id in capitals and the room flag false. Tests
  // change one member at a time.
  static nlohmann::json journal(const std::string& state) {
    return {{"id", "7C0C9AB1-59FF-4A4E-9D5E-2B4F0C3E9A11"}, {"state", state},   {"room", false},
            {"owners", {"Dirvo-Kast"}},                     {"pending", nullptr}, {"fence", "[]"},
            {"entries", {entry()}},                         {"error", ""}};
  }

  veltra_testing::TempDir dir;
};

TEST_F(StartmixJournalFile, UnreadableTooLargeDamagedAndInvalid) {
  EXPECT_FAILS_WITH(Journal::load(file()), "Geen startmixherstel beschikbaar");
  // One byte more than 2 MiB (2 * 1024 * 1024 + 1). Blanks are not valid JSON either, so the
  // message shows that size is checked before parsing.
  put_text(std::string(2097153, ' '));
  EXPECT_FAILS_WITH(Journal::load(file()), "Startmixjournaal te groot");
  put_text("{\"id\":");
  EXPECT_FAILS_WITH(Journal::load(file()), "Startmixjournaal beschadigd; bestand behouden");
  EXPECT_EQ(veltra_testing::read_file(file()), "{\"id\":");

  put(journal("done"));
  // Proves the base journal valid, so that a refusal below can be put down to the one change made.
  EXPECT_OK(Journal::load(file()));
  // With a single entry, pending may be 0 but not 1. The old values must cover the command's
  // addresses exactly: renaming the first to the path leaves the mirror without one and doubles
  // the path, and channel 30 is one too many. The fader of channel 5 fails because the room flag
  // is false.
  const std::function<void(nlohmann::json&)> invalid[] = {
      [](nlohmann::json& j) { j["entries"] = nlohmann::json::array(); for (int i = 0; i < 601; ++i) j["entries"].push_back(entry()); },
      [](nlohmann::json& j) { j["pending"] = 1; },
      [](nlohmann::json& j) { j["owners"] = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft", "Zeft"}; },
      [](nlohmann::json& j) { j["owners"] = {"admin"}; },
      [](nlohmann::json& j) { j["id"] = "abc"; },
      [](nlohmann::json& j) { j["entries"][0]["before"][0][0] = "/ch/29/mix/03/level"; },
      [](nlohmann::json& j) { j["entries"][0]["before"].push_back({"/ch/30/mix/03/level", 0.5}); },
      [](nlohmann::json& j) { j["entries"][0]["before"][1][1] = 1.5; },
      [](nlohmann::json& j) { j["entries"][0]["command"]["path"] = "/ch/05/mix/fader"; },
      [](nlohmann::json& j) { j["entries"][0]["command"]["mirrors"] = {"/main/st/mix/fader"}; },
  };
  for (const auto& change : invalid) {
    nlohmann::json broken = journal("done");
    change(broken);
    put(broken);
    SCOPED_TRACE(broken.dump());
    EXPECT_FAILS_WITH(Journal::load(file()), "Startmixjournaal ongeldig; niets herhaald");
  }
  // 600 entries is the last accepted count, against 601 above. The entries are identical, so
  // repeated commands do not make a journal invalid.
  nlohmann::json six_hundred = journal("done");
  six_hundred["entries"] = nlohmann::json::array();
  for (int i = 0; i < 600; ++i) six_hundred["entries"].push_back(entry());
  put(six_hundred);
  EXPECT_OK(Journal::load(file()));
}

TEST_F(StartmixJournalFile, Recoverable) {
  // Goes through the file, so the state names used below must also pass the checks of load().
  // EXPECT_OK does not stop the test, hence the ok() check before the journal is used.
  const auto recoverable = [&](const std::string& state, bool done, std::optional<int> pending) {
    nlohmann::json j = journal(state);
    j["entries"][0]["done"] = done;
    j["pending"] = pending ? nlohmann::json(*pending) : nlohmann::json(nullptr);
    put(j);
    auto loaded = Journal::load(file());
    EXPECT_OK(loaded);
    return loaded.ok() && Journal::recoverable(*loaded);
  };
  // In state "done" the entry itself must be done for there to be something to recover.
  EXPECT_TRUE(recoverable("done", true, std::nullopt));
  EXPECT_FALSE(recoverable("done", false, std::nullopt));
  // While running, a pending entry is enough although nothing is marked done.
  EXPECT_TRUE(recoverable("running", false, 0));
  // The colon counts: "writing:" with or without a number qualifies, plain "writing" does not.
  EXPECT_TRUE(recoverable("writing:", false, 0));
  EXPECT_TRUE(recoverable("writing:3", true, std::nullopt));
  EXPECT_FALSE(recoverable("writing", true, 0));
  // These states are not recoverable, even with an entry that is both done and pending.
  EXPECT_FALSE(recoverable("prepared", true, 0));
  EXPECT_FALSE(recoverable("undone", true, 0));
}

}  // namespace
}  // namespace korvala_core::testing
