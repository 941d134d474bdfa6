// The listen-along ground without a mixer: the band's wiring, the session rules, the journal
// file's opening and commits, and the status view.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <korvala_core/iem/manager.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "iem/session_fixture.hpp"

namespace korvala_core::iem {
namespace {

using nlohmann::json;
using testing::session_of;
using veltra_testing::read_file;

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a manager opens it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(IemWiring, MembersBusesAndOutputPairs) {
  EXPECT_EQ(*bus("Tolvane"), 1u);
  EXPECT_EQ(*bus("Zeft"), 11u);
  // Names match by exact case, and admin has no bus of its own.
  EXPECT_FAILS_WITH(bus("tolvane"), "Kies eerst eenmalig het vaste bandlid van dit apparaat");
  EXPECT_FAILS_WITH(bus("admin"), "Kies eerst eenmalig het vaste bandlid van dit apparaat");
  EXPECT_EQ(*fixed_outputs("Vrosk"), (std::vector<Output>{{"aux", 1}}));
  EXPECT_EQ(*fixed_outputs("Dirvo-Kast"), (std::vector<Output>{{"main", 3}}));
  EXPECT_TRUE(owns("Zeft", Output{"aux", 3}));
  EXPECT_FALSE(owns("Zeft", Output{"main", 3}));
  EXPECT_FALSE(owns("admin", Output{"aux", 3}));
  // The argument of path picks the side, counted from 0, and is added to the left output: main 1
  // with side 1 gives 02, padded to two digits.
  EXPECT_EQ((Output{"main", 1}).path(1), "/outputs/main/02/src");
  EXPECT_EQ((Output{"aux", 5}).path(1), "/outputs/aux/06/src");
  EXPECT_EQ((Output{"aux", 3}).address(0, "pos"), "/outputs/aux/03/pos");
  EXPECT_EQ((Output{"main", 1}).label(), "XLR 1/2");
  const auto desired = session_of("Zeft", "Velko", "switching").desired();
  // The fields are source, tap position and invert. Listening to Velko puts source 8 on the left
  // and 9 on the right, both at position 8.
  EXPECT_EQ(desired[0], (Route{8, 8, 0}));
  EXPECT_EQ(desired[1], (Route{9, 8, 0}));
}

TEST(IemSession, ValidationRulesInOrder) {
  constexpr const char* kPair = "Alleen een stereo Aux- of XLR-paar is beschikbaar";
  constexpr const char* kInvalid = "IEM-herstelbestand ongeldig; origineel is behouden";
  struct Case {
    const char* what;
    // A plain function pointer is enough because no lambda in the table captures anything.
    void (*change)(Session&);
    const char* error;  // null: valid
  };
  // The pair rule runs first: main 9 together with an unknown listener still reports the pair.
  // Main 7 gets past that rule and is refused later with the general text, so the two messages
  // tell which stage stopped the session.
  const Case cases[] = {
      {"valid", [](Session&) {}, nullptr},
      {"main 2", [](Session& s) { s.output = {"main", 2}; }, kPair},
      {"aux 7", [](Session& s) { s.output = {"aux", 7}; }, kPair},
      {"main 9 before an unknown listener", [](Session& s) { s.output = {"main", 9}; s.listener = "x"; }, kPair},
      {"main 7", [](Session& s) { s.output = {"main", 7}; }, kInvalid},
      {"unknown target", [](Session& s) { s.target = "admin"; }, "Kies eerst eenmalig het vaste bandlid van dit apparaat"},
      {"listener is target", [](Session& s) { s.target = s.listener; }, kInvalid},
      {"id", [](Session& s) { s.id = "not-a-uuid"; }, kInvalid},
      {"endpoint without port", [](Session& s) { s.endpoint = "192.168.50.2"; }, kInvalid},
      {"endpoint port too big", [](Session& s) { s.endpoint = "192.168.50.2:65536"; }, kInvalid},
      {"two identity entries", [](Session& s) { s.identity.pop_back(); }, kInvalid},
      {"identity entry of 101 bytes", [](Session& s) { s.identity[2] = std::string(101, 'a'); }, kInvalid},
      {"empty firmware", [](Session& s) { s.identity[2].clear(); }, kInvalid},
      {"phase", [](Session& s) { s.phase = "Listening"; }, kInvalid},
      {"tap position 7", [](Session& s) { s.before[0].pos = 7; }, kInvalid},
      {"inverted", [](Session& s) { s.before[1].invert = 1; }, kInvalid},
      {"additional pair", [](Session& s) { s.additional.push_back({s.output, s.before}); }, kInvalid},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh valid session, so a failure comes from that one change and
    // not from an earlier row.
    Session session = session_of("Zeft", "Velko", "listening");
    c.change(session);
    const auto valid = session.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(valid.ok()) << c.what << ": " << valid.error();
    } else {
      SCOPED_TRACE(c.what);
      EXPECT_FAILS_WITH(valid, c.error);
    }
  }
}

class IemJournal : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir.path() / "iem-recovery.json"; }
  // Opens from the file alone, so a test sees what a restarted app would find and nothing that an
  // earlier manager held in memory.
  Manager reopen() const { return Manager::open(path()); }
  std::string valid_text() const { return *journal_text(Journal{session_of("Zeft", "Velko", "listening")}); }
  veltra_testing::TempDir dir;
};

TEST_F(IemJournal, CommitWritesCompactTextInFieldOrder) {
  Manager manager = reopen();
  // A file that does not exist yet is a normal start: no session and no error.
  EXPECT_FALSE(manager.session || manager.load_error);
  ASSERT_OK(manager.commit(session_of("Zeft", "Velko", "switching")));
  // The whole text is compared, so a renamed, reordered or added field fails here. Opening refuses
  // unknown keys, which makes such a change matter for journals already on disk.
  EXPECT_EQ(read_file(path()),
            R"({"session":{"id":"6f1c2a4e-8b1d-4c3e-9f0a-1b2c3d4e5f60","listener":"Zeft","target":"Velko",)"
            R"("endpoint":"192.168.50.2:10023","identity":["X32RACK-0A-1B-2C","X32RACK","4.06"],)"
            R"("output":{"bank":"aux","left":3},"before":[{"src":14,"pos":8,"invert":0},)"
            R"({"src":15,"pos":8,"invert":0}],"additional":[],"phase":"switching"}})");
  // Only the owner may read and write the journal. The mask limits the comparison to the
  // permission bits.
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Manager again = reopen();
  ASSERT_TRUE(again.session);
  EXPECT_EQ(again.session->phase, "switching");
  // The verified flag is not part of the journal, so a reopened session starts unverified even
  // though its phase was kept.
  EXPECT_FALSE(again.verified);

  // Ending a session writes an explicit null and leaves the file in place.
  ASSERT_OK(manager.commit(std::nullopt));
  EXPECT_EQ(read_file(path()), R"({"session":null})");
  EXPECT_FALSE(manager.session);
}

// While it lives this process can open no further file, so a write fails before its rename.
class NoMoreFiles {
 public:
  NoMoreFiles() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open returns the lowest free descriptor, so every number below it is in use. If it returns
    // 7, a limit of 7 allows only 0 to 6, and the next open fails.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would put the limit back a second time, possibly while another object still counts on
  // the lowered one.
  NoMoreFiles(const NoMoreFiles&) = delete;
  NoMoreFiles& operator=(const NoMoreFiles&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(IemJournal, AFailedCommitChangesNothing) {
  Manager manager = reopen();
  ASSERT_OK(manager.commit(session_of("Zeft", "Velko", "switching")));
  const std::string before = read_file(path());
  auto failed = [&] {
    // The limit covers only the commit. It ends with the lambda, because read_file below needs a
    // descriptor again.
    NoMoreFiles limit;
    return manager.commit(std::nullopt);
  }();
  EXPECT_FAILS_WITH(failed, "Too many open files (os error 24)");
  // The manager must keep the old session when the write fails; otherwise memory would say the
  // session is over while the file still holds it.
  ASSERT_TRUE(manager.session);
  EXPECT_EQ(manager.session->phase, "switching");
  EXPECT_EQ(read_file(path()), before);
}

// The folder flush fails after the rename: the commit fails (nothing may be switched on it),
// but the manager holds what the file now holds.
TEST_F(IemJournal, ACommitWhoseFolderIsNotFlushedFailsAndIsHeld) {
  Manager manager = reopen();
  auto failed = [&] {
    veltra_testing::FailingFolderFlush failing;
    return manager.commit(session_of("Zeft", "Velko", "switching"));
  }();
  EXPECT_FAILS_WITH(failed, "Input/output error (os error 5)");
  ASSERT_TRUE(manager.session);
  EXPECT_EQ(manager.session->phase, "switching");
  // Reading the file again proves that the rename did happen, so holding the new session is what
  // keeps memory and file equal.
  Manager again = reopen();
  ASSERT_TRUE(again.session);
  EXPECT_EQ(again.session->phase, "switching");
}

TEST_F(IemJournal, OpeningKeepsEveryBadFileAsItIs) {
  constexpr const char* kUnreadable = "IEM-herstelbestand onleesbaar; origineel behouden";
  std::string at_limit = valid_text();
  // Trailing spaces are valid JSON, so the text grows to exactly kJournalMaxBytes without changing
  // its meaning. The subtraction needs a valid text that is no longer than the limit, since the
  // sizes are unsigned.
  at_limit.append(kJournalMaxBytes - at_limit.size(), ' ');
  const std::string over_limit = at_limit + " ";
  Session foreign = session_of("Zeft", "Velko", "listening");
  // This text parses well but breaks a session rule, so it must give the validation message and
  // not the unreadable one.
  foreign.before[0].src = 8;
  struct Case {
    std::string text;
    std::optional<std::string> error;
    bool session;
  };
  // A missing session key counts as no session, just like null. The limit is inclusive: the padded
  // text opens, and one more space is refused for its size although its JSON is still valid.
  const Case cases[] = {
      {R"({"session":null})", std::nullopt, false},
      {"{}", std::nullopt, false},
      {at_limit, std::nullopt, true},
      {over_limit, std::string("IEM-herstelbestand te groot; origineel behouden"), false},
      {R"({"session":null,"x":1})", std::string(kUnreadable), false},
      {"{\"session\":", std::string(kUnreadable), false},
      {*journal_text(Journal{foreign}), std::string("IEM-herstelbestand ongeldig; origineel is behouden"), false},
  };
  for (const auto& [text, error, session] : cases) {
    write_file(path(), text);
    Manager manager = reopen();
    EXPECT_EQ(manager.load_error, error) << text.substr(0, 40);
    EXPECT_EQ(manager.session.has_value(), session) << text.substr(0, 40);
    // Opening must not repair, truncate or replace the file, whether it was accepted or refused.
    EXPECT_EQ(read_file(path()), text);
  }

  // A session with a key it does not know, or with a third route.
  json extra = json::parse(valid_text());
  extra["session"]["note"] = "x";
  write_file(path(), extra.dump());
  EXPECT_EQ(reopen().load_error, kUnreadable);
  json three = json::parse(valid_text());
  // The third route is a copy of a valid one, so only the number of routes can be the reason for
  // the refusal.
  three["session"]["before"].push_back(three["session"]["before"][0]);
  write_file(path(), three.dump());
  EXPECT_EQ(reopen().load_error, kUnreadable);

  std::filesystem::remove(path());
  // A folder in place of the file makes the read itself fail. Only the presence of an error is
  // checked, not its wording.
  std::filesystem::create_directory(path());
  Manager folder = reopen();
  ASSERT_TRUE(folder.load_error);
  EXPECT_FALSE(folder.load_error->empty());
}

TEST(IemStatus, TheViewOfEachMember) {
  Manager manager;
  json none = manager.status("Tolvane");
  EXPECT_EQ(none, json::parse(R"({"active":false,"blocked":false,"can_return":false,"error":null,"listener":null,
      "output":null,"personal":true,"proof":null,"recovery":false,"target":null,"wiring":"XLR 1/2"})"));

  // The session is set in memory without a commit, since status works on the manager's fields and
  // needs no file.
  manager.session = session_of("Vrosk", "Zeft", "listening");
  json other = manager.status("Tolvane");
  // Someone else's session blocks Tolvane, who sees who is listening but gets neither the return
  // nor the proof.
  EXPECT_EQ(other["blocked"], true);
  EXPECT_EQ(other["listener"], "Vrosk");
  EXPECT_EQ(other["can_return"], false);
  EXPECT_EQ(other["recovery"], false);
  EXPECT_EQ(other["proof"], nullptr);

  json admin = manager.status("admin");
  // Admin may end a session without being its listener, but has no personal wiring.
  EXPECT_EQ(admin["can_return"], true);
  EXPECT_EQ(admin["personal"], false);
  EXPECT_EQ(admin["wiring"], nullptr);

  json own = manager.status("Vrosk");
  // For the listener, a listening session that is not yet verified shows as recovery and not as
  // active. Setting verified swaps the two.
  EXPECT_EQ(own["active"], false);
  EXPECT_EQ(own["recovery"], true);
  EXPECT_EQ(own["output"], "Aux 1/2");
  EXPECT_EQ(own["target"], "Zeft");
  EXPECT_EQ(own["proof"], session_value(*manager.session));
  manager.verified = true;
  EXPECT_EQ(manager.status("Vrosk")["active"], true);
  EXPECT_EQ(manager.status("Vrosk")["recovery"], false);
  // The target can be edited only while the session is verified and listening; the returning phase
  // below clears it although verified is still true.
  EXPECT_EQ(manager.edit_target(), "Zeft");
  manager.session->phase = "returning";
  EXPECT_EQ(manager.status("Vrosk")["active"], false);
  // A verified return is neither active nor a recovery, so the two flags are not each other's
  // opposite.
  EXPECT_EQ(manager.status("Vrosk")["recovery"], false);
  EXPECT_FALSE(manager.edit_target());

  manager.session.reset();
  manager.load_error = "IEM-herstelbestand te groot; origineel behouden";
  // A load error blocks even with no session held. The lower-case name is no member, yet status
  // still answers with the error and with personal false instead of failing.
  EXPECT_EQ(manager.status("tolvane")["blocked"], true);
  EXPECT_EQ(manager.status("tolvane")["error"], "IEM-herstelbestand te groot; origineel behouden");
  EXPECT_EQ(manager.status("tolvane")["personal"], false);
}

}  // namespace
}  // namespace korvala_core::iem
