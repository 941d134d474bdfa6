// The local web server as a phone on the band Wi-Fi meets it: a real bridge service on a
// loopback bind, the test band root, tickets of a test issuer, and a plain HTTP and WebSocket
// client that writes its requests byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_browser_bridge/testing/plain_client.hpp>
#include <veltra_support/base64.hpp>

#include "server/async_runtime.hpp"
#include "server/bridge_fixture.hpp"
#include "server/local_sockets.hpp"
#include "server/local_tickets.hpp"

namespace bridge_test {
namespace {

using nlohmann::json;
using veltra_browser_bridge::local_access::LocalAccess;
using veltra_browser_bridge::testing::HeaderLines;
using veltra_browser_bridge::testing::plain_request;
using veltra_browser_bridge::testing::PlainReply;
using veltra_browser_bridge::testing::PlainSocket;
using veltra_browser_bridge::testing::request_text;
namespace local = server::local;
namespace record = veltra_support::record;

// The table serves these bytes for "/" and for "/index.html", so the files test can compare a
// reply with this constant and the two paths with each other.
constexpr const char* kIndex = "<!doctype html><title>Korvala</title>";
// Two paths end in this text after a logout: the next request on a socket that was already open,
// and a profile call that was still in the app when its session ended.
constexpr const char* kStopped = "Webkoppeling is gestopt of ingetrokken";

// The band web app's files from a table, and member-profile answers the test sets. A profile
// call can be held until the test lets it go. Thread-safe.
class LocalHandler final : public server::Handler {
 public:
  std::optional<server::Asset> local_asset(std::string_view path) override {
    // The lookup compares the path exactly. It does no decoding and no folding of "..", so a
    // spelling such as "/index%2Ehtml" would find nothing here even if the server passed it on.
    if (path == "/" || path == "/index.html") return server::Asset{"text/html; charset=utf-8", kIndex};
    if (path == "/style.css") return server::Asset{"text/css; charset=utf-8", "body{}"};
    // The content type carries a CR LF and a second header line. Written out unchecked it would
    // add "x-evil: 1" to the reply, so the server has to refuse it, and the files test expects a
    // 500 for this path.
    if (path == "/broken.txt") return server::Asset{"text/plain\r\nx-evil: 1", "x"};
    return std::nullopt;
  }
  // The features list, the Ruvo calls, the name and the provisioning answer are here because the
  // interface asks for them. They keep no state and write nothing to the call logs that the tests
  // compare.
  std::vector<std::string> features() override { return {}; }
  veltra_support::Status ruvo(veltra_browser_bridge::stream::RuvoRequest, veltra_browser_bridge::stream::RuvoSink) override {
    return veltra_support::fail("Ruvo is niet beschikbaar via dit toestel");
  }
  void ruvo_grants(const std::string&, const std::vector<std::string>&) override {}
  void ruvo_revoke(const std::string&, const std::string&) override {}
  void ruvo_pause(bool) override {}
  std::string name() override { return "Korvala"; }
  std::optional<server::Provisioning> provisioning() override { return std::nullopt; }
  veltra_support::Result<json> member_profile(const grants::Claims& claims,
                                              const std::optional<LocalAccess>& ticket, const json& request) override {
    // The two profile overrides share one log, one hold and one answer. The operation name written
    // in front is what tells a test which of the two routes the server took.
    return answer("member_profile", claims, ticket, request);
  }
  veltra_support::Result<json> member_profile_lan(const grants::Claims& claims,
                                                  const std::optional<LocalAccess>& ticket, const json& body) override {
    return answer("member_profile_lan", claims, ticket, body);
  }
  // Held like the profile calls; notes how many calls of one member ran at once.
  veltra_support::Result<json> call(const grants::Claims& claims, const std::string& path, const json&,
                                    const std::optional<std::string>&) override {
    // Claims without a member are logged and counted under "-", so such a call shows up in `asked`
    // instead of passing for a member's own.
    const std::string member = claims.member.value_or("-");
    std::unique_lock lock(mutex_);
    asked_.push_back(member + " " + path);
    // The running count goes up before the hold and the peak is taken in the same step. Two
    // overlapping calls of one member therefore leave a peak of 2 even if both end before the test
    // looks, while calls that follow each other leave 1.
    most_running_[member] = std::max(most_running_[member], ++running_[member]);
    ++waiting_;
    // The wait gives up the mutex, so further calls can enter and the test can read the counters
    // while this one is held. Without a hold the predicate is true at once and the call passes
    // straight through.
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    --running_[member];
    // The reply repeats the path and the member as the app received them, so a test can see from
    // the client's side which identity the server attached to the request. A missing member
    // becomes JSON null.
    return json{{"path", path}, {"member", claims.member ? json(*claims.member) : json()}};
  }
  int most_running(const std::string& member) {
    std::lock_guard lock(mutex_);
    return most_running_[member];
  }
  // "<member> <path>" of every call, in the order they reached the app.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Profile calls and socket calls raise the same counter, so this is the number of calls held in
  // the app together, whatever route or member they belong to.
  int waiting_calls() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // A held profile call reads the answer after its wait, so an answer set during a hold is the one
  // that call returns.
  void set_answer(veltra_support::Result<json> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Profile calls wait in the app until `release`.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      // The flag changes under the mutex that the waiting calls check it with. Otherwise a call
      // could test the old value, miss the notification and sleep on.
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Calls of several members can be held on this one condition, so all of them have to be woken;
    // waking one would leave the others in the app.
    changed_.notify_all();
  }
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  // "<operation> <member> <ticket payload present> <argument>" for every profile call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Taking the log also empties it. A test can call this first to drop what earlier steps left,
    // and then compare the next result as a complete list.
    return std::exchange(calls_, {});
  }

 private:
  veltra_support::Result<json> answer(const char* operation, const grants::Claims& claims,
                                      const std::optional<LocalAccess>& ticket, const json& argument) {
    std::unique_lock lock(mutex_);
    // The call is logged before it waits, so a held call is already in the list. The argument is
    // dumped from a parsed object whose keys are sorted, which is why the expected strings have
    // "body" before "if_match" before "method", whatever order the client sent.
    calls_.push_back(std::string(operation) + " " + claims.member.value_or("-") + " " + (ticket ? "ticket" : "none") +
                     " " + argument.dump());
    ++waiting_;
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    return answer_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  veltra_support::Result<json> answer_ = json{{"status", 200}, {"value", json::object()}};
  std::vector<std::string> calls_;
  bool held_ = false;
  int waiting_ = 0;
  // Both maps are keyed by member, with "-" for none. `running_` falls again when a call ends,
  // `most_running_` keeps the peak for the life of the handler.
  std::map<std::string, int> running_, most_running_;
  std::vector<std::string> asked_;
};

// Holds one service with its app, a ticket issuer and the client helpers. Tests change `config`,
// `local_address`, `local_runtime` or the store file first and then call `start`, because the
// service is created from them there; after that they talk to it over real sockets on `port()`.
struct LocalServerTest : BridgeFixture {
  std::shared_ptr<LocalHandler> app = std::make_shared<LocalHandler>();
  // The tickets are stamped with the fixture's own time, the one the tests' clock works with, so
  // their validity does not depend on the day the tests run.
  TicketMint mint = TicketMint::make(pki, now_s);
  server::Config config = config_with_bundle("admin");
  std::optional<server::Service> service;
  // A test sets this before `start(false)` to choose the port that the service would otherwise
  // take by default. Left empty, the options stay as the base fixture made them.
  std::optional<server::BindAddress> local_address;
  std::function<std::unique_ptr<server::AsyncRuntime>()> local_runtime;
  // The session store lies beside the configuration file. Tests read, fill and compare it directly
  // on disk, and it does not exist until a first ticket is admitted.
  std::filesystem::path store_path = path.parent_path() / "local-web.json";

  // The service on the fixed loopback bind (or on `local_address` without one), once its local
  // server listens.
  void start(bool fixed_bind = true, bool wait = true) {
    // The configuration is written first, because the service is given the path of that file and
    // not the object. A later change to `config` does not reach a running service.
    write(config);
    server::ServiceOptions o = options();
    if (local_address) o.local_address = local_address;
    o.local_runtime = local_runtime;
    auto created = server::Service::create("mix", path, app,
                                           fixed_bind ? std::optional(server::BindAddress{"127.0.0.1", 0}) : std::nullopt,
                                           std::move(o));
    ASSERT_OK(created);
    opened.push_back(created->inner());
    service.emplace(std::move(created).value());
    // Tests that expect the server to stay down pass false, since for them the port remains 0 and
    // this wait would fail.
    if (wait) {
      ASSERT_TRUE(veltra_testing::eventually([&] { return port() != 0; }));
    }
  }
  server::Inner& inner() { return *service->inner(); }
  // The value is 0 while the server is not listening. It is read afresh on each use because a
  // server that is switched off and on again may come back on another port, and `host()` and
  // `origin()` follow it.
  std::uint16_t port() { return static_cast<std::uint16_t>(inner().local_port.load()); }
  std::string host() { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() { return "http://" + host(); }
  // These are the headers of a page that this bridge served itself: Host and Origin name the same
  // address and port. Extra lines are appended and not merged, so a test can send two Cookie
  // headers and have both reach the server.
  HeaderLines page(HeaderLines more = {}) {
    HeaderLines lines{{"Host", host()}, {"Origin", origin()}};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }

  PlainReply send(const std::string& method, const std::string& target, const HeaderLines& headers,
                  const std::string& body = "") {
    // The client must know that this is a HEAD request, because such a reply may announce a length
    // for a body that never follows, and a reader that trusted the length would wait for it.
    auto reply = plain_request(port(), request_text(method, target, headers, body), method == "HEAD");
    EXPECT_OK(reply);
    // A transport failure is recorded as a test failure and gives an empty reply, so the caller
    // can go on with its own checks without looking at an invalid result.
    return reply.ok() ? *reply : PlainReply{};
  }

  LocalAccess velko_ticket() { return mint.ticket(mint.claims_for("Velko")); }
  // A ticket from another member's bridge of the band (an issuer only vouches for its own member).
  LocalAccess zeft_ticket() {
    const TicketMint zeft = TicketMint::make(pki, now_s, "Zeft");
    return zeft.ticket(zeft.claims_for("Zeft"));
  }
  // The ticket goes through the record writer and becomes the single member "ticket" of the body.
  // The route is strict about this shape: an extra member or a second "ticket" is refused with
  // 400.
  PlainReply admit(const LocalAccess& ticket) {
    return send("POST", "/local/session", page(), json{{"ticket", record::to_value(record::write_value(ticket))}}.dump());
  }
  // The cookie pair "veltra_local_v1=<token>" of an admitted ticket.
  std::string sign_in(const LocalAccess& ticket) {
    // Signs in with one ticket. Different tickets give different sessions even for the same
    // member, and the socket tests use this to give one member several cookie sessions; the same
    // ticket twice gives the same cookie.
    const PlainReply reply = admit(ticket);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const std::string cookie = reply.header("set-cookie").value_or("");
    // Cuts the attributes off, so "veltra_local_v1=ab12; Path=/local; HttpOnly" becomes
    // "veltra_local_v1=ab12", the form a browser sends back in its Cookie header. Without a
    // Set-Cookie header the result is empty.
    return cookie.substr(0, cookie.find(';'));
  }
  // Only the upgrade is done here; the challenge is still unread. A refused upgrade comes back as
  // an error of the form "HTTP 401: " followed by the body, which the refusal tests compare in
  // full.
  veltra_support::Result<std::unique_ptr<PlainSocket>> socket(const std::string& cookie) {
    return PlainSocket::connect(port(), "/local/ws", page({{"Cookie", cookie}}));
  }
  // A socket of `cookie` past its challenge and "auth-local", with the epoch of its "ready".
  struct Ready {
    std::unique_ptr<PlainSocket> socket;
    std::string epoch;
    // Counts the requests sent on this socket. It is raised before use, so the first request
    // carries 1 and the next 2, and a new socket starts over together with its new epoch.
    int seq = 0;
    // Sends a request and does not read the reply. That lets a test leave several requests in
    // flight on different sockets and collect the replies afterwards.
    veltra_support::Status ask(const std::string& path) {
      if (socket == nullptr) return veltra_support::fail("no socket");
      return socket->send({{"id", veltra_support::uuid_v4()}, {"path", path}, {"body", json::object()},
                           {"context", nullptr}, {"epoch", epoch}, {"seq", ++seq}});
    }
  };
  // Does the handshake in the order the server keeps: read the challenge, send "auth-local", read
  // "ready". Failures are recorded without ending the test, and after a failed upgrade the socket
  // stays null, which `ask` answers with an error.
  Ready ready(const std::string& cookie) {
    Ready out;
    auto open = socket(cookie);
    EXPECT_OK(open);
    if (!open.ok()) return out;
    out.socket = std::move(*open);
    EXPECT_OK(out.socket->read());
    EXPECT_OK(out.socket->send({{"type", "auth-local"}}));
    const auto frame = out.socket->read();
    EXPECT_OK(frame);
    if (frame.ok()) out.epoch = frame->value("epoch", "");
    EXPECT_FALSE(out.epoch.empty()) << (frame.ok() ? frame->dump() : frame.error());
    return out;
  }
  // The session hash of a "veltra_local_v1=<token>" cookie.
  static std::string session_of(const std::string& cookie) {
    // The server counts the waiting requests of a session under this hash and not under the token
    // itself, so tests need it to ask `local_sockets` about a cookie. A cookie that cannot be read
    // gives an empty string.
    return local::cookie_hash({cookie}, "veltra_local_v1").value_or("");
  }
  json status() { return *service->status(); }

  static void expect_failure(const PlainReply& reply, unsigned status, const std::string& text) {
    EXPECT_EQ(reply.status, status) << reply.body;
    // The body is compared as text and not as parsed JSON, so an added member or a different
    // layout fails too. The dump sorts its keys, which puts "error" before "ready".
    EXPECT_EQ(reply.body, json({{"error", text}, {"ready", false}}).dump()) << reply.body;
  }
  static void expect_fixed_headers(const PlainReply& reply) {
    // Comparing the whole list of values, and not just the first, also catches a header that is
    // sent twice.
    EXPECT_EQ(reply.all("cache-control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(reply.all("x-content-type-options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(reply.all("referrer-policy"), std::vector<std::string>{"no-referrer"});
    EXPECT_EQ(reply.all("x-frame-options"), std::vector<std::string>{"DENY"});
  }
  // Tells whether the store was written even when its bytes are the same: a write leaves a new
  // file under the name, and so another inode. A missing file gives 0.
  static ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// ---- Status, guard and the server's runs ------------------------------------------------

TEST_F(LocalServerTest, StatusDescribesTheBridgeWithTheFixedHeaders) {
  start();
  // The status route answers with a Host header alone. There is no Origin here and no cookie, so
  // this is what a caller sees before signing in.
  const PlainReply reply = send("GET", "/local/status", {{"Host", host()}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  expect_fixed_headers(reply);
  // The whole object is compared, so a member's name or any other added field in an answer without
  // a session would fail the test.
  EXPECT_EQ(reply.json(), (json{{"ready", true},
                                {"protocol", "veltra-local-browser-1"},
                                {"id", config.identity.id},
                                {"service", "mix"},
                                {"root", config.identity.bundle->root_hash},
                                {"namespace", "band-1"},
                                {"authenticated", false}}));
}

TEST_F(LocalServerTest, GuardRefusesForeignHostsAndOrigins) {
  start();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderLines headers;
    const char* text;
  };
  const std::string p = std::to_string(port());
  // The texts tell three faults of the Host header apart: missing or repeated, not readable, and
  // readable but not this bridge's. In "\x80:" the colon ends the hex escape; a hex digit in its
  // place would be read as part of it. The origin cases show that reading status needs no Origin,
  // but that a wrong or repeated one is still refused.
  const std::vector<Case> cases = {
      {"localhost", "GET", "/local/status", {{"Host", "localhost:" + p}}, "Lokaal brugadres niet toegestaan"},
      {"other port", "GET", "/local/status", {{"Host", "127.0.0.1:1"}}, "Lokaal brugadres niet toegestaan"},
      {"two hosts", "GET", "/local/status", {{"Host", host()}, {"Host", host()}}, "Lokaal brugadres ontbreekt"},
      {"no host", "GET", "/local/status", {}, "Lokaal brugadres ontbreekt"},
      {"byte 0x80 in host", "GET", "/local/status", {{"Host", "127.0.0.1\x80:" + p}}, "Lokaal brugadres ongeldig"},
      {"https origin", "GET", "/local/status", {{"Host", host()}, {"Origin", "https://" + host()}},
       "Open de lokale Korvala-pagina op deze brug"},
      {"two origins", "GET", "/index.html", {{"Host", host()}, {"Origin", origin()}, {"Origin", origin()}},
       "Open de lokale Korvala-pagina op deze brug"},
      {"session without origin", "POST", "/local/session", {{"Host", host()}}, "Open de lokale Korvala-pagina op deze brug"},
      {"logout from elsewhere", "POST", "/local/logout", {{"Host", host()}, {"Origin", "http://evil.example"}},
       "Open de lokale Korvala-pagina op deze brug"},
      {"profile PUT without origin", "PUT", "/local/member-profile", {{"Host", host()}},
       "Open de lokale Korvala-pagina op deze brug"},
      {"profile read from elsewhere", "GET", "/local/member-profile", {{"Host", host()}, {"Origin", "http://evil.example"}},
       "Open de lokale Korvala-pagina op deze brug"},
      {"profile read by another host", "GET", "/local/member-profile", {{"Host", "localhost:" + p}},
       "Lokaal brugadres niet toegestaan"},
      {"LAN exchange without origin", "POST", "/local/member-profile/lan", {{"Host", host()}},
       "Open de lokale Korvala-pagina op deze brug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlainReply reply = send(c.method, c.target, c.headers);
    // The refusals share one status and one body form, and they carry the same fixed headers as a
    // normal answer.
    expect_failure(reply, 403, c.text);
    expect_fixed_headers(reply);
  }
  // A cross-site POST is refused on its head: a body of any size is never read.
  expect_failure(send("POST", "/local/session", {{"Host", host()}, {"Origin", "http://evil.example"}},
                      std::string(200'000, 'x')),
                 403, "Open de lokale Korvala-pagina op deze brug");
  // The WebSocket route needs an Origin header.
  auto refused = PlainSocket::connect(port(), "/local/ws", {{"Host", host()}});
  ASSERT_FALSE(refused.ok());
  // The client reports a refused upgrade as the status and the body together, so this one
  // comparison covers both.
  EXPECT_EQ(refused.error(), "HTTP 403: " + json({{"error", "Open de lokale Korvala-pagina op deze brug"}, {"ready", false}}).dump());
}

// Checks that the enable switch reaches the local server in both directions, including a socket
// that was already open. No new service is made in between.
TEST_F(LocalServerTest, SwitchingOffStopsTheServerAndItsSocketsAndSwitchingOnBringsItBack) {
  start();
  auto open = socket(sign_in(velko_ticket()));
  ASSERT_OK(open);
  // With the challenge read, the socket is known to be running on the server before the switch
  // goes off, and what comes next on it can only concern the stop.
  ASSERT_OK((*open)->read());  // the challenge
  ASSERT_OK(service->api("bridge/enable", {{"enabled", false}}));
  // The switch returns before the server is necessarily down, so the test waits for the port to
  // read 0 before it looks at the socket and the status.
  EXPECT_TRUE(veltra_testing::eventually([&] { return port() == 0; }));
  EXPECT_TRUE((*open)->closed());
  EXPECT_FALSE(status().contains("local_port"));
  ASSERT_OK(service->api("bridge/enable", {{"enabled", true}}));
  ASSERT_TRUE(veltra_testing::eventually([&] { return port() != 0; }));
  EXPECT_EQ(send("GET", "/local/status", {{"Host", host()}}).status, 200u);
  // The port is compared with a fresh reading, because the second run asked for port 0 again and
  // may have been given another number.
  EXPECT_EQ(status()["local_port"], port());
}

// No call tells the server to stop here. The test moves the clock and nothing else, so the server
// has to notice the expiry itself.
TEST_F(LocalServerTest, AnExpiredCertificateStopsTheServerWithoutAShutdown) {
  start();
  // The clock is set to the expiry millisecond itself and not past it. The test so also holds the
  // edge: at that very moment the certificate no longer counts.
  clock->set_system(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<std::int64_t>(config.identity.bundle->expires_at))));
  EXPECT_TRUE(veltra_testing::eventually([&] { return port() == 0; }));
}

TEST_F(LocalServerTest, AHeldPortIsReportedAndTakenOnceFree) {
  // A port of the test's own stands in for 17774, held by "another program".
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so its port is 0 and the system chooses a free one. `getsockname` then
  // reads back which port that was, and the service is told to want exactly that one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t held = ntohs(address.sin_port);
  local_address = server::BindAddress{"127.0.0.1", held};
  // The service starts without the fixed bind, so that `local_address` is used, and without
  // waiting, because the port cannot be had yet.
  start(false, false);
  ASSERT_TRUE(veltra_testing::eventually([&] { return status().value("local_error", "") == "Poort voor lokale Korvala is bezet"; }));
  EXPECT_EQ(port(), 0u);
  ::close(holder);
  // Nothing is called between closing the holder and this wait, so the server must try the port
  // again by itself. Once it listens, the error has to be gone from the status as well.
  ASSERT_TRUE(veltra_testing::eventually([&] { return port() == held; }));
  EXPECT_FALSE(status().contains("local_error"));

  // Without a fixed bind the bridge's host name and this machine's loopback address are
  // admitted, "localhost" is not.
  const std::string p = std::to_string(held);
  const std::string named = identity::host_name(config.identity.id, "mix") + ":" + p;
  EXPECT_EQ(send("GET", "/local/status", {{"Host", named}}).status, 200u);
  EXPECT_EQ(send("GET", "/local/status", {{"Host", "127.0.0.1:" + p}}).status, 200u);
  expect_failure(send("GET", "/local/status", {{"Host", "localhost:" + p}}), 403, "Lokaal brugadres niet toegestaan");
  expect_failure(send("GET", "/local/status", {{"Host", "127.0.0.2:" + p}}), 403, "Lokaal brugadres niet toegestaan");
}

TEST_F(LocalServerTest, ARuntimeThatCannotBeBuiltIsReported) {
  // The factory throws the error that a system short of threads gives. It has to end as a text in
  // the status and must not escape into the service that started the server.
  local_runtime = []() -> std::unique_ptr<server::AsyncRuntime> { throw std::system_error(EAGAIN, std::generic_category()); };
  start(true, false);
  ASSERT_TRUE(veltra_testing::eventually([&] { return status().value("local_error", "") == "Lokale Korvala kan niet starten"; }));
  EXPECT_EQ(port(), 0u);
}

// ---- Admission, status with a session, logout ----------------------------------------------

TEST_F(LocalServerTest, AdmissionGivesTheCookieOnceAndLogoutSpendsTheTicket) {
  start();
  const LocalAccess ticket = velko_ticket();
  // The first admission creates the session and the store file. The later steps compare with this
  // reply, its cookie and the file as it was right after it.
  const PlainReply first = admit(ticket);
  ASSERT_EQ(first.status, 200u) << first.body;
  expect_fixed_headers(first);
  EXPECT_EQ(first.json(), (json{{"ready", true}, {"authenticated", true}, {"service", "mix"}, {"member", "Velko"}, {"writable", true}}));
  const std::string cookie = first.header("set-cookie").value_or("");
  // The token is 64 lower-case hex digits. Path=/local keeps the cookie off the requests for the
  // app's files, HttpOnly keeps it from the page's scripts, SameSite=Strict keeps other sites from
  // sending it along, and 3600 s is its lifetime in the browser.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("veltra_local_v1=[0-9a-f]{64}; Path=/local; HttpOnly; SameSite=Strict; Max-Age=3600")))
      << cookie;
  const std::string stored = veltra_testing::read_file(store_path);
  const ino_t inode = inode_of(store_path);

  // The same ticket again: the same cookie, and the store is not written.
  const PlainReply again = admit(ticket);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("set-cookie"), cookie);
  // The bytes alone would not show a rewrite with the same content; the unchanged inode does. A
  // page that repeats its sign-in therefore costs no disk write.
  EXPECT_EQ(inode_of(store_path), inode);
  EXPECT_EQ(veltra_testing::read_file(store_path), stored);

  const std::string pair = cookie.substr(0, cookie.find(';'));
  // Only the name and the value go back, as a browser sends them. The status answer now names the
  // member, which it leaves out for a caller without a session.
  EXPECT_EQ(send("GET", "/local/status", {{"Host", host()}, {"Cookie", pair}}).json().value("member", ""), "Velko");
  EXPECT_EQ(send("GET", "/local/status", {{"Host", host()}, {"Cookie", pair}}).json()["authenticated"], true);

  const PlainReply out = send("POST", "/local/logout", page({{"Cookie", pair}}));
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.json(), (json{{"ready", true}, {"authenticated", false}}));
  // Max-Age=0 makes the browser drop the cookie. The name and the path must match those of the
  // cookie that was set, or the browser would keep the old one.
  EXPECT_EQ(out.header("set-cookie"), "veltra_local_v1=; Path=/local; HttpOnly; SameSite=Strict; Max-Age=0");
  // The logout spends the ticket and not just the cookie. Otherwise a page that still holds the
  // ticket could restore the session that was just ended, since a repeated admission is normally
  // granted.
  expect_failure(admit(ticket), 403, "Dit lokale ticket is uitgelogd; meld opnieuw online aan");
  EXPECT_EQ(send("GET", "/local/status", {{"Host", host()}, {"Cookie", pair}}).json()["authenticated"], false);
  // A logout without any cookie still clears it.
  EXPECT_EQ(send("POST", "/local/logout", page()).header("set-cookie"),
            "veltra_local_v1=; Path=/local; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(LocalServerTest, ALogoutThatChangesNothingWritesNoFile) {
  start();
  // Three ways to have no session: no cookie at all, a well-formed token that was never given out,
  // and one that is too short to be a token. None of them may even create the store file.
  const std::vector<HeaderLines> nothing_to_end{
      page(), page({{"Cookie", "veltra_local_v1=" + std::string(64, 'a')}}), page({{"Cookie", "veltra_local_v1=kort"}})};
  for (const HeaderLines& headers : nothing_to_end) {
    EXPECT_EQ(send("POST", "/local/logout", headers).status, 200u);
    EXPECT_FALSE(std::filesystem::exists(store_path));
  }
  const std::string cookie = admit(velko_ticket()).header("set-cookie").value_or("");
  const std::string pair = cookie.substr(0, cookie.find(';'));
  const ino_t admitted = inode_of(store_path);
  ASSERT_EQ(send("POST", "/local/logout", page({{"Cookie", pair}})).status, 200u);
  const ino_t spent = inode_of(store_path);
  // A logout that does end a session is written as a new file. This also shows that the inode
  // comparison below can detect a write at all.
  EXPECT_NE(spent, admitted);
  const std::string stored = veltra_testing::read_file(store_path);
  // The spent cookie again, and the requests above: the store stays as it is on disk.
  for (const HeaderLines& headers : nothing_to_end) EXPECT_EQ(send("POST", "/local/logout", headers).status, 200u);
  EXPECT_EQ(send("POST", "/local/logout", page({{"Cookie", pair}})).status, 200u);
  EXPECT_EQ(inode_of(store_path), spent);
  EXPECT_EQ(veltra_testing::read_file(store_path), stored);
}

TEST_F(LocalServerTest, AdmissionRefusals) {
  start();
  // The ticket is made before the revocation, because the revocation has to name the id in its
  // claims. Apart from that it is a ticket that would be admitted.
  const LocalAccess revoked = velko_ticket();
  {
    auto held = *server::lock(inner().config);
    server::Config changed = *held;
    changed.revoked.push_back(server::Revocation{revoked.claims().value().id, mint.issuer.id, now, "", "", ""});
    // The change is committed against the configuration it was copied from, and the running server
    // must use it at once: the next admission already sees the revocation.
    ASSERT_OK(server::commit(inner(), held, std::move(changed)));
  }
  expect_failure(admit(revoked), 403, "Lokale webtoegang ingetrokken");

  // Bodies the admission reader refuses change nothing.
  const std::string ticket_json = record::to_value(record::write_value(velko_ticket())).dump();
  for (const std::string& body : {std::string("not json"), std::string("{}"), "{\"ticket\":" + ticket_json + ",\"x\":1}",
                                  "{\"ticket\":" + ticket_json + ",\"ticket\":" + ticket_json + "}"}) {
    SCOPED_TRACE(body);
    expect_failure(send("POST", "/local/session", page(), body), 400, "Lokaal ticket ontbreekt of is ongeldig");
  }
  EXPECT_FALSE(std::filesystem::exists(store_path));

  // One byte over the route's limit: refused by the server before the handler.
  EXPECT_EQ(send("POST", "/local/session", page(), std::string(32'769, ' ')).status, 413u);
}

// With 128 sessions the store is full. A new ticket is then refused instead of pushing out a
// session that somebody is using.
TEST_F(LocalServerTest, AFullStoreKeepsTheSessionsItHas) {
  local::Store full;
  for (int i = 0; i < 128; ++i) {
    char key[65];
    // Pads the number to 64 hex digits, the form of a session key: i = 10 gives 63 zeros and an
    // "a". The buffer has 65 bytes for the digits and the closing zero.
    std::snprintf(key, sizeof key, "%064x", i);
    // The sessions need just their claims to be counted. The other fields are left empty, and the
    // server still starts on this store.
    full.sessions[key] = LocalAccess{*record::write_text(mint.claims_for("Zeft")), "", "", ""};
  }
  std::filesystem::create_directories(store_path.parent_path());
  // Makes sure that the keys are all different; a repeated key would leave a free place and the
  // admission below would succeed.
  ASSERT_EQ(full.sessions.size(), 128u);
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
    // must be complete before `start`, because the service reads it when it starts.
    std::ofstream(store_path, std::ios::binary) << *local::write_store(full);
  }
  const std::string before = veltra_testing::read_file(store_path);
  start();
  expect_failure(admit(velko_ticket()), 403, "Lokale websessies vol; bestaande toegang behouden");
  EXPECT_EQ(veltra_testing::read_file(store_path), before);
}

// ---- Store and cookies -------------------------------------------------------------------

TEST_F(LocalServerTest, AnUnusableStoreKeepsTheServerDownAndTheFileAsItIs) {
  const std::string bad_version = "{\"version\":2,\"sessions\":{}}";
  std::string many = "{\"version\":1,\"sessions\":{";
  // 129 sessions, one more than the store may hold. The keys and entries are well formed, so the
  // count is the one thing wrong with this file.
  for (int i = 0; i < 129; ++i) {
    char key[65];
    std::snprintf(key, sizeof key, "%064x", i);
    many += std::string(i == 0 ? "" : ",") + "\"" + key + "\":" +
            record::to_value(record::write_value(LocalAccess{*record::write_text(mint.claims_for("Zeft")), "", "", ""})).dump();
  }
  many += "}}";
  std::string large = "{\"version\":1,\"sessions\":{}}";
  // One byte more than 2 MiB. The padding is spaces, which JSON allows after the value, so the
  // content is a valid empty store and the size alone is refused.
  large.resize(2'097'153, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  for (const Case& c : {Case{"version 2", bad_version, "Lokale websessies ongeldig; origineel bewaard"},
                        Case{"129 sessions", many, "Lokale websessies ongeldig; origineel bewaard"},
                        Case{"2,097,153 bytes", large, "Lokale websessies te groot; origineel bewaard"}}) {
    SCOPED_TRACE(c.name);
    // The service of the previous case has to be gone before its store file is replaced and a new
    // service opens the same path.
    service.reset();
    std::filesystem::create_directories(store_path.parent_path());
    {
      std::ofstream(store_path, std::ios::binary | std::ios::trunc) << c.bytes;
    }
    start(true, false);
    // The status is read without waiting: the store is judged while the service is being created,
    // so the error is already there when `start` returns.
    EXPECT_EQ(status().value("local_error", ""), c.text);
    EXPECT_EQ(port(), 0u);
    EXPECT_EQ(veltra_testing::read_file(store_path), c.bytes);
  }
}

TEST_F(LocalServerTest, MalformedCookiesAreNoSession) {
  start();
  const std::string pair = sign_in(velko_ticket());
  const std::string token = pair.substr(pair.find('=') + 1);
  std::string upper = token;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    HeaderLines cookies;
    const char* text;
  };
  // The first four are not taken as a cookie at all and ask the user to sign in; two equal cookies
  // count as none, since the server does not choose between them. The upper-case token does pass
  // as a cookie, but it is other text with another hash, so no session is found and the message
  // differs.
  for (const Case& c : {Case{"63 hex", {{"Cookie", "veltra_local_v1=" + token.substr(1)}}, "Meld je eerst lokaal aan"},
                        Case{"named twice", {{"Cookie", pair + "; " + pair}}, "Meld je eerst lokaal aan"},
                        Case{"named in two headers", {{"Cookie", pair}, {"Cookie", pair}}, "Meld je eerst lokaal aan"},
                        Case{"no cookie", {}, "Meld je eerst lokaal aan"},
                        Case{"upper-case hex", {{"Cookie", "veltra_local_v1=" + upper}}, "Lokale websessie ontbreekt"}}) {
    SCOPED_TRACE(c.name);
    // The socket upgrade and the profile route must judge a cookie in the same way, so each case
    // goes through both.
    auto refused = PlainSocket::connect(port(), "/local/ws", page(c.cookies));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "HTTP 401: " + json({{"error", c.text}, {"ready", false}}).dump());
    expect_failure(send("GET", "/local/member-profile", page(c.cookies)), 401, c.text);
  }
}

// ---- Files --------------------------------------------------------------------------------

TEST_F(LocalServerTest, FilesComeFromTheAppsTableOnly) {
  start();
  const PlainReply root = send("GET", "/", {{"Host", host()}});
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.body, kIndex);
  EXPECT_EQ(root.all("content-type"), std::vector<std::string>{"text/html; charset=utf-8"});
  expect_fixed_headers(root);
  // The query is not part of the lookup, so a versioned address finds the same file with the same
  // type.
  const PlainReply versioned = send("GET", "/index.html?v=2", {{"Host", host()}});
  EXPECT_EQ(versioned.body, root.body);
  EXPECT_EQ(versioned.header("content-type"), "text/html; charset=utf-8");

  const PlainReply head = send("HEAD", "/style.css", {{"Host", host()}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(head.body, "");

  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    const char* text;
  };
  // Two texts for 404: "Onbekend" for a path the server turns down by its form or for lying under
  // "/local/", "ontbreekt" for one that is not in the app's table. "/local" without a slash falls
  // in the second group. "/a/../index.html" and "/index%2Ehtml" would both reach a real file if
  // the server folded or decoded them.
  for (const Case& c : {Case{"GET", "/a/../index.html", 404, "Onbekend lokaal bestand"},
                        Case{"GET", "/index%2Ehtml", 404, "Onbekend lokaal bestand"},
                        Case{"GET", "/a\\b", 404, "Onbekend lokaal bestand"},
                        Case{"GET", "/local/unknown", 404, "Onbekend lokaal bestand"},
                        Case{"GET", "/local", 404, "Lokaal bestand ontbreekt"},
                        Case{"GET", "/missing.js", 404, "Lokaal bestand ontbreekt"},
                        Case{"GET", "/broken.txt", 500, "Bestandstype ongeldig"},
                        Case{"POST", "/index.html", 405, "Gebruik GET"}}) {
    SCOPED_TRACE(c.target);
    const PlainReply reply = send(c.method, c.target, {{"Host", host()}});
    expect_failure(reply, c.status, c.text);
    expect_fixed_headers(reply);
  }
  // Methods a route does not list are the server's own refusal.
  EXPECT_EQ(send("POST", "/local/ws", page()).status, 405u);
  // The headers are those of the bridge's own page, so the guard lets the request through and the
  // 405 is about the method alone.
  EXPECT_EQ(send("DELETE", "/local/status", page()).status, 405u);
}

// ---- The session socket --------------------------------------------------------------------

TEST_F(LocalServerTest, TheSocketRunsTheLocalSessionOfTheCookie) {
  start();
  const std::string pair = sign_in(velko_ticket());
  {
    // The first socket answers with the wrong message type. It must get an error and be closed,
    // and this must not cost the cookie its session: the second socket below uses the same one.
    auto wrong = socket(pair);
    ASSERT_OK(wrong);
    auto challenge = (*wrong)->read();
    ASSERT_OK(challenge);
    EXPECT_EQ((*challenge)["protocol"], "veltra-local-browser-1");
    ASSERT_OK((*wrong)->send({{"type", "auth"}}));
    EXPECT_EQ((*wrong)->read().value(), (json{{"type", "error"}, {"error", "Lokale webaanmelding ontbreekt"}}));
    EXPECT_TRUE((*wrong)->closed());
  }
  auto open = socket(pair);
  ASSERT_OK(open);
  const json challenge = (*open)->read().value();
  ASSERT_OK((*open)->send({{"type", "auth-local"}}));
  const json ready = (*open)->read().value();
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["member"], "Velko");
  EXPECT_EQ(ready["writable"], true);
  // The epoch given out with the challenge stays in force after the sign-in. Requests on this
  // socket have to carry it, next to a number that goes up by one.
  EXPECT_EQ(ready["epoch"], challenge["epoch"]);
  const std::string epoch = ready["epoch"];
  ASSERT_OK((*open)->send({{"id", veltra_support::uuid_v4()}, {"path", "state"}, {"body", json::object()},
                           {"context", nullptr}, {"epoch", epoch}, {"seq", 1}}));
  const json reply = (*open)->read().value();
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // The request names no member. The app still sees "Velko", so the identity comes from the
  // cookie's session and not from anything the page sends.
  EXPECT_EQ(reply["value"], (json{{"path", "state"}, {"member", "Velko"}}));

  // A logout elsewhere: the open socket's next request ends it.
  ASSERT_EQ(send("POST", "/local/logout", page({{"Cookie", pair}})).status, 200u);
  ASSERT_OK((*open)->send({{"id", veltra_support::uuid_v4()}, {"path", "state"}, {"body", json::object()},
                           {"context", nullptr}, {"epoch", epoch}, {"seq", 2}}));
  EXPECT_EQ((*open)->read().value(), (json{{"type", "error"}, {"error", kStopped}}));
}

// Sixteen sockets of six cookie sessions fill the bridge: a seventeenth is refused, unless its
// cookie session holds three already, whose oldest it then replaces.
TEST_F(LocalServerTest, TheSeventeenthSocketIsRefusedUnlessItReplacesOneOfItsSessionsOwn) {
  start();
  std::vector<std::string> cookies;
  // Six tickets of one member make six separate sessions, because a session belongs to its ticket.
  // The limit of three sockets applies to each of them and not to the member.
  for (int i = 0; i < 6; ++i) cookies.push_back(sign_in(velko_ticket()));
  std::vector<std::unique_ptr<PlainSocket>> sockets;
  for (int i = 0; i < 16; ++i) {
    // i / 3 spreads the sockets: 0 to 2 go to session 0, 3 to 5 to session 1, and so on up to
    // socket 15, the first of session 5. Five sessions are then at their limit of three and the
    // last one holds a single socket.
    auto open = socket(cookies[static_cast<std::size_t>(i / 3)]);
    ASSERT_OK(open);
    ASSERT_OK((*open)->read());
    sockets.push_back(std::move(*open));
  }
  ASSERT_TRUE(veltra_testing::eventually([&] { return inner().clients.load() == 16; }));
  const std::string full = "HTTP 429: " + json({{"error", "Te veel webverbindingen"}, {"ready", false}}).dump();
  // Session 5 has room for two more sockets of its own and the new session for three, yet both are
  // refused, because the bridge as a whole is full.
  for (const std::string& cookie : {cookies[5], sign_in(velko_ticket())}) {
    auto refused = socket(cookie);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), full);
  }
  auto replacing = socket(cookies[0]);
  ASSERT_OK(replacing);
  EXPECT_EQ((*replacing)->read().value()["type"], "challenge");
  EXPECT_EQ(sockets[0]->read().value(), (json{{"type", "error"}, {"error", local::kReplaced}}));
  EXPECT_TRUE(sockets[0]->closed());
  // The new socket takes over the place of the one it ended, so the count is still 16 and no
  // seventeenth socket was ever let in.
  EXPECT_EQ(inner().clients.load(), 16u);
}

// A fourth socket of one cookie session ends the oldest; the other three and other members'
// sessions go on serving.
TEST_F(LocalServerTest, ACookieSessionKeepsItsThreeNewestSockets) {
  start();
  const std::string velko = sign_in(velko_ticket());
  std::vector<Ready> open;
  // The sockets are opened one after the other and each handshake is finished before the next, so
  // which one is oldest is certain: open[0].
  for (int i = 0; i < 4; ++i) open.push_back(ready(velko));
  Ready zeft = ready(sign_in(zeft_ticket()));
  EXPECT_EQ(open[0].socket->read().value(), (json{{"type", "error"}, {"error", local::kReplaced}}));
  EXPECT_TRUE(open[0].socket->closed());
  // One request each proves that the sockets still work; a socket that merely has not been closed
  // yet would not answer.
  for (Ready* serving : {&open[1], &open[2], &open[3], &zeft}) {
    ASSERT_OK(serving->ask("state"));
    const json reply = serving->socket->read().value();
    EXPECT_EQ(reply["type"], "reply") << reply.dump();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
  }
  // Three sockets of the first session and one of the other. The replaced socket gives its place
  // back a moment after it closes, hence the wait.
  EXPECT_TRUE(veltra_testing::eventually([&] { return inner().clients.load() == 4; }));
}

// A local page answers the challenge at once: an upgrade that stays silent for 5 s ends and
// gives its slot back, while one that answers within them is served.
TEST_F(LocalServerTest, ASilentUpgradeEndsAfterFiveSeconds) {
  start();
  const std::string velko = sign_in(velko_ticket());
  auto late = socket(velko);
  ASSERT_OK(late);
  ASSERT_OK((*late)->read());
  // The fixture's clock is moved, so no real time passes. 4,999 ms is the last millisecond before
  // the limit, and the answer sent then must still be accepted.
  clock->advance(std::chrono::milliseconds(4'999));
  ASSERT_OK((*late)->send({{"type", "auth-local"}}));
  EXPECT_EQ((*late)->read().value()["type"], "ready");

  auto silent = socket(sign_in(velko_ticket()));
  ASSERT_OK(silent);
  ASSERT_OK((*silent)->read());
  // Both sockets have to be counted before the clock moves, so that the drop to 1 below can be put
  // down to the silent one.
  ASSERT_TRUE(veltra_testing::eventually([&] { return inner().clients.load() == 2; }));
  // This socket was opened after the first step of the clock, so its time started there and these
  // 5 s bring it exactly to the limit. The other socket has answered its challenge and is older
  // than that, but the limit no longer concerns it.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ((*silent)->read().value(), (json{{"type", "error"}, {"error", "Webverbinding verlopen"}}));
  EXPECT_TRUE(veltra_testing::eventually([&] { return inner().clients.load() == 1; }));
}

// One request of a cookie session runs at a time across all its sockets, in the order they
// came; another member's requests do not wait for it.
TEST_F(LocalServerTest, ACookieSessionHasOneRequestInFlightAcrossItsSockets) {
  start();
  const std::string velko = sign_in(velko_ticket());
  Ready first = ready(velko), second = ready(velko), third = ready(velko);
  Ready zeft = ready(sign_in(zeft_ticket()));
  // With the app holding its calls, the first request keeps the session's turn for as long as the
  // test needs to line up the others behind it.
  app->hold();
  ASSERT_OK(first.ask("state"));
  ASSERT_TRUE(veltra_testing::eventually([&] { return app->waiting_calls() == 1; }));
  // Each socket has its own reader: the second request is in the line before the third is sent.
  ASSERT_OK(second.ask("state"));
  ASSERT_TRUE(veltra_testing::eventually([&] { return inner().local_sockets->waiting(session_of(velko)) == 1; }));
  ASSERT_OK(third.ask("mix/send"));
  ASSERT_TRUE(veltra_testing::eventually([&] { return inner().local_sockets->waiting(session_of(velko)) == 2; }));
  ASSERT_OK(zeft.ask("state"));
  // Two calls are now in the app: Velko's first and Zeft's. Velko's other two are still in line,
  // so Zeft's request has passed them.
  ASSERT_TRUE(veltra_testing::eventually([&] { return app->waiting_calls() == 2; }));
  app->release();
  for (Ready* asked : {&first, &second, &third, &zeft}) {
    const json reply = asked->socket->read().value();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
  }
  EXPECT_EQ(app->most_running("Velko"), 1);
  // Zeft's call comes second, before the two that waited. Those follow after the release in the
  // order they joined the line, "state" from the second socket and then "mix/send" from the third.
  EXPECT_EQ(app->asked(), (std::vector<std::string>{"Velko state", "Zeft state", "Velko state", "Velko mix/send"}));
}

// A request that waits for its cookie session's turn on a socket that is then replaced leaves
// the line (and its thread) at once and never reaches the app.
TEST_F(LocalServerTest, AReplacedSocketsWaitingRequestLeavesTheLine) {
  start();
  const std::string velko = sign_in(velko_ticket());
  // The order of the two matters: `oldest` is opened first and will be the one to go, while
  // `running` takes the session's turn and makes the other's request wait.
  Ready oldest = ready(velko), running = ready(velko);
  app->hold();
  ASSERT_OK(running.ask("state"));
  ASSERT_TRUE(veltra_testing::eventually([&] { return app->waiting_calls() == 1; }));
  ASSERT_OK(oldest.ask("mix/send"));
  ASSERT_TRUE(veltra_testing::eventually([&] { return inner().local_sockets->waiting(session_of(velko)) == 1; }));
  // These are the third and the fourth socket of the session. The fourth goes over the limit and
  // ends `oldest` while its request is still in line.
  Ready third = ready(velko), fourth = ready(velko);
  EXPECT_EQ(oldest.socket->read().value(), (json{{"type", "error"}, {"error", local::kReplaced}}));
  // The line must be empty while the app still holds the running call. If the waiting request left
  // only when its turn came, this would not happen before the release.
  EXPECT_TRUE(veltra_testing::eventually([&] { return inner().local_sockets->waiting(session_of(velko)) == 0; }));
  app->release();
  EXPECT_EQ(running.socket->read().value()["ok"], true);
  ASSERT_OK(fourth.ask("state"));
  EXPECT_EQ(fourth.socket->read().value()["ok"], true);
  // The two entries are the calls of `running` and `fourth`. The "mix/send" of the replaced socket
  // is missing, so it was dropped and not just left unanswered.
  EXPECT_EQ(app->asked(), (std::vector<std::string>{"Velko state", "Velko state"}));
}

// A loopback TCP connection to `port` that has sent nothing, or -1.
int raw_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port and the address go out in network byte order. On success the caller owns the
  // descriptor and has to close it; on a failed connect it is closed here.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The local server keeps at most 64 connections that it has not handed to a WebSocket.
TEST_F(LocalServerTest, IdleKeptAliveConnectionsMakeRoomForANewPage) {
  start();
  // 64 connections each fetch the style sheet and keep the connection, as a browser does after
  // loading a page: a 65th page is still served.
  std::vector<int> kept;
  // HTTP/1.1 keeps a connection open unless one side says otherwise, so the request needs no
  // Connection header to stay among the 64.
  const std::string fetch = "GET /style.css HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    const int fd = raw_connection(port());
    ASSERT_GE(fd, 0);
    kept.push_back(fd);
    ASSERT_EQ(::write(fd, fetch.data(), fetch.size()), static_cast<ssize_t>(fetch.size()));
    std::string answer;
    char chunk[4096];
    // Reads up to the end of the style sheet's body, since a reply can arrive in several pieces.
    // The connection is idle only after its whole reply is out, and being idle is what lets the
    // server give its place away.
    while (!answer.ends_with("body{}")) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      ASSERT_GT(got, 0) << "connection " << i << " answered " << answer;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  // All 64 places are taken by connections that have been served. This request succeeds because
  // one of those gives way to it.
  EXPECT_EQ(send("GET", "/style.css", {{"Host", host()}}).status, 200u);
  for (const int fd : kept) ::close(fd);
}

// The counterpart of the test above: a connection that has not sent a request yet is not idle
// after a reply, so it keeps its place and the newcomer is the one to go.
TEST_F(LocalServerTest, ConnectionsThatSentNothingKeepTheirPlaces) {
  start();
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) {
    const int fd = raw_connection(port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Accepted in order, so the 65th comes after all of them and is dropped unanswered.
  EXPECT_FALSE(plain_request(port(), request_text("GET", "/style.css", {{"Host", host()}})).ok());
  for (const int fd : silent) ::close(fd);
}

// ---- Discovery ----------------------------------------------------------------------------

// Checks a raw r||s ECDSA P-256 signature over `message` with the key in `spki`, by OpenSSL.
bool verifies(const std::string& spki, const std::string& message, const std::string& raw) {
  // `d2i_PUBKEY` moves the pointer it is given past the bytes it has read, so it gets a cursor of
  // its own.
  const auto* cursor = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
  if (key == nullptr || raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The raw form is two 32-byte big-endian numbers, r in front and s behind it. `ECDSA_SIG_set0`
  // takes over both, so they are freed together with the signature and not by themselves.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, so the raw pair is encoded again. With a null
  // pointer the function allocates the output itself, which is why it is freed below.
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Both calls are compared with 1 because a wrong signature gives 0 and an error can give a
  // negative number, which would count as true in a plain condition.
  const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(LocalServerTest, DiscoveryAnswersTheWebAppOriginWithASignedDocument) {
  start();
  // The nonce is in upper case on purpose: the document must repeat it exactly as it was sent, so
  // that the asking page can compare it with its own.
  const std::string nonce = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const PlainReply reply =
      send("GET", "/local/discover?nonce=" + nonce, {{"Host", host()}, {"Origin", std::string(server::web_origin())}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_fixed_headers(reply);
  EXPECT_EQ(reply.header("access-control-allow-origin"), std::string(server::web_origin()));
  // The answer depends on who asks. Vary tells a cache not to hand a reply meant for this origin
  // to another one.
  EXPECT_EQ(reply.header("vary"), "Origin");
  const json answer = reply.json();
  // The payload travels as a string inside the answer, because the signature covers its exact
  // bytes. Parsing it and writing it again could change them.
  const std::string payload = answer["payload"];
  const json document = json::parse(payload);
  const std::string spki = *config.identity.public_spki();
  // The document is written out by hand to hold its exact form: keys in alphabetical order, no
  // spaces, the time in whole seconds and the key in base64.
  const std::string expected = "{\"id\":\"" + config.identity.id + "\",\"issued\":" + std::to_string(now) +
                               ",\"namespace\":\"band-1\",\"nonce\":\"" + nonce +
                               "\",\"protocol\":\"veltra-local-discovery-1\",\"public_key\":\"" +
                               veltra_support::base64_encode(spki) + "\",\"root\":\"" + config.identity.bundle->root_hash +
                               "\",\"service\":\"mix\"}";
  EXPECT_EQ(payload, expected);
  const auto raw = veltra_support::base64_decode(answer["signature"].get<std::string>());
  ASSERT_TRUE(raw.has_value());
  // The signed message is the label, one zero byte and the payload. The zero is added as a char,
  // because inside a string literal it would end the text. It keeps label and payload apart, and
  // the next check shows that a message without it does not verify.
  EXPECT_TRUE(verifies(spki, std::string("VELTRA-LOCAL-DISCOVERY-1") + '\0' + payload, *raw));
  EXPECT_FALSE(verifies(spki, std::string("VELTRA-LOCAL-DISCOVERY-1") + payload, *raw));

  struct Case {
    const char* name;
    std::string target;
    HeaderLines headers;
  };
  // Discovery is for the web app's origin alone: even the bridge's own page, which may use the
  // other routes, is refused. The nonce must have its dashes, so the same 32 digits without them
  // do not pass.
  for (const Case& c : {Case{"own origin", "/local/discover?nonce=" + nonce, page()},
                        Case{"no origin", "/local/discover?nonce=" + nonce, {{"Host", host()}}},
                        Case{"32 hex", "/local/discover?nonce=0F8FAD5BD9CB469FA16570867728950E",
                             {{"Host", host()}, {"Origin", std::string(server::web_origin())}}},
                        Case{"two origins", "/local/discover?nonce=" + nonce,
                             {{"Host", host()}, {"Origin", std::string(server::web_origin())},
                              {"Origin", std::string(server::web_origin())}}}}) {
    SCOPED_TRACE(c.name);
    const PlainReply refused = send("GET", c.target, c.headers);
    expect_failure(refused, 403, "Lokale ontdekking niet toegestaan");
    // Without this header a browser does not let the asking page read the reply, so an origin that
    // is refused cannot even learn the reason.
    EXPECT_FALSE(refused.header("access-control-allow-origin").has_value());
    EXPECT_FALSE(refused.header("vary").has_value());
  }
  // The host checks still apply.
  expect_failure(send("GET", "/local/discover?nonce=" + nonce,
                      {{"Host", "localhost:" + std::to_string(port())}, {"Origin", std::string(server::web_origin())}}),
                 403, "Lokaal brugadres niet toegestaan");
}

// The band web app's own discovery check (webapp/auto-follow.js, run by node) on `input`; its
// verdict "true" or "false", or what went wrong.
std::string web_app_verdict(const std::filesystem::path& folder, const json& input) {
  const auto input_file = folder / "discovery-input.json";
  const auto output_file = folder / "discovery-verdict.txt";
  std::ofstream(input_file) << input.dump();
  const std::string script = std::string(VELTRA_SOURCE_DIR) + "/page-tests/harness/check-discovery.js";
  std::vector<std::string> args{"node", "--experimental-default-type=module", script, input_file.string()};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, so that list must not change or go away before
  // the process is started. The null at the end marks where the arguments stop.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is the child's standard output, so what the script prints ends up in the file.
  // The parent's own output is not touched.
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The function returns the error number itself and does not set errno, so a result other than 0
  // is the failure. It looks for "node" in the PATH.
  const int started = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return "node could not start";
  int status = 0;
  // A script that crashes or exits with another code gives "node failed", which is neither "true"
  // nor "false". A broken run can therefore not pass for a refused answer.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "node failed";
  std::ifstream in(output_file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The page tests' discovery fake signs as this route does; here the route's real answer goes
// through the page's check: accepted as it is, refused for another nonce, another key or a
// clock 31 s away.
TEST_F(LocalServerTest, DiscoveryAnswerPassesTheWebAppsCheck) {
  start();
  const std::string nonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const PlainReply reply =
      send("GET", "/local/discover?nonce=" + nonce, {{"Host", host()}, {"Origin", std::string(server::web_origin())}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  ASSERT_TRUE(reply.header("content-length").has_value());
  const json answer = reply.json();
  // This is what the page already knows of the bridge before it asks. The key is given as its
  // hash, and the page has to match the key in the answer against it.
  const json destination = {{"id", config.identity.id}, {"root", config.identity.bundle->root_hash}, {"namespace", "band-1"},
                            {"public_key_hash", veltra_browser_bridge::identity::hash(*config.identity.public_spki())}};
  // This input must be accepted first. The refusals below each change one value of it, so each of
  // them can be put down to that value.
  const json good = {{"answer", answer}, {"destination", destination}, {"nonce", nonce},
                     {"now_ms", static_cast<std::int64_t>(now) * 1000}, {"service", "mix"}};
  EXPECT_EQ(web_app_verdict(folder.path(), good), "true");

  json other_nonce = good;
  other_nonce["nonce"] = "1f8fad5b-d9cb-469f-a165-70867728950e";
  json other_key = good;
  other_key["destination"]["public_key_hash"] = std::string(64, 'a');
  json late = good;
  // The document's time is in seconds and the page's clock in milliseconds, so the 31 s are added
  // before the multiplication.
  late["now_ms"] = (static_cast<std::int64_t>(now) + 31) * 1000;
  for (const auto& [name, input] : {std::pair{"another nonce", other_nonce}, std::pair{"another key", other_key},
                                    std::pair{"31 s later", late}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(web_app_verdict(folder.path(), input), "false");
  }
}

// ---- Member-profile routes ----------------------------------------------------------------

struct LocalProfileTest : LocalServerTest {
  std::string pair;
  void SetUp() override {
    start();
    pair = sign_in(velko_ticket());
  }
  PlainReply profile(const std::string& method, const std::string& body = "", HeaderLines more = {}) {
    // The cookie is put in front of the test's own headers, and `page` then places Host and Origin
    // before both. The list was passed by value, so the caller's copy stays as it was.
    more.insert(more.begin(), {"Cookie", pair});
    return send(method, "/local/member-profile", page(more), body);
  }
  PlainReply lan(const std::string& body) { return send("POST", "/local/member-profile/lan", page({{"Cookie", pair}}), body); }
};

TEST_F(LocalProfileTest, TheAppsAnswerBecomesTheHttpAnswer) {
  struct Case {
    const char* name;
    json answer;
    unsigned status;
    json body;
  };
  const json current = {{"document", {{"mix", 1}}}, {"revision", 7}};
  // The app's status is passed on if it is a whole number that HTTP can carry, else it becomes
  // 502, with the value still as the body. A missing value becomes an error text under the app's
  // own status. For an offline answer the cached document is added to the body, even when it is
  // null.
  for (const Case& c : {Case{"conflict", {{"status", 409}, {"value", current}}, 409, current},
                        Case{"no value", {{"status", 200}}, 200, {{"error", "Online profielantwoord ontbreekt"}}},
                        Case{"status out of range", {{"status", 1000}, {"value", 1}}, 502, 1},
                        Case{"fractional status", {{"status", 200.5}, {"value", 1}}, 502, 1},
                        Case{"offline", {{"status", 503}, {"offline", true}, {"value", {{"error", "Geen internet"}}}, {"cached", nullptr}},
                             503, {{"cached", nullptr}, {"error", "Geen internet"}}}}) {
    SCOPED_TRACE(c.name);
    app->set_answer(c.answer);
    const PlainReply reply = profile("GET");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json(), c.body);
    expect_fixed_headers(reply);
  }
  // An app that fails outright, and so has no status of its own, gives 502 with its text in the
  // usual failure form.
  app->set_answer(veltra_support::fail("Profiel niet bereikbaar"));
  expect_failure(profile("GET"), 502, "Profiel niet bereikbaar");

  // Drops the calls of the cases above, so that the comparison below sees just the two requests
  // that follow.
  app->take();
  app->set_answer(json{{"status", 200}, {"value", json::object()}});
  EXPECT_EQ(profile("GET", "", {{"If-Match", "\"r7\""}}).status, 200u);
  EXPECT_EQ(profile("PUT", "  {\"b\":1,\"a\":[true]}\n", {{"If-Match", "\"r7\""}}).status, 200u);
  // If-Match is left out for the GET, although the client sent it, and handed over for the PUT
  // with its quotes. The PUT body was parsed, so its spaces and line end are gone and its keys are
  // sorted.
  EXPECT_EQ(app->take(), (std::vector<std::string>{
                             "member_profile Velko ticket {\"method\":\"GET\"}",
                             "member_profile Velko ticket {\"body\":{\"a\":[true],\"b\":1},\"if_match\":\"\\\"r7\\\"\",\"method\":\"PUT\"}"}));
}

// A browser's same-origin GET carries no Origin header: the page's own read still reaches the
// app through its cookie session, while its PUT without one does not.
TEST_F(LocalProfileTest, ThePagesOwnReadNeedsNoOrigin) {
  app->take();
  app->set_answer(json{{"status", 200}, {"value", json::object()}});
  const PlainReply read = send("GET", "/local/member-profile", {{"Host", host()}, {"Cookie", pair}});
  EXPECT_EQ(read.status, 200u);
  expect_failure(send("PUT", "/local/member-profile", {{"Host", host()}, {"Cookie", pair}}, "{}"), 403,
                 "Open de lokale Korvala-pagina op deze brug");
  // One entry, from the read. The refused PUT had a valid cookie, so it was the missing Origin
  // that kept it from the app.
  EXPECT_EQ(app->take(), (std::vector<std::string>{"member_profile Velko ticket {\"method\":\"GET\"}"}));
}

TEST_F(LocalProfileTest, BadRequestsNeverReachTheApp) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    HeaderLines headers;
    unsigned status;
    const char* text;
  };
  for (const Case& c : {Case{"If-Match 0x80", "PUT", "{}", {{"If-Match", "\"r\x80\""}}, 400, "If-Match is ongeldig"},
                        Case{"GET with a body", "GET", "x", {}, 400, "GET bevat geen profielgegevens"},
                        Case{"PUT not JSON", "PUT", "{} x", {}, 400, "Profielgegevens zijn ongeldig"},
                        Case{"PUT empty", "PUT", "", {}, 400, "Profielgegevens zijn ongeldig"}}) {
    SCOPED_TRACE(c.name);
    expect_failure(profile(c.method, c.body, c.headers), c.status, c.text);
  }
  // The LAN route takes exactly one member, "snapshot", which is null or an object. A frame has to
  // name both this bridge's namespace and the session's own member; if one is another's or
  // missing, the answer is 403 and not 400.
  for (const Case& c : {Case{"array snapshot", "POST", "{\"snapshot\":[]}", {}, 400, "Profielsnapshot ongeldig"},
                        Case{"second member", "POST", "{\"snapshot\":null,\"x\":1}", {}, 400, "Ongeldig profielbericht"},
                        Case{"snapshot twice", "POST", "{\"snapshot\":null,\"snapshot\":null}", {}, 400, "Ongeldig profielbericht"},
                        Case{"Zeft's frame", "POST",
                             "{\"snapshot\":{\"protocol\":\"veltra-member-profile-lan-1\",\"namespace\":\"band-1\",\"member\":\"Zeft\"}}",
                             {}, 403, "Profielsnapshot hoort bij een andere persoonlijke gebruiker"},
                        Case{"frame without namespace", "POST",
                             "{\"snapshot\":{\"protocol\":\"veltra-member-profile-lan-1\",\"member\":\"Velko\"}}", {}, 403,
                             "Profielsnapshot hoort bij een andere persoonlijke gebruiker"}}) {
    SCOPED_TRACE(c.name);
    expect_failure(lan(c.body), c.status, c.text);
  }
  // Nine requests were refused and none is in the log, so the checks come before the call to the
  // app.
  EXPECT_TRUE(app->take().empty());

  // A 300 KiB frame passes the route's limit; one byte over 307,200 does not.
  const std::string padded = "{\"snapshot\":null" + std::string(300 * 1024 - 17, ' ') + "}";
  EXPECT_EQ(lan(padded).status, 200u);
  EXPECT_EQ(lan(std::string(307'201, ' ')).status, 413u);
  // Only the padded body arrived, and without its padding, since the app gets the parsed message.
  // The larger one was stopped before the handler.
  EXPECT_EQ(app->take(), std::vector<std::string>{"member_profile_lan Velko ticket {\"snapshot\":null}"});
}

TEST_F(LocalProfileTest, ALogoutWhileTheAppWorksDropsItsAnswer) {
  app->hold();
  std::optional<PlainReply> reply;
  // The request runs in a thread of its own because it blocks until the app is released, while
  // this thread has to log out in the meantime.
  std::thread request([&] { reply = lan("{\"snapshot\":null}"); });
  // The request must be inside the app before the logout. If it came later, it would be refused at
  // the door and the check after the app's answer would not be tested.
  ASSERT_TRUE(veltra_testing::eventually([&] { return app->waiting(); }));
  // The other routes still answer while the app works.
  EXPECT_EQ(send("GET", "/local/status", {{"Host", host()}}).status, 200u);
  ASSERT_EQ(send("POST", "/local/logout", page({{"Cookie", pair}})).status, 200u);
  app->release();
  // `reply` is written by the other thread without a lock, so it may be read only after the join.
  request.join();
  ASSERT_TRUE(reply.has_value());
  // The app did its work and answered, yet the client gets a 401: the session is looked at again
  // after the call, and an answer for one that has ended in between is not given out.
  expect_failure(*reply, 401, kStopped);
}

}  // namespace
}  // namespace bridge_test
