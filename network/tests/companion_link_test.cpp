/*
 * Exercises a loopback link through which local apps wake, open and query each other. A server
 * publishes its port and key in an endpoint file; a client reads that record, connects, proves it
 * holds the key and exchanges one JSON request for one answer. The tests work upward from the
 * record and query formats to a real server met by raw sockets, and then to the client functions
 * against a scripted listener. Data folders come from environment variables, so a test that uses
 * the lookup must set them before calling it.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include <veltra_network/companion.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "companion_test_support.hpp"
#include "wire_test_support.hpp"

namespace veltra_network::companion {
namespace {

using testing::EnvGuard;
using testing::FakeListener;
using veltra_support::Status;
using veltra_testing::TempDir;

// Replaces the whole content; a new file gets its permissions from the umask, so a test that needs
// a certain mode sets it afterwards.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds the 32-number key as JSON text, so a fill of 256 yields a key of the right length whose
// numbers do not fit a byte.
std::string key_array(int fill = 7) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(fill);
  return out + "]";
}

// Uses lstat so that a symbolic link is not followed. A result of 0 means the file was already
// gone.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Handlers that count their calls and answer what the test sets.
struct Handlers {
  // Atomic because the server calls the handlers from its own threads while the test reads the
  // counts.
  std::atomic<int> wakes{0};
  std::atomic<int> opens{0};
  std::atomic<int> queries{0};
  // Not atomic: change it only between requests, when no handler is running.
  Status wake_result;
  Handler wake() {
    // The lambda keeps a pointer to this object, so the Handlers must outlive the server. The
    // tests declare it first, which makes it the last to be destroyed.
    return [this] {
      ++wakes;
      return wake_result;
    };
  }
  Handler open() {
    return [this] {
      ++opens;
      return Status();
    };
  }
  QueryHandler query() {
    return [this](const Query& q) -> veltra_support::Result<nlohmann::json> {
      ++queries;
      // Echoes the query in its canonical form, so the answer proves which question reached the
      // handler.
      return nlohmann::json{{"asked", q.to_json()}};
    };
  }
};

veltra_support::Result<Server> start(const std::filesystem::path& folder, Handlers& h, App app = App::kKorvala) {
  return Server::start_with_query(folder, app, h.wake(), h.open(), h.query());
}

// Sends one request over a real wire to the listener and returns its answer.
veltra_support::Result<nlohmann::json> send_request(const Server& server, const nlohmann::json& request) {
  auto stream = TcpStream::connect_loopback(server.port(), std::chrono::milliseconds(500));
  // A failed connection gets its own text, so it cannot pass for a server that accepted the
  // connection and then closed it.
  if (!stream) return veltra_support::fail("connect");
  VELTRA_ASSIGN(auto channel, wire::Wire::connect_domain(std::move(stream).value(), server.key(),
                                                         wire::Side::kInitiator, kDomain));
  // A refused request still sends without error; the refusal shows up in the read, because the
  // server closes instead of answering.
  VELTRA_TRY(channel.send(request));
  return channel.read();
}

TEST(CompanionEndpoint, ReadsOnlyTheExactThreeKeyRecord) {
  // Key order and spacing matter here, since endpoint_text has to give back the same bytes.
  const std::string good = "{\"app\":\"korvala\",\"port\":40123,\"key\":" + key_array() + "}";
  auto parsed = parse_endpoint(good);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->app, App::kKorvala);
  EXPECT_EQ(parsed->port, 40123);
  EXPECT_EQ(parsed->key[31], 7);
  EXPECT_EQ(endpoint_text(*parsed), good);

  // Each entry breaks one rule: a key missing or extra, a port just above 65535 or below 0, a key
  // number above 255, a short key, an unknown app, a repeated name, and text that is not JSON.
  const std::string bad[] = {
      "{\"app\":\"korvala\",\"port\":40123}",
      "{\"app\":\"korvala\",\"port\":40123,\"key\":" + key_array() + ",\"extra\":1}",
      "{\"app\":\"korvala\",\"port\":65536,\"key\":" + key_array() + "}",
      "{\"app\":\"korvala\",\"port\":-1,\"key\":" + key_array() + "}",
      "{\"app\":\"korvala\",\"port\":1,\"key\":" + key_array(256) + "}",
      "{\"app\":\"korvala\",\"port\":1,\"key\":[1,2,3]}",
      "{\"app\":\"morvendal\",\"port\":1,\"key\":" + key_array() + "}",
      "{\"app\":\"korvala\",\"app\":\"korvala\",\"port\":1,\"key\":" + key_array() + "}",
      "not json",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FAILS_WITH(parse_endpoint(text), "Lokale appkoppeling ongeldig");
  }
}

TEST(CompanionEndpoint, ReportsAMissingOrOversizedFile) {
  TempDir dir;
  EnvGuard env;
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  // A missing file means the app is not running yet, which gets another text than a file that is
  // present but unusable.
  EXPECT_FAILS_WITH(endpoint(App::kKorvala), "Korvala is nog niet actief");
  std::string padded = "{\"app\":\"korvala\",\"port\":1,\"key\":" + key_array() + "}";
  // Trailing blanks are valid JSON, so the 2049 bytes of length are the only reason left to refuse
  // this record.
  padded += std::string(2049 - padded.size(), ' ');
  write_text(dir.path() / kEndpointFile, padded);
  EXPECT_FAILS_WITH(endpoint(App::kKorvala), "Lokale appkoppeling ongeldig");
}

TEST(CompanionAppDir, UsesTheOverrideOrTheHomeFolder) {
  EnvGuard env;
  // An override would win over HOME, so inherited ones have to go before the home folder can be
  // tested.
  env.clear_app_environment();
  env.set("HOME", "/home/band");
  auto korvala = app_dir(App::kKorvala);
  ASSERT_OK(korvala);
  EXPECT_EQ(*korvala, std::filesystem::path("/home/band/Library/Application Support") / bundle_id(App::kKorvala));
  EXPECT_EQ(bundle_id(App::kQuenmar).substr(bundle_id(App::kQuenmar).size() - 8), ".quenmar");
  env.set("VELTRA_SHOW_DATA", "/data/show");
  EXPECT_EQ(*app_dir(App::kTavendro), std::filesystem::path("/data/show"));
  // Only the app without an override fails now, because its folder can come from nowhere but HOME.
  env.unset("HOME");
  EXPECT_FAILS_WITH(app_dir(App::kQuenmar), "Lokale appopslag niet beschikbaar");
}

TEST(CompanionQuery, ReadsEveryFormAndWritesTheCanonicalOne) {
  struct Case {
    nlohmann::json in;
    // The form to_json must write, or nullopt when from_json must refuse the input.
    std::optional<nlohmann::json> canonical;
  };
  // A query without data may be a bare name or an object holding null, and both are written as the
  // bare name. A query with data needs its object: unknown fields beside input are dropped, and an
  // array is read by position, so [1] becomes an input of 1. Two queries in one object are
  // refused.
  const Case cases[] = {
      {"diagnostics", nlohmann::json("diagnostics")},
      {{{"diagnostics", nullptr}}, nlohmann::json("diagnostics")},
      {"recorder_mac_find", nlohmann::json("recorder_mac_find")},
      {{{"support", {{"input", {{"op", "answer"}}}, {"other", 1}}}},
       nlohmann::json{{"support", {{"input", {{"op", "answer"}}}}}}},
      {{{"diagnostic_upload", {{"diagnosis", 5}}}}, nlohmann::json{{"diagnostic_upload", {{"diagnosis", 5}}}}},
      {{{"support", nlohmann::json::array({1})}}, nlohmann::json{{"support", {{"input", 1}}}}},
      {"support", std::nullopt},
      {"status", std::nullopt},
      {{{"diagnostics", 1}}, std::nullopt},
      {{{"support", {{"op", "answer"}}}}, std::nullopt},
      {{{"diagnostics", nullptr}, {"support", nullptr}}, std::nullopt},
      {17, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = Query::from_json(c.in);
    // Stops the test on a mismatch, so the canonical value below is read only when it exists.
    ASSERT_EQ(q.has_value(), c.canonical.has_value()) << c.in.dump();
    if (q) {
      EXPECT_EQ(q->to_json(), *c.canonical) << c.in.dump();
    }
  }
}

TEST(CompanionQuery, EachAppAnswersOnlyItsOwnQueries) {
  const auto support = [](nlohmann::json input) { return Query::support(std::move(input)); };
  // Compact JSON of exactly 4,096 bytes: {"op":"answer","x":"…"}.
  const std::string head = "{\"op\":\"answer\",\"x\":\"";
  // The head takes 20 bytes and the closing quote and brace take 2, which leaves 4,074 letters to
  // reach 4,096.
  const std::string fill(4096 - head.size() - 2, 'a');
  const nlohmann::json exact = {{"op", "answer"}, {"x", fill}};
  ASSERT_EQ(exact.dump().size(), 4096u);
  // One letter more gives 4,097 bytes, the first size that is refused.
  const nlohmann::json over = {{"op", "answer"}, {"x", fill + "a"}};

  EXPECT_TRUE(query_allowed(App::kKorvala, Query::diagnostics()));
  EXPECT_TRUE(query_allowed(App::kTavendro, Query::diagnostics()));
  // The recorder queries belong to Quenmar alone, while diagnostics is open to the other two apps
  // as well.
  EXPECT_TRUE(query_allowed(App::kQuenmar, Query{Query::Kind::kRecorderMacStatus, nullptr}));
  EXPECT_FALSE(query_allowed(App::kKorvala, Query{Query::Kind::kRecorderMacStatus, nullptr}));
  EXPECT_FALSE(query_allowed(App::kTavendro, Query{Query::Kind::kRecorderMacFind, nullptr}));
  EXPECT_TRUE(query_allowed(App::kTavendro, support(exact)));
  EXPECT_FALSE(query_allowed(App::kTavendro, support(over)));
  EXPECT_FALSE(query_allowed(App::kKorvala, support(exact)));
  for (const char* op : {"answer", "remote", "pending", "diagnose", "remote_status"}) {
    EXPECT_TRUE(query_allowed(App::kTavendro, support({{"op", op}}))) << op;
  }
  // Refused in turn for an operation outside the list, an operation that is not text, and an input
  // that is not an object.
  EXPECT_FALSE(query_allowed(App::kTavendro, support({{"op", "upload"}})));
  EXPECT_FALSE(query_allowed(App::kTavendro, support({{"op", 1}})));
  EXPECT_FALSE(query_allowed(App::kTavendro, support("answer")));
  // An upload goes only to Tavendro and only with a report that passes the report's check.
  EXPECT_FALSE(query_allowed(App::kTavendro, Query::diagnostic_upload({{"format", "veltra-diagnose-1"}})));
  // The smallest report used here that passes; the refused ones name no protocol, or leave out the
  // member and list no apps.
  const nlohmann::json valid = {{"protocol", "veltra-diagnose-1"},
                                {"generated_at", 1},
                                {"member", "Velko"},
                                {"apps", {{{"app", "korvala"}}}}};
  EXPECT_TRUE(query_allowed(App::kTavendro, Query::diagnostic_upload(valid)));
  // A valid report does not help when the app is the wrong one.
  EXPECT_FALSE(query_allowed(App::kQuenmar, Query::diagnostic_upload(valid)));
  EXPECT_FALSE(query_allowed(App::kTavendro, Query::diagnostic_upload({{"protocol", "veltra-diagnose-1"},
                                                                       {"generated_at", 1},
                                                                       {"apps", nlohmann::json::array()}})));
}

// The endpoint file holds the key: it must never exist with wider permissions, not even for a
// moment, and a stale file with wider permissions is replaced, not tightened.
TEST(CompanionServer, EndpointFileIsPrivateFromTheMomentItExists) {
  TempDir dir;
  const auto folder = dir.path() / "data";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The watch is in place before the first server starts, so the creation of the first file is
  // seen too.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB), 0);
  std::atomic<bool> done{false};
  std::set<mode_t> seen;
  int events = 0;
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[8192];
    // The poll wakes at least every 20 ms, so the thread notices the end even when the folder is
    // quiet.
    while (!done.load()) {
      pollfd entry{watch, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      // One read can return several events of different lengths; each is its fixed header plus len
      // bytes of name, and at moves on by that sum.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          const std::string name = event->name;
          // A prefix match, so a temporary file whose name starts with the endpoint file's name is
          // checked as well.
          if (name.rfind(kEndpointFile, 0) == 0) {
            const mode_t mode = mode_of(folder / name);
            // A file that vanished between the event and the lookup has no mode to judge, but its
            // event still counts.
            if (mode != 0) seen.insert(mode);
            ++events;
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  Handlers h;
  // Each round ends by destroying its server, which removes the file, so the next start has to
  // create it again.
  for (int i = 0; i < 10; ++i) {
    auto server = start(folder, h);
    ASSERT_OK(server);
    EXPECT_EQ(mode_of(server->path()), 0600u);
  }
  // The set and the counter have no lock; they may be read only after the join.
  done.store(true);
  watcher.join();
  ::close(watch);
  // Without this check a watcher that saw nothing would leave the permissions of the short-lived
  // files untested.
  EXPECT_GT(events, 0);
  EXPECT_EQ(seen, (std::set<mode_t>{0600}));

  // A stale world-readable file is replaced by a new private one.
  write_text(folder / kEndpointFile, "{}");
  // Set explicitly, because the umask may have created the file with a narrower mode.
  ASSERT_EQ(::chmod((folder / kEndpointFile).c_str(), 0644), 0);
  struct stat before {};
  ::lstat((folder / kEndpointFile).c_str(), &before);
  auto server = start(folder, h);
  ASSERT_OK(server);
  struct stat after {};
  ::lstat(server->path().c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // Another inode number means a new file took the name; tightening or rewriting the old one would
  // have kept the number.
  EXPECT_NE(after.st_ino, before.st_ino);
  auto published = parse_endpoint(veltra_testing::read_file(server->path()));
  ASSERT_OK(published);
  EXPECT_EQ(published->port, server->port());
  EXPECT_EQ(published->key, server->key());
  EXPECT_EQ(published->app, App::kKorvala);
}

TEST(CompanionServer, AnswersOnlyExactRequestsForItsOwnApp) {
  TempDir dir;
  Handlers h;
  auto server = start(dir.path(), h);
  ASSERT_OK(server);
  struct Case {
    nlohmann::json request;
    std::optional<nlohmann::json> answer;
  };
  // Only the canonical query text is answered: the object form of diagnostics, which
  // Query::from_json accepts, is refused on the wire. An extra key, another app's name and a query
  // this app does not serve are refused as well.
  const Case cases[] = {
      {{{"wake", "korvala"}}, nlohmann::json{{"ready", "korvala"}}},
      {{{"open", "korvala"}}, nlohmann::json{{"ready", "korvala"}}},
      {{{"app", "korvala"}, {"query", "diagnostics"}},
       nlohmann::json{{"app", "korvala"}, {"query", "diagnostics"}, {"value", {{"asked", "diagnostics"}}}}},
      {{{"wake", "tavendro"}}, std::nullopt},
      {{{"wake", "korvala"}, {"also", 1}}, std::nullopt},
      {{{"app", "korvala"}, {"query", {{"diagnostics", nullptr}}}}, std::nullopt},
      {{{"app", "korvala"}, {"query", "diagnostics"}, {"x", 1}}, std::nullopt},
      {{{"app", "tavendro"}, {"query", "diagnostics"}}, std::nullopt},
      {{{"app", "korvala"}, {"query", "recorder_mac_status"}}, std::nullopt},
      {{{"app", "korvala"}, {"query", {{"support", {{"input", {{"op", "answer"}}}}}}}}, std::nullopt},
      {{{"app", "korvala"}, {"query", {{"diagnostic_upload", {{"diagnosis", 1}}}}}}, std::nullopt},
      {"wake", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every request opens its own connection, so one refusal cannot spoil the next case.
    auto answer = send_request(*server, c.request);
    if (c.answer) {
      ASSERT_OK(answer);
      EXPECT_EQ(*answer, *c.answer) << c.request.dump();
    } else {
      // The server gives no reason; it closes, and the client sees a broken connection.
      EXPECT_FAILS_WITH(answer, "Netwerkverbinding onderbroken");
    }
  }
  // One call each matches the three answered cases, so no refused request reached a handler.
  EXPECT_EQ(h.wakes.load(), 1);
  EXPECT_EQ(h.opens.load(), 1);
  EXPECT_EQ(h.queries.load(), 1);

  h.wake_result = veltra_support::fail("Korvala slaapt nog");
  auto refused = send_request(*server, {{"wake", "korvala"}});
  // The exchange itself succeeds: a handler's failure travels back as an ordinary answer with an
  // error text.
  ASSERT_OK(refused);
  EXPECT_EQ(*refused, (nlohmann::json{{"error", "Korvala slaapt nog"}}));
}

TEST(CompanionServer, OnlyClientsHoldingTheKeyAreAnswered) {
  TempDir dir;
  Handlers h;
  auto server = start(dir.path(), h);
  ASSERT_OK(server);
  Endpoint wrong{App::kKorvala, server->port(), server->key()};
  // Flips a single bit of the key; app and port stay right, so the key alone decides.
  wrong.key[0] ^= 1;
  EXPECT_FAILS_WITH(contact(App::kKorvala, wrong, Request::kOpen), "Netwerkverbinding onderbroken");
  EXPECT_EQ(h.opens.load(), 0);
  EXPECT_OK(contact(App::kKorvala, Endpoint{App::kKorvala, server->port(), server->key()}, Request::kOpen));
  EXPECT_EQ(h.opens.load(), 1);
}

TEST(CompanionServer, AFifthConnectionIsClosedAtOnce) {
  TempDir dir;
  Handlers h;
  auto server = start(dir.path(), h);
  ASSERT_OK(server);
  const Endpoint target{App::kKorvala, server->port(), server->key()};
  std::vector<TcpStream> idle;
  // These clients send nothing and only hold their places, until the listener has no room for
  // another.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto stream = TcpStream::connect_loopback(server->port(), std::chrono::milliseconds(500));
    ASSERT_OK(stream);
    idle.push_back(std::move(stream).value());
  }
  EXPECT_FAILS_WITH(contact(App::kKorvala, target, Request::kWake), "Netwerkverbinding onderbroken");
  idle.clear();
  // Once the idle connections are gone the listener serves again.
  Status served = veltra_support::fail("not yet");
  // The server needs time to notice the closed connections, so the test retries up to 50 times
  // with 100 ms between attempts, about 5 s of waiting.
  for (int i = 0; i < 50 && !served.ok(); ++i) {
    served = contact(App::kKorvala, target, Request::kWake);
    if (!served.ok()) veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_OK(served);
}

// Garbage, oversized frames, a cut-off handshake and a slow drip are each closed within the
// handshake timeout, and a proper client is served meanwhile.
TEST(CompanionServer, HostileClientsNeverStallTheListener) {
  TempDir dir;
  Handlers h;
  auto server = start(dir.path(), h);
  ASSERT_OK(server);
  auto open_raw = [&] {
    auto stream = TcpStream::connect_loopback(server->port(), std::chrono::milliseconds(500));
    EXPECT_OK(stream);
    auto s = std::move(stream).value();
    // Long enough for the server to close first; if it does not, the read ends in a timeout, which
    // closed_by_server does not accept.
    s.set_timeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000));
    return s;
  };
  TcpStream garbage = open_raw();
  // The two leading bytes give the length, high byte first: 0x0030 is 48. With the filler the
  // frame is complete at 50 bytes, so it fails on its content and not on its length.
  const std::vector<std::uint8_t> junk = {0x00, 0x30, 'h', 'e', 'l', 'l', 'o'};
  std::vector<std::uint8_t> filled = junk;
  filled.resize(2 + 48, 0xee);
  ASSERT_EQ(garbage.write_all(filled.data(), filled.size(), garbage.write_deadline()), IoStatus::kOk);
  TcpStream oversized = open_raw();
  // The header announces 65,535 bytes, the most two bytes can express, and all of them are really
  // sent.
  std::vector<std::uint8_t> big(2 + 65535, 0xab);
  big[0] = 0xff;
  big[1] = 0xff;
  ASSERT_EQ(oversized.write_all(big.data(), big.size(), oversized.write_deadline()), IoStatus::kOk);
  TcpStream drip = open_raw();
  std::atomic<bool> stop_drip{false};
  std::thread dripper([&] {
    // Announces 48 bytes and then sends one every 100 ms, so the frame would take about 4.8 s. A
    // timeout that began anew with each byte would not end this; a deadline for the whole
    // handshake does.
    const std::uint8_t header[2] = {0, 48};
    drip.write_all(header, 2, drip.write_deadline());
    for (int i = 0; i < 60 && !stop_drip.load(); ++i) {
      const std::uint8_t one = 1;
      // A failed write means the server has closed, which ends the thread early.
      if (drip.write_all(&one, 1, drip.write_deadline()) != IoStatus::kOk) return;
      veltra_support::system_clock()->sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Runs while the three bad connections have been opened and the drip may still be going, so a
  // listener that served one client at a time would be held up here.
  EXPECT_OK(contact(App::kKorvala, Endpoint{App::kKorvala, server->port(), server->key()}, Request::kOpen));
  EXPECT_EQ(h.opens.load(), 1);

  auto closed_by_server = [](TcpStream& s) {
    std::uint8_t byte = 0;
    // Skips bytes the server may have sent before closing. Only a close counts as success; a
    // timeout or another error gives false.
    for (;;) {
      const IoStatus status = s.read_exact(&byte, 1, s.read_deadline());
      if (status != IoStatus::kOk) return status == IoStatus::kClosed;
    }
  };
  EXPECT_TRUE(closed_by_server(garbage));
  EXPECT_TRUE(closed_by_server(oversized));
  EXPECT_TRUE(closed_by_server(drip));
  stop_drip.store(true);
  // The thread uses the stream and the flag by reference, so it has to end before they go out of
  // scope.
  dripper.join();
}

TEST(CompanionServer, DroppingRemovesOnlyItsOwnEndpointFile) {
  TempDir dir;
  Handlers h;
  Endpoint was;
  {
    auto server = start(dir.path(), h);
    ASSERT_OK(server);
    // Copied while the server lives, because the file that holds these values disappears with it.
    was = Endpoint{App::kKorvala, server->port(), server->key()};
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kEndpointFile));
  // Nothing listens on the port any more, so the connection itself is refused and the text differs
  // from that of a broken exchange.
  EXPECT_FAILS_WITH(contact(App::kKorvala, was, Request::kWake), "App is afgesloten");
  {
    auto first = start(dir.path(), h);
    ASSERT_OK(first);
    auto second = start(dir.path(), h);  // a newer instance rewrites the file
    ASSERT_OK(second);
    // The file now describes the second server. Destroying the first must leave these bytes alone,
    // or clients could no longer find the running one.
    const std::string newer = veltra_testing::read_file(dir.path() / kEndpointFile);
    { auto gone = std::move(first).value(); }
    EXPECT_EQ(veltra_testing::read_file(dir.path() / kEndpointFile), newer);
  }
}

// Takes from this process every new thread: its real user starts none (root's powers to pass
// the limit are dropped; the effective user stays, so its files stay its own).
bool no_new_threads() {
  // Linux does not hold root to the process limit, so root needs these extra steps; another user
  // goes straight to setrlimit.
  if (::geteuid() == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capabilities over two 32-bit words, hence the index cap / 32 and the
    // bit cap % 32.
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    for (const int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
      caps[cap / 32].effective &= ~(1u << (cap % 32));
      caps[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    // The limit counts processes of the real user, so only that one changes; -1 keeps the
    // effective and saved ids.
    if (::syscall(SYS_capset, &header, caps) != 0 || ::setresuid(65534, -1, -1) != 0) return false;
  }
  const rlimit none{0, 0};
  // Lowers the soft and the hard limit together. The process cannot raise them again without the
  // dropped capability, so call this only in a process that is about to end.
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

// A start whose listener thread cannot start fails, and the endpoint file it had published is
// gone again: watched in the folder, it was written and then removed. Exit codes name the step.
int failed_start_child() {
  TempDir dir;
  const auto folder = dir.path() / "data";
  if (::mkdir(folder.c_str(), 0700) != 0) return 2;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_DELETE) < 0) return 3;
  // Comes after the folder and the watch are ready and just before the start, so the thread is the
  // step that fails.
  if (!no_new_threads()) return 4;
  Handlers h;
  auto server = start(folder, h);
  if (server.ok() || server.error() != "Appkoppeling kon niet starten") return 5;
  if (std::filesystem::exists(folder / kEndpointFile)) return 6;
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  alignas(inotify_event) char buffer[4096];
  // One read is enough: start has returned, so its events are already queued. With none queued the
  // non-blocking read gives -1, the loop is skipped and the result is 7.
  const ssize_t n = ::read(watch, buffer, sizeof buffer);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0) seen.emplace_back(event->mask & (IN_MOVED_TO | IN_DELETE), event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  // Order and number both count. The move shows that the file was published under its final name
  // by a rename, and the deletion that it was withdrawn.
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {{IN_MOVED_TO, kEndpointFile},
                                                                       {IN_DELETE, kEndpointFile}};
  return seen == expected ? 0 : 7;
}

TEST(CompanionServerDeathTest, AStartThatFailsAfterPublishingWithdrawsItsEndpointFile) {
  // This style runs the test program afresh for the child, so threads of earlier tests play no
  // part.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lowered limit and changed user cannot be undone, so they have to stay in a child process.
  // _Exit hands over the step number without running exit handlers.
  EXPECT_EXIT(std::_Exit(failed_start_child()), ::testing::ExitedWithCode(0), "");
}

TEST(CompanionClient, ContactChecksTheEndpointAndTheAnswer) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    const char* error;  // null: success
  };
  // The ready answer must match exactly, so one extra key makes it fail. An error is passed on
  // only when it is text; otherwise the general message takes its place.
  const Case cases[] = {
      {"ready", {{"ready", "quenmar"}}, nullptr},
      {"ready plus a key", {{"ready", "quenmar"}, {"extra", true}}, "App kon niet worden geactiveerd"},
      {"ready for another app", {{"ready", "korvala"}}, "App kon niet worden geactiveerd"},
      {"error text", {{"error", "Quenmar is nog bezig"}}, "Quenmar is nog bezig"},
      {"error not text", {{"error", 5}}, "App kon niet worden geactiveerd"},
  };
  for (const auto& c : cases) {
    FakeListener fake([&](const nlohmann::json&) { return c.answer; });
    const Status result = contact(App::kQuenmar, fake.endpoint(App::kQuenmar), Request::kOpen);
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_OK(result);
    } else {
      EXPECT_FAILS_WITH(result, c.error);
    }
    // Exactly one request per contact, also after a bad answer: the client does not retry.
    ASSERT_EQ(fake.requests().size(), 1u) << c.name;
    EXPECT_EQ(fake.requests()[0], (nlohmann::json{{"open", "quenmar"}}));
  }
  FakeListener fake([](const nlohmann::json&) { return nlohmann::json{{"ready", "quenmar"}}; });
  // The record names another app than the one asked for, which is refused just like port 0 below.
  EXPECT_FAILS_WITH(contact(App::kTavendro, fake.endpoint(App::kQuenmar), Request::kWake), "Verkeerde appkoppeling");
  auto no_port = fake.endpoint(App::kQuenmar);
  no_port.port = 0;
  EXPECT_FAILS_WITH(contact(App::kQuenmar, no_port, Request::kWake), "Verkeerde appkoppeling");

  // Binding to port 0 lets the system pick a free port; once the listener is dropped, that number
  // has nobody behind it.
  auto unused = TcpListener::bind_loopback(0);
  ASSERT_OK(unused);
  auto closed = fake.endpoint(App::kQuenmar);
  closed.port = *unused->local_port();
  { auto drop = std::move(unused).value(); }
  EXPECT_FAILS_WITH(contact(App::kQuenmar, closed, Request::kWake), "App is afgesloten");
}

TEST(CompanionClient, QueryChecksTheQuestionAndTheAnswer) {
  TempDir dir;
  EnvGuard env;
  env.set("VELTRA_SHOW_DATA", dir.path().string());
  nlohmann::json reply;
  // The listener reads reply at the time of each request, so a new value must be set before the
  // query that should receive it.
  FakeListener fake([&](const nlohmann::json&) { return reply; });
  write_text(dir.path() / kEndpointFile, endpoint_text(fake.endpoint(App::kTavendro)));
  const auto question = Query::support({{"op", "pending"}});
  const nlohmann::json canonical = {{"support", {{"input", {{"op", "pending"}}}}}};

  // Unlike the ready answer, a query answer may carry extra keys; app, query and value are what
  // count.
  reply = {{"app", "tavendro"}, {"query", canonical}, {"value", {{"pending", 2}}}, {"extra", 1}};
  auto value = query(App::kTavendro, question);
  ASSERT_OK(value);
  EXPECT_EQ(*value, (nlohmann::json{{"pending", 2}}));
  EXPECT_EQ(fake.requests().back(), (nlohmann::json{{"app", "tavendro"}, {"query", canonical}}));

  const char* unverified = "Tavendro gaf geen geverifieerd antwoord op deze appstatusvraag";
  // A null value is treated like a missing one, and an answer for another app or another question
  // is not accepted even when it has a value.
  const std::pair<nlohmann::json, const char*> answers[] = {
      {{{"app", "tavendro"}, {"query", canonical}, {"value", nullptr}}, unverified},
      {{{"app", "tavendro"}, {"query", canonical}}, unverified},
      {{{"app", "korvala"}, {"query", canonical}, {"value", 1}}, unverified},
      {{{"app", "tavendro"}, {"query", "diagnostics"}, {"value", 1}}, unverified},
      {{{"error", "Geen ondersteuning actief"}}, "Geen ondersteuning actief"},
  };
  for (const auto& [answer, text] : answers) {
    SCOPED_TRACE(answer.dump());
    reply = answer;
    EXPECT_FAILS_WITH(query(App::kTavendro, question), text);
  }

  const auto before = fake.requests().size();
  EXPECT_FAILS_WITH(query(App::kTavendro, Query::support({{"op", "upload"}})), "Geen geverifieerde appstatuskoppeling");
  EXPECT_FAILS_WITH(query(App::kTavendro, Query{Query::Kind::kRecorderMacStatus, nullptr}),
                    "Geen geverifieerde appstatuskoppeling");
  // The same count proves that both questions were turned down before anything was sent.
  EXPECT_EQ(fake.requests().size(), before);

  // The listener still runs, but the record in Tavendro's folder names Quenmar, so the query stops
  // there.
  write_text(dir.path() / kEndpointFile, endpoint_text(fake.endpoint(App::kQuenmar)));
  EXPECT_FAILS_WITH(query(App::kTavendro, question), "Geen geverifieerde appstatuskoppeling");
  auto unused = TcpListener::bind_loopback(0);
  auto gone = fake.endpoint(App::kTavendro);
  gone.port = *unused->local_port();
  { auto drop = std::move(unused).value(); }
  // This record is valid and only its port is dead, which leads to the text about reachability.
  write_text(dir.path() / kEndpointFile, endpoint_text(gone));
  EXPECT_FAILS_WITH(query(App::kTavendro, question), "Tavendro is niet bereikbaar op dit toestel");
}

TEST(CompanionClient, QueryOfARealListener) {
  TempDir dir;
  EnvGuard env;
  // Points the client's lookup at the server's folder, so the port and key travel through the real
  // endpoint file.
  env.set("KORVALA_NATIVE_DATA", dir.path().string());
  Handlers h;
  auto server = start(dir.path(), h);
  ASSERT_OK(server);
  auto value = query(App::kKorvala, Query::diagnostics());
  ASSERT_OK(value);
  EXPECT_EQ(*value, (nlohmann::json{{"asked", "diagnostics"}}));
}

}  // namespace
}  // namespace veltra_network::companion
