// "ruvo/native" through the app API without a mixer: who may call it, the body's limits, the
// journal reader and the actions that run without a card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "controller/api_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Sends bodies to "ruvo/native" under the session in `token` and checks the answer against the
// journal file. Switching the user ends that session, so a test that does so must put the new
// token in `token` before its next native() call.
class RuvoNative : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The function asks for Beheer on a Beheer device, so both halves are set up here: the device
    // role is stored as "admin" and the session is paired as "admin".
    store([](Data& d) { d.device_role = "admin"; });
    token = pair("admin");
  }
  veltra_support::Result<json> native(json body) { return as(token, "ruvo/native", std::move(body)); }
  std::filesystem::path journal() const { return dir_.path() / "ruvo-journal.json"; }
  // Parses the file itself instead of asking read_log, so the tests see what is stored and not
  // what the reader masks on the way out. The file must exist.
  json rows() const { return json::parse(veltra_testing::read_file(journal()))["entries"]; }

  std::string token;
};

TEST_F(RuvoNative, OnlyABeheerDeviceMayCallIt) {
  // Replaces the role stored by SetUp, so neither the device nor the session paired next is
  // Beheer.
  store([](Data& d) { d.device_role = "Velko"; });
  const std::string member = pair("Velko");
  EXPECT_FAILS_WITH(as(member, "ruvo/native", json{{"op", "read"}, {"tool", "read_log"}, {"input", json::object()}}),
                    "Deze actie is alleen voor Beheer op een beheertoestel");
  // An unknown token is answered as an ended session; the body, which names no tool, is not what
  // gets refused.
  EXPECT_FAILS_WITH(as("onbekend", "ruvo/native", json{{"op", "read"}}), "Sessie verlopen. Koppel de app opnieuw.");
}

TEST_F(RuvoNative, BodyLimitsAndOperations) {
  // {"input":{},"op":"read","tool":"…"} is 34 bytes around the tool name.
  const auto sized = [](std::size_t bytes) {
    // `bytes` must be at least 34, because the subtraction is unsigned and would wrap around to a
    // huge length.
    return json{{"op", "read"}, {"tool", std::string(bytes - 34, 'x')}, {"input", json::object()}};
  };
  // Checks the count of 34 itself; if the layout of the body changed, the two limits below would
  // be tested at the wrong size.
  ASSERT_EQ(sized(16'384).dump().size(), 16'384u);
  // At exactly 16,384 bytes the body gets as far as the tool lookup, which does not know the name.
  // One byte more and the size is what refuses it.
  EXPECT_FAILS_WITH(native(sized(16'384)), "Deze Beheer-leesfunctie is niet aangesloten");
  EXPECT_FAILS_WITH(native(sized(16'385)), "Ruvo-opdracht te groot");

  // The tools are divided over the operations: "reconnect" is turned away from "small" because it
  // needs a card, and "export_config" cannot be prepared at all. For iem_listen the action
  // decides: "start" needs a card, while "stop" passes that point and meets a check of its own. A
  // random id and a random ticket stand for ones that were never given out or have lapsed.
  const std::pair<json, const char*> refused[] = {
      {json::object(), "Ruvo-opdracht ontbreekt"},
      {json{{"op", 1}}, "Ruvo-opdracht ontbreekt"},
      {json{{"op", "delete"}}, "Onbekende technische Ruvo-opdracht"},
      {json{{"op", "read"}, {"tool", "read_log"}}, "Ongeldige technische Ruvo-invoer"},
      {json{{"op", "read"}, {"tool", 5}, {"input", json::object()}}, "Tool ontbreekt"},
      {json{{"op", "small"}, {"tool", "reconnect"}, {"input", json::object()}}, "Deze actie vraagt een bevestigingskaart"},
      {json{{"op", "small"}, {"tool", "iem_listen"}, {"input", {{"action", "start"}, {"member", ""}, {"reason", "r"}}}},
       "Deze actie vraagt een bevestigingskaart"},
      {json{{"op", "small"}, {"tool", "iem_listen"}, {"input", {{"action", "stop"}, {"member", "Velko"}, {"reason", "r"}}}},
       "Ongeldige stopopdracht"},
      {json{{"op", "prepare"}, {"tool", "export_config"}, {"input", json::object()}}, "Technische tool niet toegestaan"},
      {json{{"op", "result"}, {"id", 3}}, "Opdracht-ID ontbreekt"},
      {json{{"op", "result"}, {"id", veltra_support::uuid_v4()}}, "Quenmar-opdracht niet gevonden"},
      {json{{"op", "prepare_undo"}, {"id", nullptr}}, "Opdracht-ID ontbreekt"},
      {json{{"op", "execute"}, {"ticket", 1}}, "Ticket ontbreekt"},
      {json{{"op", "execute"}, {"ticket", veltra_support::uuid_v4()}},
       "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel"},
      {json{{"op", "read"}, {"tool", "read_admin_overview"}, {"input", {{"area", "netwerk"}}}},
       "Dit overzicht is hier niet aangesloten"},
  };
  for (const auto& [body, text] : refused) {
    SCOPED_TRACE(body.dump());
    EXPECT_FAILS_WITH(native(body), text);
  }
  // Covers the whole test: a body refused at this stage may not open a row, not even one that ends
  // as rejected.
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(RuvoNative, ReadLogAnswersTheNewestRowsScrubbed) {
  // `lines` stays JSON so that fractions and strings reach the function with their type intact.
  const auto read_log = [&](json lines) {
    return native(json{{"op", "read"}, {"tool", "read_log"}, {"input", {{"app", "korvala"}, {"lines", lines}}}});
  };
  ASSERT_OK(read_log(50));
  EXPECT_EQ((*read_log(50))["entries"], json::array());  // no journal file yet

  // 0 and 51 lie just outside the range. 50.0 has an allowed value but is not an integer, so the
  // type counts as well as the number.
  for (const json& lines : {json(0), json(51), json(2.5), json(50.0), json("5")}) {
    SCOPED_TRACE(lines.dump());
    EXPECT_FAILS_WITH(read_log(lines), "Kies Korvala en 1 tot 50 journaalregels");
  }
  EXPECT_FAILS_WITH(native(json{{"op", "read"}, {"tool", "read_log"}, {"input", {{"app", "quenmar"}, {"lines", 1}}}}),
                    "Kies Korvala en 1 tot 50 journaalregels");
  // Both known members are right here; the extra one alone makes the input invalid.
  EXPECT_FAILS_WITH(native(json{{"op", "read"}, {"tool", "read_log"},
                                {"input", {{"app", "korvala"}, {"lines", 1}, {"extra", 1}}}}),
                    "Ongeldige technische Ruvo-invoer");

  // 60 rows on file, one of them with an address written by an older version: the reader
  // masks what it shows as well.
  json entries = json::array();
  // Rows are filed oldest first, so n = 59 is the newest one, and that is the row with the
  // address.
  for (int i = 0; i < 60; ++i) {
    entries.push_back(json{{"id", veltra_support::uuid_v4()}, {"state", "verified"}, {"n", i},
                           {"note", i == 59 ? "mixer 192.168.50.2:10023" : "ok"}});
  }
  // The unnamed stream closes at the end of the statement, so the file is complete before read_log
  // opens it.
  std::ofstream(journal()) << json{{"entries", entries}, {"version", 1}}.dump();
  const auto answer = read_log(50);
  ASSERT_OK(answer);
  ASSERT_EQ((*answer)["entries"].size(), 50u);
  // The answer runs from newest to oldest: index 0 is n = 59 and index 49 is n = 59 - 49 = 10, so
  // rows 0 to 9 are left out. The port is masked together with the address.
  EXPECT_EQ((*answer)["entries"][0]["n"], 59);
  EXPECT_EQ((*answer)["entries"][0]["note"], "mixer [afgeschermd]");
  EXPECT_EQ((*answer)["entries"][49]["n"], 10);
}

TEST_F(RuvoNative, SwitchUserRunsWithoutACardAndIsJournalled) {
  const auto small = [&](json profile, json reason) {
    return native(json{{"op", "small"}, {"tool", "switch_user"}, {"input", {{"profile", profile}, {"reason", reason}}}});
  };
  // A reason of blanks counts as missing and is refused before a row is opened, so there is still
  // no file.
  EXPECT_FAILS_WITH(small("Zeft", " "), "Reden ontbreekt");
  EXPECT_FALSE(std::filesystem::exists(journal()));

  // This input is well formed, so the row is opened first. The switch then fails, and the row ends
  // as "rejected" with the same error text the caller receives.
  const auto refused = small("Niemand", "Soundcheck");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(rows()[0]["state"], "rejected");
  EXPECT_EQ(rows()[0]["result"], (json{{"error", refused.error()}}));

  const auto switched = small("Zeft", "Soundcheck Zeft");
  ASSERT_OK(switched);
  EXPECT_EQ((*switched)["content"], "Mixweergave gewisseld; open kaarten zijn vervallen.");
  // The page goes on with the token of the new view; the old one has ended.
  const json& view = (*switched)["switch"];
  EXPECT_EQ(view["role"], "Zeft");
  EXPECT_TRUE(view["state"].is_object());
  ASSERT_TRUE(view["token"].is_string());
  // Copied before `token` is overwritten, to show afterwards that the old session no longer works.
  const std::string old_token = token;
  token = view["token"].get<std::string>();
  EXPECT_NE(token, old_token);
  // The body lacks its tool and input, yet the answer is about the session: the token is checked
  // first.
  EXPECT_FAILS_WITH(as(old_token, "ruvo/native", json{{"op", "read"}}), "Sessie verlopen. Koppel de app opnieuw.");
  EXPECT_OK(native(json{{"op", "read"}, {"tool", "read_log"}, {"input", {{"app", "korvala"}, {"lines", 1}}}}));
  // The undo is an ordinary switch_user call back to the view before, with its reason filled in,
  // so it passes through the same checks and gets a row of its own.
  EXPECT_EQ((*switched)["undo"],
            (json{{"name", "switch_user"}, {"input", {{"profile", "admin"}, {"reason", "Terug naar vorige weergave"}}}}));
  const json journal_rows = rows();
  // One row for the refused profile and one for the switch; neither the call with the old token
  // nor read_log left any.
  ASSERT_EQ(journal_rows.size(), 2u);
  EXPECT_EQ(journal_rows[1]["tool"], "switch_user");
  EXPECT_EQ(journal_rows[1]["state"], "verified");
  EXPECT_EQ(journal_rows[1]["who"], "Beheer via Ruvo");
  EXPECT_EQ(journal_rows[1]["before"], (json{{"view", "admin"}}));
  EXPECT_EQ(journal_rows[1]["input"], (json{{"profile", "Zeft"}, {"reason", "Soundcheck Zeft"}}));
  // The result on file holds the view alone. The new token went to the caller and is not written
  // to disk.
  EXPECT_EQ(journal_rows[1]["result"], (json{{"view", "Zeft"}}));
  EXPECT_EQ(c().user, std::optional<std::string>("Zeft"));
}

// `levels` arrays, one inside the other: [[[...]]].
json nested(std::size_t levels) {
  json value = json::array();
  json* inner = &value;
  // Starts at 1 because `value` is already one level: nested(3) adds two arrays and gives [[[]]].
  for (std::size_t i = 1; i < levels; ++i) inner = &inner->emplace_back(json::array());
  return value;
}

TEST_F(RuvoNative, DeeplyNestedInputIsRefusedBeforeAnyRowIsWritten) {
  const auto small = [](json profile) {
    return json{{"op", "small"}, {"tool", "switch_user"}, {"input", {{"profile", std::move(profile)}, {"reason", "r"}}}};
  };
  // Puts one valid row on file, so that the comparison after the refusals has something to lose.
  const auto switched = native(small("Zeft"));
  ASSERT_OK(switched);
  token = (*switched)["switch"]["token"].get<std::string>();  // the view changed
  const std::string before = veltra_testing::read_file(journal());

  // The body's own object and its input take two levels above the profile.
  const json refused[] = {
      small(nested(63)),
      small(nested(300)),
      small(nested(2000)),
      json{{"op", "prepare"}, {"tool", "propose_mix_change"}, {"input", {{"member", "Zeft"}, {"changes", nested(80)},
                                                                        {"reason", "r"}}}},
      json{{"op", "execute"}, {"ticket", nested(300)}},
  };
  for (const json& body : refused) EXPECT_FAILS_WITH(native(body), "Ruvo-opdracht te diep genest");
  EXPECT_EQ(veltra_testing::read_file(journal()), before);

  // 64 levels in all still reach the user switch, which refuses a profile that is no name; the
  // journal stays readable and later actions run.
  EXPECT_FALSE(native(small(nested(62))).ok());
  // The rejected row may carry the 62 levels itself. Under the file, its entries, the row and the
  // input object that makes at most 66, well within the 256 the journal reader takes, so rows()
  // can still parse it.
  EXPECT_EQ(rows().back()["state"], "rejected");
  ASSERT_OK(native(small("Velko")));
  EXPECT_EQ(rows().back()["state"], "verified");
}

TEST_F(RuvoNative, AnUnreadableJournalStopsEveryJournalledAction) {
  // Valid JSON whose row id is no UUID, so the file is refused for its content and not as damaged.
  std::ofstream(journal()) << "{\"entries\":[{\"id\":\"abc\"}],\"version\":1}";
  const std::string before = veltra_testing::read_file(journal());
  const json small{{"op", "small"}, {"tool", "switch_user"}, {"input", {{"profile", "Zeft"}, {"reason", "r"}}}};
  EXPECT_FAILS_WITH(native(small), "Ruvo-journaal ongeldig");
  // Preparing a card already consults the journal, so no ticket is handed out whose execution
  // could not be recorded.
  EXPECT_FAILS_WITH(native(json{{"op", "prepare"}, {"tool", "scene_action"},
                                {"input", {{"action", "backup"}, {"scene_id", ""}, {"name", "n"}, {"reason", "r"}}}}),
                    "Ruvo-journaal ongeldig");
  EXPECT_FAILS_WITH(native(json{{"op", "read"}, {"tool", "read_log"}, {"input", {{"app", "korvala"}, {"lines", 5}}}}),
                    "Ruvo-journaal ongeldig");
  EXPECT_EQ(veltra_testing::read_file(journal()), before);
  // The switch itself did not happen either: the journal is read before the action, not after it.
  EXPECT_NE(c().user, std::optional<std::string>("Zeft"));
}

}  // namespace
}  // namespace korvala_core::testing
