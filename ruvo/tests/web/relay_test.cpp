// The web relay end to end: requests started as the bridge starts them, the real service client
// on the developer origin, a fake assistant service on loopback, and the frames a browser's
// connection receives.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltra_ruvo/client.hpp>
#include <veltra_ruvo/testing/fake_service.hpp>
#include <veltra_ruvo/web/relay.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "relay_fixture.hpp"

namespace veltra_ruvo::web::testing {
namespace {

using nlohmann::json;
using veltra_ruvo::testing::FakeService;
using veltra_ruvo::testing::Reply;
using veltra_ruvo::testing::SeenRequest;

// The relay's calls all start with this path; answer() cuts it off before it compares the rest.
constexpr const char* kPrefix = "/api/grupelo/v1/assistant";
// A 36-character id that serves as a pattern: tests keep its beginning and replace the last
// characters with digits, so made-up ids keep the same length.
const std::string kFirst = "0b3f8a5e-2c1d-4e6f-9a7b-1c2d3e4f5a6b";
// sha256hex("VELTRA-RUVO-WEB-1\0bridge-1\0grant-1")
const std::string kVelkoKey = "689d69175eea79fc9210edc43265630aa5c78dca4d237b1c5d5e1eda8ef0ff7b";
const std::string kWrongRole = "Ruvo-rol klopt niet; gestopt.";

// One server-sent event. The blank line ends it, and compact dump() escapes newlines inside
// strings, so the data stays on a single line.
std::string event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// Keeps the order of arrival, so a comparison also checks that no event came early, late or twice.
std::vector<std::string> events_of(const std::vector<json>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(frame["event"].get<std::string>());
  return names;
}

// Puts a fake assistant service behind the relay. A test sets the reply fields at the end of the
// class, answer() turns them into HTTP replies while it holds mutex_, and seen() and root_calls()
// look at what the relay really sent.
class RelayService : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    service_ = std::make_unique<FakeService>([this](const SeenRequest& seen) { return answer(seen); });
    // The relay is made on the first relay() call and asks target() for this origin, so it has to
    // be set before a test starts a request.
    origin_ = service_->origin();
    ::setenv("VELTRA_RUVO_DEV_ORIGIN", origin_.c_str(), 1);
  }
  void TearDown() override {
    service_.reset();  // ends held answers, so that every relay thread finishes
    RelayTest::TearDown();
    ::unsetenv("VELTRA_RUVO_DEV_ORIGIN");
  }

  Reply answer(const SeenRequest& seen) {
    std::lock_guard held(mutex_);
    // substr() throws on a target shorter than the prefix, so the fake can only answer requests
    // under kPrefix.
    const std::string path = seen.target.substr(std::string(kPrefix).size());
    if (seen.method == "GET" && path.empty()) return Reply::json(200, status_reply_.dump());
    if (seen.method == "POST" && path == "/conversations") {
      // 30 characters of the pattern plus six digits: the first conversation ends in 100000, the
      // next in 100001. Tests can tell a new conversation from a kept one by its id.
      const std::string id = kFirst.substr(0, 30) + std::to_string(100'000 + created_++);
      return Reply::json(200, json{{"id", id}, {"role", created_role_}, {"expires_at", 1'900'000'000}}.dump());
    }
    if (path.ends_with("/turn")) {
      const json body = json::parse(seen.body);
      // A stop gets a plain "done" whatever turn_body_ and hold_turns_ say, so it ends even in a
      // test that holds its message turns open.
      if (body == json{{"stop", true}}) return Reply::stream(event("done", {{"role", "member"}}));
      Reply reply = Reply::stream(turn_body_);
      // With hold_turns_ set, the reply stays open after turn_body_ was sent, which keeps the turn
      // busy until service_ is destroyed.
      reply.hold_open = hold_turns_;
      return reply;
    }
    if (seen.method == "DELETE") return Reply::json(delete_status_, "{}");
    // The GET of the bare prefix was answered above, so what is left here is the view of one
    // conversation.
    if (seen.method == "GET") return Reply::json(view_status_, view_reply_.dump());
    return Reply::json(200, posted_reply_);
  }

  // The path is compared by its start only. "/conversations" also finds the turns of each
  // conversation, while "/conversations/" with the slash leaves out the POST that creates one.
  std::vector<SeenRequest> seen(const std::string& method, const std::string& path_start) const {
    std::vector<SeenRequest> found;
    for (const auto& request : service_->requests()) {
      if (request.method == method && request.target.starts_with(kPrefix + path_start)) found.push_back(request);
    }
    return found;
  }

  // Counts status checks. The target must equal the prefix, so views of a conversation, which are
  // GET requests too, do not count; each match adds 1 through the bool.
  std::size_t root_calls() const {
    std::size_t count = 0;
    for (const auto& request : service_->requests()) count += request.method == "GET" && request.target == kPrefix;
    return count;
  }

  // Opens the browser's conversation and answers its id.
  std::string open(const veltra_browser_bridge::grants::Claims& who, const std::string& stream = "open") {
    // Each call within a test needs its own stream name. Frames are never dropped, so for a reused
    // name finished() would return at once with the earlier answer.
    EXPECT_TRUE(start(stream, "ruvo/open", json::object(), who).ok());
    const auto frames = frames_->finished(stream);
    EXPECT_EQ(events_of(frames), (std::vector<std::string>{"result", "end"})) << json(frames).dump();
    // Gives an empty id when no frame came within the wait limit; the expectation above has then
    // already failed.
    return frames.empty() ? std::string() : frames.front()["data"].value("id", "");
  }

  std::unique_ptr<FakeService> service_;
  std::mutex mutex_;
  // A test that changes the "channel" here makes the relay treat the service as one without web
  // support.
  json status_reply_ = {{"channel", "web"}, {"role", "member"}, {"ready", true}, {"knowledge_version", 3}, {"max_rounds", 8}};
  std::string created_role_ = "member";
  int created_ = 0;
  std::string turn_body_ = event("done", {{"role", "member"}});
  bool hold_turns_ = false;
  int delete_status_ = 200;
  int view_status_ = 200;
  json view_reply_ = {{"conversation", {{"role", "member"}, {"state", "open"}, {"expires_at", 1'900'000'000}}}};
  std::string posted_reply_ = "{}";
};

TEST_F(RelayService, StatusOpenAndRestart) {
  ASSERT_TRUE(start("st", "ruvo/status").ok());
  const auto status = frames_->finished("st");
  ASSERT_EQ(status.size(), 2u);
  // The text can be compared exactly because the json type sorts its keys. The service's "channel"
  // is not passed on, "via" is the third value of target(), and "n" numbers the frames of one
  // stream from 1.
  EXPECT_EQ(status[0].dump(),
            R"({"data":{"knowledge_version":3,"max_rounds":8,"ready":true,"role":"member","via":"Korvala test"},)"
            R"("event":"result","n":1,"stream":"st","type":"ruvo"})");
  EXPECT_EQ(status[1].dump(), R"({"data":{},"event":"end","n":2,"stream":"st","type":"ruvo"})");

  const std::string id = open(claims("mix", "Velko", true));
  EXPECT_EQ(frames_->finished("open")[0]["data"],
            (json{{"id", id}, {"role", "member"}, {"expires_at", 1'900'000'000}, {"created", true}}));
  const auto created = seen("POST", "/conversations");
  ASSERT_EQ(created.size(), 1u);
  // The browser sent an empty body: the member comes from its grant and "web_name" from the
  // browser name that the fixture passes to start().
  EXPECT_EQ(json::parse(created[0].body),
            (json{{"channel", "web"}, {"app", "korvala"}, {"web_name", "Zaaltablet"}, {"member", "Velko"}}));
  EXPECT_EQ(created[0].headers.at("x-ruvo-web-client"), kVelkoKey);
  EXPECT_EQ(created[0].headers.at("authorization"), "Bearer dev-token");
  EXPECT_EQ(root_calls(), 1u) << "the status answer confirms the web channel for the open";

  // A new relay on the same folder finds the browser's conversation again.
  relay_.reset();
  // With relay_ empty, start() makes a new relay on the same folder_, so the conversation can only
  // come from the stored file.
  ASSERT_TRUE(start("again", "ruvo/open").ok());
  const auto reopened = frames_->finished("again");
  ASSERT_EQ(events_of(reopened), (std::vector<std::string>{"result", "end"}));
  EXPECT_EQ(reopened[0]["data"], (json{{"id", id}, {"role", "member"}, {"expires_at", 1'900'000'000}, {"created", false}}));
  // The stored conversation is first looked up on the service and then reused, which is why
  // "created" is false and the count of creating POSTs stays at one.
  EXPECT_EQ(seen("GET", "/conversations/" + id).size(), 1u);
  EXPECT_EQ(seen("POST", "/conversations").size(), 1u);
  // The confirmed web channel is not kept in the file: the new relay asks for the status once
  // more.
  EXPECT_EQ(root_calls(), 2u);
}

TEST_F(RelayService, ServiceWithoutWebChannelRefusesEveryOtherKind) {
  status_reply_["channel"] = "desktop";
  ASSERT_TRUE(start("st", "ruvo/status").ok());
  // The service itself still says "ready": true; the relay overrules it because the channel is not
  // "web".
  EXPECT_EQ(frames_->finished("st")[0]["data"]["ready"], false);
  ASSERT_TRUE(start("v", "ruvo/open").ok());
  const auto refused = frames_->finished("v");
  ASSERT_EQ(events_of(refused), (std::vector<std::string>{"error", "end"}));
  EXPECT_EQ(refused[0]["data"],
            (json{{"error", "De Ruvo-server ondersteunt deze webkoppeling nog niet. Laat Vrosk de server bijwerken."}}));
  EXPECT_TRUE(seen("POST", "/conversations").empty());

  ASSERT_TRUE(start("t", "ruvo/turn", {{"message", "hoi"}}).ok());
  EXPECT_EQ(frames_->finished("t")[0]["data"], refused[0]["data"]);
  {
    std::lock_guard held(mutex_);
    status_reply_["channel"] = "web";
  }
  // The earlier refusal is not remembered. Once the service reports "web", the same relay lets the
  // turn past the channel check, and it stops at the next one: this browser has no conversation
  // yet.
  ASSERT_TRUE(start("t2", "ruvo/turn", {{"message", "hoi"}}).ok());
  EXPECT_EQ(frames_->finished("t2")[0]["data"], (json{{"error", "Open eerst een Ruvo-gesprek."}, {"expired", true}}));
}

TEST_F(RelayService, FastTextIsSentInPiecesOfAboutFourKilobytes) {
  open(claims("mix", "Velko", true));
  const std::string piece = "twintig bytes tekst.";
  ASSERT_EQ(piece.size(), 20u);
  turn_body_.clear();
  // 210 pieces of 20 bytes make 4200. After 204 pieces there are 4080 bytes, and the 205th brings
  // 4100, the first total past 4096, which is sent as one frame; the other 100 bytes stay behind.
  for (int i = 0; i < 210; ++i) turn_body_ += event("text", {{"delta", piece}});
  // The comment line ": keep" reaches the browser as a "wait" frame. The 100 bytes still held go
  // out before it, so text never arrives after an event that followed it.
  turn_body_ += ": keep\n\n" + event("done", {{"role", "member"}, {"stop_reason", "end"}});
  ASSERT_TRUE(start("t", "ruvo/turn", {{"message", "hoi"}}).ok());
  const auto frames = frames_->finished("t");
  ASSERT_EQ(events_of(frames), (std::vector<std::string>{"text", "text", "wait", "done", "end"}));
  EXPECT_EQ(frames[0]["data"]["delta"].get<std::string>().size(), 4'100u);
  EXPECT_EQ(frames[1]["data"]["delta"].get<std::string>().size(), 100u);
  EXPECT_EQ(frames[3]["data"], (json{{"role", "member"}, {"stop_reason", "end"}}));
  EXPECT_EQ(frames[4]["n"], 5);

  const auto turns = seen("POST", "/conversations/");
  ASSERT_EQ(turns.size(), 1u);
  // The browser gave only the message; the relay adds the context.
  EXPECT_EQ(json::parse(turns[0].body), (json{{"message", "hoi"}, {"context", {{"app", "Korvala-web"}}}}));
  EXPECT_EQ(turns[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(turns[0].headers.at("x-ruvo-web-client"), kVelkoKey);
}

TEST_F(RelayService, TechnicalToolsAndOtherRolesStopTheTurn) {
  // The last two rows use the same tool and differ only in its target, so the relay must look at a
  // tool's input as well as its name.
  const struct {
    std::string name;
    std::string event;
    json data;
    bool stops;
  } cases[] = {
      {"technical tool", "start", {{"role", "member"}, {"tool_calls", {{{"name", "propose_mix_change"}}}}}, true},
      {"other role", "done", {{"role", "desk"}}, true},
      {"reconnect of the mixer", "start",
       {{"role", "member"}, {"tool_calls", {{{"name", "reconnect"}, {"input", {{"target", "mixer"}}}}}}}, true},
      {"reconnect of something else", "start",
       {{"role", "member"}, {"tool_calls", {{{"name", "reconnect"}, {"input", {{"target", "band"}}}}}}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string stream = "t" + std::to_string(++n);
    // A stopped turn loses its conversation, so the round after it gets a new one here.
    const std::string id = open(claims("mix", "Velko", true), "open" + stream);
    // Counts messages and stops alike. A stopped turn must add two posts, the message and then
    // {"stop":true}; a normal turn adds one.
    const auto stops_before = seen("POST", "/conversations/" + id + "/turn").size();
    // A "start" needs a "done" after it, or the turn would count as broken off. The "done" row
    // already ends its own stream.
    turn_body_ = event(c.event, c.data) + (c.event == "start" ? event("done", {{"role", "member"}}) : "");
    ASSERT_TRUE(start(stream, "ruvo/turn", {{"message", "hoi"}}).ok()) << c.name;
    const auto frames = frames_->finished(stream);
    const auto turns = seen("POST", "/conversations/" + id + "/turn");
    if (c.stops) {
      ASSERT_EQ(frames.size(), 1u) << c.name;  // nothing after "failed", not even "end"
      EXPECT_EQ(frames[0]["event"], "failed") << c.name;
      EXPECT_EQ(frames[0]["data"], (json{{"error", kWrongRole}})) << c.name;
      ASSERT_EQ(turns.size(), stops_before + 2) << c.name;
      EXPECT_EQ(json::parse(turns.back().body), (json{{"stop", true}})) << c.name;
      // Stopping moves the conversation from the records to the deletion queue, so the browser
      // cannot go on with it.
      EXPECT_TRUE(relay()->stored()->records.empty()) << c.name;
      EXPECT_EQ(relay()->stored()->deleted.back(), (Deleted{kVelkoKey, id})) << c.name;
    } else {
      EXPECT_EQ(events_of(frames), (std::vector<std::string>{"start", "done", "end"})) << c.name;
      EXPECT_EQ(turns.size(), stops_before + 1) << c.name;
      EXPECT_EQ(relay()->stored()->records.at(kVelkoKey).conversation, id) << c.name;
    }
  }
}

TEST_F(RelayService, MessageTurnsArePacedPerBrowser) {
  open(claims("mix", "Velko", true));
  for (int i = 1; i <= 30; ++i) {
    const std::string stream = "t" + std::to_string(i);
    ASSERT_TRUE(start(stream, "ruvo/turn", {{"message", "vraag"}}).ok()) << i;
    // Waiting for the end matters: a browser may have only one turn running, and the next start
    // would be refused for that reason instead.
    ASSERT_EQ(events_of(frames_->finished(stream)).back(), "end") << i;
    clock_->advance(std::chrono::seconds(1));
  }
  const std::string too_many = "Je hebt Ruvo nu veel gevraagd. Probeer het later opnieuw of vraag het aan Beheer.";
  // The refusal comes back from start() itself, so there are no frames to wait for.
  EXPECT_EQ(start("t31", "ruvo/turn", {{"message", "vraag"}}).error(), too_many);
  EXPECT_EQ(start("t32", "ruvo/turn", {{"message", "vraag"}}).error(), too_many);  // refusals do not count
  // Requests without a message are never paced, and other browsers have windows of their own.
  ASSERT_TRUE(start("stop", "ruvo/turn", {{"stop", true}}).ok());
  frames_->finished("stop");
  ASSERT_TRUE(start("st", "ruvo/status").ok());
  frames_->finished("st");
  const auto zeft = claims("mix", "Zeft", true, "grant-2");
  open(zeft, "open-zeft");
  ASSERT_TRUE(start("z", "ruvo/turn", {{"message", "vraag"}}, zeft).ok());
  frames_->finished("z");
  // An hour after the first message the window has room for one more.
  clock_->advance(std::chrono::seconds(3'600 - 30));
  // Message 1 was sent at second 0 and message 2 at second 1. The clock now stands at 30 + 3570 =
  // 3600, so only the first has left the window: one turn fits and the next is refused.
  ASSERT_TRUE(start("t33", "ruvo/turn", {{"message", "vraag"}}).ok());
  frames_->finished("t33");
  EXPECT_EQ(start("t34", "ruvo/turn", {{"message", "vraag"}}).error(), too_many);
}

TEST_F(RelayService, OneRequestPerBrowserAndThreeInAll) {
  std::vector<veltra_browser_bridge::grants::Claims> browsers;
  for (const char* member : {"Velko", "Zeft", "Vrosk", "Tolvane"}) {
    // Browsers are told apart by issuer and grant id, not by member name, so each needs a grant id
    // of its own.
    browsers.push_back(claims("mix", member, true, std::string("grant-") + member));
    open(browsers.back(), std::string("open-") + member);
  }
  hold_turns_ = true;
  // There is no "done" in this reply, so when the service goes away the turn has to end as
  // "failed".
  turn_body_ = event("text", {{"delta", "bezig"}});
  ASSERT_TRUE(start("v1", "ruvo/turn", {{"message", "hoi"}}, browsers[0]).ok());
  EXPECT_EQ(start("v2", "ruvo/turn", {{"message", "nog een"}}, browsers[0]).error(),
            "Ruvo is nog bezig met je vorige vraag.");
  EXPECT_EQ(start("v3", "ruvo/forget", json::object(), browsers[0]).error(), "Ruvo is nog bezig met je vorige vraag.");
  ASSERT_TRUE(start("v4", "ruvo/status", json::object(), browsers[0]).ok());  // a light request
  frames_->finished("v4");
  ASSERT_TRUE(start("z1", "ruvo/turn", {{"message", "hoi"}}, browsers[1]).ok());
  ASSERT_TRUE(start("r1", "ruvo/turn", {{"message", "hoi"}}, browsers[2]).ok());
  // Three held turns fill the places for all browsers together, so even a light request from a
  // browser with nothing running is refused.
  EXPECT_EQ(start("t1", "ruvo/status", json::object(), browsers[3]).error(),
            "Ruvo is even druk via dit bandtoestel. Probeer het zo opnieuw.");
  // The service goes away: each held turn ends as broken off and gives its place back.
  service_.reset();
  for (const char* stream : {"v1", "z1", "r1"}) EXPECT_EQ(events_of(frames_->finished(stream)).back(), "failed");
  // A turn sends its last frame before its place is sure to be free, so the start is retried. Only
  // its acceptance counts, since the service is already gone.
  EXPECT_TRUE(veltra_testing::eventually([&] { return start("t2", "ruvo/status", json::object(), browsers[3]).ok(); }));
}

TEST_F(RelayService, OversizedResultEndsTheStreamAsFailed) {
  open(claims("mix", "Velko", true));
  // A result whose frame is one byte over the limit.
  const std::string frame_rest = R"(,"event":"result","n":1,"stream":"big","type":"ruvo"})";
  // The frame is 8 bytes of opening, the reply and 53 bytes of closing text. For 262145 bytes in
  // total, the reply must be 262084.
  const std::size_t reply_bytes = 262'145 - std::string(R"({"data":)").size() - frame_rest.size();
  // {"x":""} takes 8 bytes by itself; the letters fill the rest.
  posted_reply_ = json{{"x", std::string(reply_bytes - 8, 'x')}}.dump();
  ASSERT_EQ(posted_reply_.size(), reply_bytes);
  ASSERT_TRUE(start("big", "ruvo/evening").ok());
  const auto frames = frames_->finished("big");
  ASSERT_EQ(frames.size(), 1u);
  // The frame that was too large is never sent and uses no number, so "failed" has n 1.
  EXPECT_EQ(frames[0].dump(),
            R"({"data":{"error":"Antwoord van Ruvo is te groot."},"event":"failed","n":1,"stream":"big","type":"ruvo"})");
  // The service did handle the request, once: the size shows only in its answer, and the relay
  // does not ask again.
  EXPECT_EQ(seen("POST", "/conversations/" + relay()->stored()->records.at(kVelkoKey).conversation + "/evening").size(), 1u);
}

TEST_F(RelayService, MaintenanceForgetsExpiredGrantsAndRetriesDeletions) {
  auto expiring = claims("mix", "Velko", true);
  // Based on the fixture's clock, not real time, so the grant expires exactly when the test moves
  // past ten seconds.
  expiring.expires = static_cast<std::uint64_t>(clock_->unix_seconds()) + 10;
  const std::string id = open(expiring);
  delete_status_ = 500;
  // step() returns only when the maintenance thread sleeps again, so its whole round, including
  // the failed DELETE, is over before the checks.
  clock_->step(std::chrono::seconds(11));
  EXPECT_TRUE(relay()->stored()->records.empty());
  EXPECT_EQ(relay()->stored()->deleted, (std::vector<Deleted>{{kVelkoKey, id}}));
  ASSERT_EQ(seen("DELETE", "/conversations/").size(), 1u);
  EXPECT_EQ(seen("DELETE", "/conversations/")[0].target, std::string(kPrefix) + "/conversations/" + id);
  EXPECT_EQ(seen("DELETE", "/conversations/")[0].headers.at("x-ruvo-web-client"), kVelkoKey);

  clock_->step(std::chrono::seconds(58));  // less than a minute after the failed attempt
  EXPECT_EQ(seen("DELETE", "/conversations/").size(), 1u);
  delete_status_ = 404;  // already gone on the service counts as deleted
  // 58 + 2 seconds makes a full minute since the failed attempt, so the deletion is due again.
  clock_->step(std::chrono::seconds(2));
  EXPECT_EQ(seen("DELETE", "/conversations/").size(), 2u);
  EXPECT_EQ(*relay()->stored(), Store{});
  EXPECT_EQ(read_file(store_path()), R"({"records":{},"deleted":[]})");
}

TEST_F(RelayService, ReopeningAClosedOrGoneConversationStartsANewOne) {
  // A closed or missing conversation is replaced, but a 500 says nothing about whether it still
  // exists, so the relay reports the error and keeps the record. Of the service's error body,
  // "trace" is not passed on.
  const struct {
    std::string name;
    int status;
    json reply;
    bool renewed;
  } cases[] = {
      {"closed", 200, {{"conversation", {{"role", "member"}, {"state", "closed"}}}}, true},
      {"gone", 404, {{"error", "weg"}}, true},
      {"service fault", 500, {{"error", "Storing bij Ruvo"}, {"trace", "x"}}, false},
  };
  for (const auto& c : cases) {
    const std::string first = open(claims("mix", "Velko", true), "first-" + c.name);
    {
      std::lock_guard held(mutex_);
      view_status_ = c.status;
      view_reply_ = c.reply;
    }
    ASSERT_TRUE(start(c.name, "ruvo/open").ok());
    const auto frames = frames_->finished(c.name);
    ASSERT_EQ(frames.size(), 2u) << c.name;
    const auto stored = relay()->stored()->records.at(kVelkoKey).conversation;
    if (c.renewed) {
      EXPECT_EQ(frames[0]["event"], "result") << c.name;
      EXPECT_EQ(frames[0]["data"]["created"], true) << c.name;
      EXPECT_NE(stored, first) << c.name;
      EXPECT_EQ(seen("DELETE", "/conversations/" + first).size(), 1u) << c.name;  // queued, then deleted
    } else {
      EXPECT_EQ(frames[0]["event"], "error") << c.name;
      EXPECT_EQ(frames[0]["data"], (json{{"error", "Storing bij Ruvo"}, {"status", 500}})) << c.name;
      EXPECT_EQ(stored, first) << c.name;
    }
    // Forgetting empties the record, so the next row's first open creates a conversation and does
    // not view one with the reply this row left behind.
    ASSERT_TRUE(start("forget-" + c.name, "ruvo/forget").ok());
    EXPECT_EQ(frames_->finished("forget-" + c.name)[0]["data"], (json{{"forgotten", true}})) << c.name;
  }
  EXPECT_EQ(*relay()->stored(), Store{});
}

TEST_F(RelayService, TheLeastRecentlyUsedRecordMakesRoomUntilTheDeletionQueueIsFull) {
  json store = {{"records", json::object()}, {"deleted", json::array()}};
  // 32 records fill the store, so one more browser forces one out.
  for (int i = 0; i < 32; ++i) {
    std::string key(64, 'a');
    // Two digits replace the end of the key, which stays 64 characters long: record 7 ends in
    // "07".
    key.replace(62, 2, i < 10 ? "0" + std::to_string(i) : std::to_string(i));
    const std::string id = kFirst.substr(0, 34) + key.substr(62);
    // Record 7 was used at 5, the others from 100 to 131. The creation times are equal, so only
    // the last use can pick it.
    store["records"][key] = {{"conversation", id}, {"created_at", 1}, {"last_used", i == 7 ? 5 : 100 + i}};
  }
  // Must be written before open() makes the relay, which reads its store from this file.
  write_file(store_path(), store.dump());
  {
    std::lock_guard held(mutex_);
    delete_status_ = 500;  // the service cannot delete, so the queue keeps what it gets
  }
  open(claims("mix", "Velko", true));
  auto after = *relay()->stored();
  EXPECT_EQ(after.records.size(), 32u);
  const std::string evicted = std::string(62, 'a') + "07";
  EXPECT_FALSE(after.records.contains(evicted));
  EXPECT_EQ(after.deleted, (std::vector<Deleted>{{evicted, kFirst.substr(0, 34) + "07"}}));

  relay_.reset();
  // The relay is dropped before its file is read and changed, so the next one starts from the
  // edited store.
  store = json::parse(read_file(store_path()));
  while (store["deleted"].size() < 128) store["deleted"].push_back({{"key", evicted}, {"conversation", kFirst}});
  write_file(store_path(), store.dump());
  // The store still has 32 records and the deletion queue now has 128. Making room would need a
  // free place in that queue, so the open is refused rather than losing track of a conversation.
  ASSERT_TRUE(start("full", "ruvo/open", json::object(), claims("mix", "Zeft", true, "grant-2")).ok());
  const auto frames = frames_->finished("full");
  ASSERT_EQ(events_of(frames), (std::vector<std::string>{"error", "end"}));
  EXPECT_EQ(frames[0]["data"], (json{{"error", "Ruvo-onderhoud wacht op internet"}}));
  // The json type sorts "deleted" before "records", while the relay writes "records" first. Equal
  // bytes therefore show that the refused open did not rewrite the file at all.
  EXPECT_EQ(read_file(store_path()), store.dump());
}

TEST_F(RelayService, ErrorsOfATurnReachTheBrowserSafely) {
  // `first` is the data of the first frame. In the "gone" row the status 410 ends the
  // conversation, so its record goes, and the unknown member "secret" is left out. The "broken
  // off" row has no "done": its text still arrives, then "failed", and the record stays for a new
  // try.
  const struct {
    std::string name;
    std::string stream;
    std::vector<std::string> events;
    json first;
    bool kept;
  } cases[] = {
      {"gone", event("error", {{"error", "Gesprek verlopen"}, {"status", 410}, {"secret", "x"}}), {"error", "end"},
       {{"error", "Gesprek verlopen"}, {"status", 410}}, false},
      {"broken off", event("text", {{"delta", "half"}}) + event("status", {{"phase", "denken"}}),
       {"text", "status", "failed"}, {{"delta", "half"}}, true},
  };
  for (const auto& c : cases) {
    // The "gone" row removed the record, so the row after it needs a conversation again.
    open(claims("mix", "Velko", true), "open-" + c.name);
    {
      std::lock_guard held(mutex_);
      turn_body_ = c.stream;
    }
    ASSERT_TRUE(start(c.name, "ruvo/turn", {{"message", "hoi"}}).ok());
    const auto frames = frames_->finished(c.name);
    EXPECT_EQ(events_of(frames), c.events) << c.name;
    EXPECT_EQ(frames[0]["data"], c.first) << c.name;
    EXPECT_EQ(relay()->stored()->records.contains(kVelkoKey), c.kept) << c.name;
  }
  EXPECT_EQ(frames_->finished("broken off").back()["data"],
            (json{{"error", "Antwoord van Ruvo onderbroken. Druk op OPNIEUW; er wordt niets dubbel verstuurd."}}));
}

TEST_F(RelayService, ABrowserThatLeftGetsNothingAndFreesItsPlace) {
  // A flag separate from the fixture's closed_, which has to stay false for the later request
  // "back" on the same queue.
  const auto left = std::make_shared<std::atomic<bool>>(true);  // that browser's connection closed
  // Three requests can take up the places for all browsers; they are status requests because one
  // browser may run several of those side by side.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(relay()
                    ->start({claims("mix", "Velko", true), "Zaaltablet", "ruvo/status", json::object()},
                            veltra_browser_bridge::stream::RuvoSink("gone" + std::to_string(i), left, frames_))
                    .ok());
  }
  // The places come back as the threads end; none of them sent a frame or asked the service.
  ASSERT_TRUE(veltra_testing::eventually([&] { return start("back", "ruvo/status").ok(); }));
  EXPECT_EQ(events_of(frames_->finished("back")), (std::vector<std::string>{"result", "end"}));
  // Counts the frames of all streams. The two are the answer to "back", so the three requests of
  // the closed connection added none, and neither did refused tries of "back".
  EXPECT_EQ(frames_->all().size(), 2u);
  EXPECT_EQ(root_calls(), 1u);
}

TEST_F(RelayService, GrantsNoLongerIssuedOrRevokedLoseTheirConversation) {
  const auto velko = claims("mix", "Velko", true, "grant-1");
  const auto zeft = claims("mix", "Zeft", true, "grant-2");
  const std::string velko_id = open(velko, "open-velko");
  const std::string zeft_id = open(zeft, "open-zeft");
  // Made from issuer and grant id in the same way as kVelkoKey.
  const std::string zeft_key = client_key("bridge-1", "grant-2");

  // The list names the grants that still exist for this bridge. "grant-1" is missing from it and
  // loses its conversation; "grant-3" has no record, which changes nothing.
  relay()->retain("bridge-1", {"grant-2", "grant-3"});
  EXPECT_EQ(relay()->stored()->deleted, (std::vector<Deleted>{{kVelkoKey, velko_id}}));
  relay()->revoke("bridge-2", "grant-2");  // another bridge's grant of the same id
  EXPECT_TRUE(relay()->stored()->records.contains(zeft_key));
  relay()->revoke("bridge-1", "grant-2");
  EXPECT_TRUE(relay()->stored()->records.empty());
  // New deletions go to the end of the queue, so the one from retain() stays in front of the one
  // from revoke().
  EXPECT_EQ(relay()->stored()->deleted, (std::vector<Deleted>{{kVelkoKey, velko_id}, {zeft_key, zeft_id}}));
}

}  // namespace
}  // namespace veltra_ruvo::web::testing
