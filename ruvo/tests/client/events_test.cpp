/*
 * Drives an EventReader with hand-written event streams and compares what its sink receives, and
 * the state finish() returns, with literal expectations. The read() helper carries the tests: it
 * cuts a stream into pieces, feeds them in order, then finishes the reader and returns both
 * results. Events are kept in delivery order, so a comparison also pins their sequence. Piece size
 * and stop count vary where chunking or an early stop matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <veltra_ruvo/client.hpp>

namespace veltra_ruvo {
namespace {

using nlohmann::json;
using Event = std::pair<std::string, json>;

struct Reading {
  std::vector<Event> events;
  EventReader::State state;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once), then ends it.
Reading read(const std::string& stream, std::size_t piece = 0, int stop_after = -1) {
  Reading run;
  EventReader reader([&](const std::string& name, const json& data) {
    run.events.emplace_back(name, data);
    // The event is stored before the answer is given, so the one that triggers the stop is still
    // recorded. A negative `stop_after` never stops.
    return stop_after < 0 || static_cast<int>(run.events.size()) < stop_after;
  });
  const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
  // substr clamps the last piece: 10 bytes in steps of 3 give 3, 3, 3 and 1. Feeding goes on after
  // a stop or a bad byte, so the reader itself must drop what follows.
  for (std::size_t at = 0; at < stream.size(); at += step) reader.feed(std::string_view(stream).substr(at, step));
  run.state = reader.finish();
  return run;
}

TEST(EventReader, DeliversEventsPingsAndMessagesHoweverTheBytesArrive) {
  const std::string stream = "event: text\ndata: {\"delta\":\"hoi\"}\n\n: keep\n\ndata: a\ndata: b\n\n";
  // The two data lines form one event. Their text is no JSON, so the sink gets null instead of a
  // string.
  const std::vector<Event> expected{{"text", {{"delta", "hoi"}}}, {"ping", json::object()}, {"message", nullptr}};
  for (std::size_t piece : {0, 1, 3, 7}) {
    SCOPED_TRACE(piece);
    const Reading run = read(stream, piece);
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(run.state, EventReader::State::kEnded);
  }
}

TEST(EventReader, FollowsTheFieldRules) {
  const std::string forty(40, 'x');
  const struct {
    const char* name;
    std::string stream;
    std::vector<Event> events;
  } cases[] = {
      {"an unclosed event is dropped", "event: text\ndata: {\"a\":1}\n", {}},
      {"a data object", "data: {\"a\":1}\n\n", {{"message", {{"a", 1}}}}},
      {"carriage returns end lines", "event: done\r\ndata: 1\r\n\r\n", {{"done", 1}}},
      {"a name is cut to 32 letters", "event: " + forty + "\ndata: 2\n\n", {{std::string(32, 'x'), 2}}},
      {"the name is trimmed", "event:  \ttext \ndata: 3\n\n", {{"text", 3}}},
      {"one leading space only", "data:  \"a\"\n\n", {{"message", "a"}}},
      {"data without a space", "data:4\n\n", {{"message", 4}}},
      {"an empty data line adds nothing", "data:\ndata: 5\n\n", {{"message", 5}}},
      {"an empty line without data clears the name", "event: x\n\ndata: 6\n\n", {{"message", 6}}},
      {"other fields are ignored", "id: 7\nretry: 10\nnothing\ndata: 8\n\n", {{"message", 8}}},
      {"a name survives until its dispatch", "event: a\nid: 1\ndata: 9\n\ndata: 10\n\n", {{"a", 9}, {"message", 10}}},
      {"a last comment without its line feed", "data: 1\n\n:keep", {{"message", 1}, {"ping", json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading run = read(c.stream);
    EXPECT_EQ(run.events, c.events);
    // Dropping an unclosed event still counts as a normal end, not a failure.
    EXPECT_EQ(run.state, EventReader::State::kEnded);
  }
}

TEST(EventReader, ASinkThatSaysStopEndsTheTurnAtOnce) {
  // Both events arrive in one feed, so the stop has to work inside a piece, not just between
  // pieces.
  const Reading run = read(": keep\ndata: 1\n\n", 0, 1);
  EXPECT_EQ(run.events, (std::vector<Event>{{"ping", json::object()}}));
  EXPECT_EQ(run.state, EventReader::State::kEnded);
}

TEST(EventReader, TextThatIsNoUtf8FailsTheStream) {
  for (std::size_t piece : {0, 1}) {
    // C3 opens a two-byte character, but 28 cannot continue it. The event before it stays
    // delivered, even when everything comes in one piece.
    const Reading run = read("data: 1\n\ndata: \xC3\x28\n\ndata: 2\n\n", piece);
    EXPECT_EQ(run.events, (std::vector<Event>{{"message", 1}}));
    EXPECT_EQ(run.state, EventReader::State::kFailed);
  }
}

TEST(EventReader, ALongLineIsReadInPiecesWithoutCuttingACharacter) {
  // A data line of 600,000 bytes whose "é" straddles the 512 KiB read boundary: the second piece
  // is a line of its own ("ignored"), so the event carries only the first piece as its data.
  std::string line = "data: \"" + std::string(kMaxLineBytes - 8, 'a') + "\xC3\xA9" + std::string(100, 'b') + "\"\n\n";
  const Reading run = read(line, 4096);
  // `data: "` takes 7 bytes and the letters kMaxLineBytes - 8, so only the first byte of the "é"
  // fits. Cutting there would leave broken UTF-8 and end in kFailed.
  EXPECT_EQ(run.state, EventReader::State::kEnded);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].second, nullptr);  // the cut data is no JSON
}

TEST(EventReader, TheStreamCapCountsAsItsEnd) {
  // A closed event at the start, then an event that only closes beyond 8 MiB.
  std::string stream = "data: 1\n\ndata: \"";
  // Sixteen bytes already precede these letters, so the closing quote lies past the cap.
  stream += std::string(kMaxStreamBytes, 'a');
  stream += "\"\n\n";
  const Reading run = read(stream, 65536);
  EXPECT_EQ(run.events, (std::vector<Event>{{"message", 1}}));
  EXPECT_EQ(run.state, EventReader::State::kEnded);
}

}  // namespace
}  // namespace veltra_ruvo
