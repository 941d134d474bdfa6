/*
 * Checks how a web session turns incoming frames into requests. read_frame accepts only text
 * frames with well-formed JSON, and a RequestLedger then admits each one by sequence number,
 * epoch, id, path and body. An admitted frame is either to be run, answered again from the cached
 * reply, or answered with a notice that it was already done. The ledger caches nothing by itself:
 * the caller hands it each reply after running the request. Sequence numbers and seen ids last as
 * long as the ledger, so tests that need a clean start create a new one.
 */
#include <gtest/gtest.h>

#include <string>

#include <veltra_browser_bridge/server/frames.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_browser_bridge::server {
namespace {

using nlohmann::json;

constexpr const char* kEpoch = "0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a";

// Builds a frame that passes all checks as long as seq is higher than the last one admitted. The
// optional context is left out.
json request(std::uint64_t seq, const std::string& id, const std::string& path = "mix/state") {
  return {{"seq", seq}, {"epoch", kEpoch}, {"id", id}, {"path", path}, {"body", json::object()}};
}

// The fixed part is 24 characters and the number is padded to 12, so the result has the 36 of a
// UUID and fits the buffer with its terminator.
std::string id_number(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

TEST(Frames, OnlyTextFramesHoldingJsonAreRead) {
  EXPECT_EQ(*read_frame(FrameKind::kText, R"({"type":"auth","n":[1,2]})"), (json{{"type", "auth"}, {"n", {1, 2}}}));
  EXPECT_EQ(*read_frame(FrameKind::kText, "[1]"), json::array({1}));
  // Repeated keys are refused at any depth, not just at the top. The 100,000 open brackets must
  // end in an ordinary refusal instead of exhausting the stack, and the last payload is not valid
  // UTF-8.
  const struct {
    FrameKind kind;
    std::string payload;
    const char* error;
  } refused[] = {
      {FrameKind::kBinary, R"({"type":"auth"})", kNotTextText},
      {FrameKind::kPing, "", kNotTextText},
      {FrameKind::kPong, "x", kNotTextText},
      {FrameKind::kClose, "", kNotTextText},
      {FrameKind::kText, "", kBadFrameText},
      {FrameKind::kText, "{\"type\":", kBadFrameText},
      {FrameKind::kText, "{} {}", kBadFrameText},
      {FrameKind::kText, R"({"seq":1,"seq":2})", kBadFrameText},
      {FrameKind::kText, R"({"body":{"a":1,"a":1}})", kBadFrameText},
      {FrameKind::kText, R"([{"x":[{"k":1,"k":2}]}])", kBadFrameText},
      {FrameKind::kText, std::string(100'000, '['), kBadFrameText},
      {FrameKind::kText, "\"\xff\"", kBadFrameText},
  };
  for (const auto& frame : refused) {
    // Cut short because one payload is 100,000 characters long.
    SCOPED_TRACE(frame.payload.substr(0, 40));
    EXPECT_FAILS_WITH(read_frame(frame.kind, frame.payload), frame.error);
  }
}

TEST(Frames, RequestIdsAreUuidsInEveryWrittenForm) {
  for (const char* id : {"0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a", "0B7C3F9E-3A43-4D5E-9A0C-6F1E2D3C4B5A",
                         "0b7c3f9e3a434d5e9a0c6f1e2d3c4b5a", "{0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a}",
                         "urn:uuid:0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a", "URN:UUID:0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a"}) {
    EXPECT_TRUE(parses_as_request_id(id)) << id;
  }
  // Among these are a digit too few, a letter outside hex, braces around the form without hyphens,
  // a hyphen in the wrong place, round brackets and a misspelt prefix.
  for (const char* id : {"", "0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5", "0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5g",
                         "0b7c3f9e3a434d5e9a0c6f1e2d3c4b5", "{0b7c3f9e3a434d5e9a0c6f1e2d3c4b5a}",
                         "0b7c3f9e-3a434-d5e-9a0c-6f1e2d3c4b5a", "(0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a)",
                         "urn:uid:0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a"}) {
    EXPECT_FALSE(parses_as_request_id(id)) << id;
  }
}

TEST(Frames, EnvelopeRefusalsEndTheSessionWithTheirTexts) {
  // A discarded value means "remove this key". Null cannot serve for that, as a null body is a
  // case of its own. The frame is taken by value, so the good one stays intact for the next case.
  const auto with = [](json frame, const char* key, json value) {
    if (value.is_discarded()) {
      frame.erase(key);
    } else {
      frame[key] = std::move(value);
    }
    return frame;
  };
  const json good = request(1, id_number(1));
  const json gone = json(json::value_t::discarded);
  // Each frame has one defect. A sequence number must be an unsigned integer, so 1.0 is refused
  // although it is whole; 0 has the right type but is not above the starting point. A path of 80
  // characters is too long.
  const struct {
    json frame;
    const char* error;
  } cases[] = {
      {json::array({1}), "Berichtvolgorde ontbreekt"},
      {with(good, "seq", gone), "Berichtvolgorde ontbreekt"},
      {with(good, "seq", -1), "Berichtvolgorde ontbreekt"},
      {with(good, "seq", 1.0), "Berichtvolgorde ontbreekt"},
      {with(good, "seq", "1"), "Berichtvolgorde ontbreekt"},
      {with(good, "seq", 0), "Oud of herhaald webbericht geweigerd"},
      {with(good, "epoch", "0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5b"), "Oud of herhaald webbericht geweigerd"},
      {with(good, "epoch", gone), "Oud of herhaald webbericht geweigerd"},
      {with(good, "id", "nope"), "Berichtidentiteit ongeldig"},
      {with(good, "id", 7), "Berichtidentiteit ongeldig"},
      {with(good, "path", std::string(80, 'a')), "Webfunctie ontbreekt"},
      {with(good, "path", gone), "Webfunctie ontbreekt"},
      {with(good, "path", json::array()), "Webfunctie ontbreekt"},
      {with(good, "body", gone), "Webbericht moet een object zijn"},
      {with(good, "body", json::array()), "Webbericht moet een object zijn"},
      {with(good, "body", nullptr), "Webbericht moet een object zijn"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.frame.dump());
    // A ledger per case, so that no earlier frame can influence the result through its sequence
    // number or id.
    RequestLedger ledger(kEpoch);
    EXPECT_FAILS_WITH(ledger.admit(item.frame), item.error);
  }
  RequestLedger ledger(kEpoch);
  // 79 characters is the longest path accepted, and a context is passed on when the frame has one.
  const auto admitted = ledger.admit(with(with(good, "path", std::string(79, 'a')), "context", "scene"));
  ASSERT_OK(admitted);
  EXPECT_EQ(admitted->kind, Admission::Kind::kRun);
  EXPECT_EQ(admitted->request.path, std::string(79, 'a'));
  EXPECT_EQ(admitted->request.context, "scene");
  EXPECT_EQ(admitted->request.body, json::object());
}

TEST(Frames, SequenceMustGrowWhateverTheId) {
  RequestLedger ledger(kEpoch);
  // Starting at 5 is fine: numbers may skip, they only have to grow. Equal and lower ones are
  // refused even under a fresh id.
  ASSERT_OK(ledger.admit(request(5, id_number(1))));
  EXPECT_FAILS_WITH(ledger.admit(request(5, id_number(2))), "Oud of herhaald webbericht geweigerd");
  RequestLedger other(kEpoch);
  ASSERT_OK(other.admit(request(5, id_number(1))));
  EXPECT_FAILS_WITH(other.admit(request(4, id_number(2))), "Oud of herhaald webbericht geweigerd");
  RequestLedger top(kEpoch);
  // After the highest possible number nothing can be greater. A check based on last + 1 would wrap
  // to 0 here and let the second frame through.
  ASSERT_OK(top.admit(request(UINT64_MAX, id_number(1))));
  EXPECT_FAILS_WITH(top.admit(request(UINT64_MAX, id_number(2))), "Oud of herhaald webbericht geweigerd");
}

TEST(Frames, RepeatedIdGetsItsCachedReplyUntil128NewerOnesThenTheNotice) {
  RequestLedger ledger(kEpoch);
  // Repeated requests need a higher number too, so it is raised for each frame, whether or not its
  // id is new.
  std::uint64_t seq = 0;
  const std::string first = id_number(0);
  ASSERT_OK(ledger.admit(request(++seq, first)));
  const json first_reply = reply_value(first, {{"n", 0}});
  ledger.cache(first, first_reply);
  auto again = ledger.admit(request(++seq, first));
  ASSERT_OK(again);
  EXPECT_EQ(again->kind, Admission::Kind::kResend);
  EXPECT_EQ(again->reply, first_reply);
  // With the first reply these make 128 cached ones, so the first is still there afterwards.
  for (int n = 1; n <= 127; ++n) {
    ASSERT_OK(ledger.admit(request(++seq, id_number(n))));
    ledger.cache(id_number(n), reply_value(id_number(n), n));
  }
  again = ledger.admit(request(++seq, first));
  ASSERT_OK(again);
  EXPECT_EQ(again->kind, Admission::Kind::kResend);
  // The 129th reply pushes out the first, although that one was resent just before. Replies leave
  // in the order they were cached; being resent does not renew them.
  ASSERT_OK(ledger.admit(request(++seq, id_number(128))));
  ledger.cache(id_number(128), reply_value(id_number(128), 128));
  again = ledger.admit(request(++seq, first));
  ASSERT_OK(again);
  EXPECT_EQ(again->kind, Admission::Kind::kRepeated);
  // The notice is a normal failed reply to this id, so the session goes on.
  EXPECT_EQ(again->reply, (json{{"type", "reply"}, {"id", first}, {"ok", false}, {"error", kAlreadyDoneText}}));
  // An uncached request (activity/touch) repeated under its id always gets the notice.
  ASSERT_OK(ledger.admit(request(++seq, id_number(500))));
  again = ledger.admit(request(++seq, id_number(500)));
  ASSERT_OK(again);
  EXPECT_EQ(again->kind, Admission::Kind::kRepeated);
  // The id is matched as written: another spelling of the same UUID is a new request.
  EXPECT_EQ(ledger.admit(request(++seq, "{" + id_number(500) + "}"))->kind, Admission::Kind::kRun);
}

TEST(Frames, MoreThan100000IdsEndTheSession) {
  RequestLedger ledger(kEpoch);
  std::uint64_t seq = 0;
  json frame = request(0, id_number(0));
  // A reference into the frame, so the loop can rewrite the id in place. It stays valid because
  // only the value of seq is assigned after this.
  auto& id = frame["id"].get_ref<std::string&>();
  for (int n = 1; n <= 100'000; ++n) {
    frame["seq"] = ++seq;
    // Overwrites the 12 digits behind the 24 fixed characters. The 13th byte is the terminator,
    // which lands on the string's own.
    std::snprintf(id.data() + 24, 13, "%012d", n);
    if (!ledger.admit(frame).ok()) FAIL() << n;
  }
  EXPECT_EQ(ledger.seen_count(), 100'000u);
  EXPECT_FAILS_WITH(ledger.admit(request(++seq, id_number(100'001))),
                    "Vernieuw de webverbinding; opdrachten worden niet herhaald");
  // The page tests' fake band devices end a socket at the same id, with the same text.
  const json fakes =
      json::parse(veltra_testing::read_file(std::string(VELTRA_SOURCE_DIR) + "/page-tests/harness/fixtures/web-session.json"));
  EXPECT_EQ(fakes["request_ids"], 100'000);
  EXPECT_EQ(fakes["spent"], (json{{"type", "error"}, {"error", "Vernieuw de webverbinding; opdrachten worden niet herhaald"}}));
}

// The seen ids are kept in a table that grows many times on the way to 100,000: every id stays
// seen through each growth, and an id is its exact text (50,000 UUIDs, each in lower and upper
// case, are 100,000 ids).
TEST(Frames, EveryIdStaysSeenUpTo100000) {
  RequestLedger ledger(kEpoch);
  std::uint64_t seq = 0;
  json frame = request(0, id_number(0));
  auto& id = frame["id"].get_ref<std::string&>();
  // Two consecutive numbers give one UUID in both cases: 20 ends in 00000000000a and 21 in
  // 00000000000A. The fixed letters make the spellings differ even when the number has only
  // digits. The remainder keeps the first group at four digits; 200,000 / 2 is 186a0 in hex and
  // would make the id too long.
  const auto spell = [&](int n) {
    std::snprintf(id.data(), id.size() + 1, n % 2 == 0 ? "0b7c%04x-3a43-4d5e-9a0c-%012x" : "0B7C%04X-3A43-4D5E-9A0C-%012X",
                  (n / 2) % 0x10000, n / 2);
  };
  // The first round must find each id new, the second must find each one seen. No reply is cached,
  // so the second round gets the notice and not a resend.
  for (const auto expected : {Admission::Kind::kRun, Admission::Kind::kRepeated}) {
    for (int n = 0; n < 100'000; ++n) {
      frame["seq"] = ++seq;
      spell(n);
      const auto admitted = ledger.admit(frame);
      ASSERT_OK(admitted);
      ASSERT_EQ(admitted->kind, expected) << id;
    }
  }
  // The last id of the loop once more: with the table full, a known id still gets its reply. Only
  // a new one, as below, ends the session.
  frame["seq"] = ++seq;
  const auto last = ledger.admit(frame);
  ASSERT_OK(last);
  EXPECT_EQ(last->reply, reply_error(id, kAlreadyDoneText));
  // Repeats add nothing to the count, so the second round used up none of the 100,000 places.
  EXPECT_EQ(ledger.seen_count(), 100'000u);
  frame["seq"] = ++seq;
  spell(200'000);
  EXPECT_FAILS_WITH(ledger.admit(frame), "Vernieuw de webverbinding; opdrachten worden niet herhaald");
}

}  // namespace
}  // namespace veltra_browser_bridge::server
