#include <veltra_browser_bridge/server/records.hpp>

#include <gtest/gtest.h>

#include <deque>

#include <veltra_browser_bridge/stream.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

namespace server = veltra_browser_bridge::server;
namespace stream = veltra_browser_bridge::stream;
namespace record = veltra_support::record;

TEST(BridgeRecords, RevocationReadsStrictlyInAnyOrder) {
  const std::string full =
      R"({"id":"g","issuer":"i","at":17,"signature":"s","certificate":"c","intermediate":"m"})";
  auto read = record::read_text<server::Revocation>(full);
  ASSERT_OK(read);
  EXPECT_EQ(*record::write_text(*read), full);
  EXPECT_OK(record::read_text<server::Revocation>(
      R"({"intermediate":"m","certificate":"c","signature":"s","at":17,"issuer":"i","id":"g"})"));
  for (const char* bad : {
           R"({"id":"g","issuer":"i","at":17,"signature":"s","certificate":"c","intermediate":"m","x":1})",
           R"({"id":"g","issuer":"i","at":17,"signature":"s","certificate":"c"})",
           R"({"id":"g","issuer":"i","at":"17","signature":"s","certificate":"c","intermediate":"m"})",
           R"({"id":"g","issuer":"i","at":-1,"signature":"s","certificate":"c","intermediate":"m"})",
           R"({"id":"g","id":"g","issuer":"i","at":17,"signature":"s","certificate":"c","intermediate":"m"})",
           R"(["g","i",17,"s","c","m"])",
       }) {
    EXPECT_FALSE(record::read_text<server::Revocation>(bad).ok()) << bad;
  }
}

TEST(BridgeRecords, RevocationSignedTextEndsInPlainDecimal) {
  server::Revocation r{"grant", "bridge", 1'700'000'000, "", "", ""};
  EXPECT_EQ(r.signed_text(), std::string("VELTRA-REVOKE-1\0bridge\0grant\0" "1700000000", 39));
  r.at = 0;
  EXPECT_EQ(r.signed_text(), std::string("VELTRA-REVOKE-1\0bridge\0grant\0" "0", 30));
  EXPECT_TRUE(r.same(server::Revocation{"grant", "bridge", 5, "x", "y", "z"}));
  EXPECT_FALSE(r.same(server::Revocation{"grant", "other", 0, "", "", ""}));
}

TEST(BridgeRecords, EndpointForBrowsersCarriesSixKeysAndNoAddresses) {
  const server::Endpoint e{"id-1", "id-1.mix.veltra.local", 17772, "mix", std::string(64, 'a'), "band-1",
                           {0xC0A80102u}};
  EXPECT_EQ(server::endpoint_json(e).dump(),
            R"({"id":"id-1","host":"id-1.mix.veltra.local","port":17772,"service":"mix","root":")" +
                std::string(64, 'a') + R"(","namespace":"band-1"})");
}

// An outbound queue of a given capacity that refuses once closed (stand-in for a session's).
class Queue final : public stream::Outbound {
 public:
  bool send(nlohmann::json frame) override {
    if (closed_) return false;
    frames.push_back(std::move(frame));
    return true;
  }
  bool closed() const override { return closed_; }
  void close() { closed_ = true; }
  std::deque<nlohmann::json> frames;

 private:
  bool closed_ = false;
};

TEST(RuvoSink, NumbersFramesAndStopsAfterTheLast) {
  auto queue = std::make_shared<Queue>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  stream::RuvoSink sink("req-1", closed, queue);
  EXPECT_TRUE(sink.event("result", {{"ok", true}}));
  EXPECT_FALSE(sink.event("shout", {}));  // not an event of the stream
  EXPECT_TRUE(sink.event("end", nlohmann::json::object()));
  EXPECT_FALSE(sink.event("error", {}));
  ASSERT_EQ(queue->frames.size(), 2u);
  EXPECT_EQ(queue->frames[0].dump(),
            R"({"data":{"ok":true},"event":"result","n":1,"stream":"req-1","type":"ruvo"})");
  EXPECT_EQ(queue->frames[1].dump(), R"({"data":{},"event":"end","n":2,"stream":"req-1","type":"ruvo"})");
}

TEST(RuvoSink, OversizedFrameBecomesFailedAndEndsTheStream) {
  auto queue = std::make_shared<Queue>();
  stream::RuvoSink sink("r", std::make_shared<std::atomic<bool>>(false), queue);
  const std::string frame_start = R"({"data":")";
  const std::string frame_end = R"(","event":"result","n":1,"stream":"r","type":"ruvo"})";
  const std::size_t fits = stream::kMaxFrameBytes - frame_start.size() - frame_end.size();
  EXPECT_FALSE(sink.event("result", std::string(fits + 1, 'x')));
  EXPECT_FALSE(sink.event("end", nlohmann::json::object()));
  ASSERT_EQ(queue->frames.size(), 1u);
  EXPECT_EQ(queue->frames[0].dump(),
            R"({"data":{"error":"Antwoord van Ruvo is te groot."},"event":"failed","n":1,"stream":"r","type":"ruvo"})");
  stream::RuvoSink exact("r", std::make_shared<std::atomic<bool>>(false), queue);
  EXPECT_TRUE(exact.event("result", std::string(fits, 'x')));
  EXPECT_EQ(queue->frames.back().dump().size(), stream::kMaxFrameBytes);
}

TEST(RuvoSink, ClosedSessionDropsEverything) {
  auto queue = std::make_shared<Queue>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  stream::RuvoSink sink("r", closed, queue);
  EXPECT_FALSE(sink.cancelled());
  closed->store(true);
  EXPECT_TRUE(sink.cancelled());
  EXPECT_FALSE(sink.event("wait", nlohmann::json::object()));
  closed->store(false);
  queue->close();
  EXPECT_TRUE(sink.cancelled());
  EXPECT_FALSE(sink.event("wait", nlohmann::json::object()));
  EXPECT_TRUE(queue->frames.empty());
  EXPECT_EQ(sink.count(), 0u);
}

}  // namespace
