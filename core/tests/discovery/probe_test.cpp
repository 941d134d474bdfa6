// The "/info" probe against repliers on loopback: which answers are listed, which are dropped.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>

#include <korvala_core/discovery/service.hpp>
#include <korvala_core/osc/message.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::discovery {
namespace {

using osc::Arg;
using osc::Endpoint;
using osc::Ipv4;
using osc::UdpSocket;

// The window for every probe that is expected to run. It lies well below the 2001 ms that
// RefusesTooLargeARequest sees turned down.
constexpr auto kWindow = std::chrono::milliseconds(300);

// Takes the strings by value so that each can be moved into its argument.
std::vector<Arg> texts(std::vector<std::string> values) {
  std::vector<Arg> args;
  for (auto& value : values) args.push_back(Arg::Text(std::move(value)));
  return args;
}

// The arguments a listed mixer answers with, in wire order. The second becomes the name, the third
// the model and the fourth the firmware; the first does not appear in the listing.
std::vector<Arg> stage_info() { return texts({"V2.07", "X32-Stage", "X32", "4.06"}); }

// A mixer stand-in on 127.0.0.1: waits for the probe's "/info" and then lets `answer` send from
// its sockets to the probe's address.
class Replier {
 public:
  using Answer = std::function<void(UdpSocket& own, const Endpoint& probe)>;

  // Port 0 lets the system pick a free port, which endpoint() then reports. The socket is bound
  // before the constructor returns, so a probe sent before the thread starts reading waits in the
  // socket's queue.
  explicit Replier(Answer answer) : socket_(std::move(*UdpSocket::bind(Ipv4::loopback(), 0))) {
    (void)socket_.set_read_timeout(std::chrono::milliseconds(1000));
    // The thread uses this object through `this`, so a Replier must stay where it was built until
    // the destructor has joined the thread.
    thread_ = std::thread([this, answer = std::move(answer)] {
      std::array<std::uint8_t, 2048> buffer{};
      auto got = socket_.receive(buffer);
      // The result has two layers, an error or a receive that brought no datagram. Either one ends
      // the thread without an answer, and with the read timeout of one second the join cannot hang
      // when no probe comes.
      if (!got.ok() || !got->has_value()) return;
      answer(socket_, (*got)->from.endpoint);
    });
  }
  // Waits until `answer` has finished, so anything it captured by reference has to outlive the
  // Replier. Declare such variables before it.
  ~Replier() { thread_.join(); }

  Endpoint endpoint() const { return {Ipv4::loopback(), socket_.local_port()}; }

 private:
  // Declared before the thread, so the socket is destroyed after it.
  UdpSocket socket_;
  std::thread thread_;
};

void send(UdpSocket& from, const Endpoint& to, const std::string& address, const std::vector<Arg>& args) {
  (void)from.send_to(to, osc::encode(address, args));
}

// A failed probe is recorded as a test failure and returned as an empty list. Tests that expect an
// empty list therefore do not pass merely because the probe could not run.
std::vector<Mixer> run_probe(const std::vector<Endpoint>& targets) {
  // Stays false, so none of these probes is cut short from outside.
  std::atomic<bool> stop{false};
  auto found = probe(targets, kWindow, stop);
  EXPECT_OK(found);
  return found.ok() ? *found : std::vector<Mixer>{};
}

TEST(DiscoveryProbe, ListsAMixerWithItsDescription) {
  Replier replier([](UdpSocket& own, const Endpoint& probe) { send(own, probe, "/info", stage_info()); });
  const auto mixers = run_probe({replier.endpoint()});
  ASSERT_EQ(mixers.size(), 1u);
  // Compares the whole object, so an extra or absent key fails too. The label joins model, name,
  // host and firmware, and the port is the one the system gave the replier.
  EXPECT_EQ(mixers[0].to_json(), (nlohmann::json{{"host", "127.0.0.1"},
                                                 {"port", replier.endpoint().port},
                                                 {"name", "X32-Stage"},
                                                 {"model", "X32"},
                                                 {"model_name", "X32"},
                                                 {"label", "X32 · X32-Stage · 127.0.0.1 · firmware 4.06"},
                                                 {"firmware", "4.06"}}));
}

TEST(DiscoveryProbe, DropsRepliesThatFailACheck) {
  struct Case {
    const char* what;
    std::string address;
    std::vector<Arg> args;
  };
  // Each reply departs from stage_info in one respect. The count must be exactly four, since both
  // three and five arguments are dropped, and an int is not accepted where a text belongs.
  const std::vector<Case> cases = {
      {"firmware too old", "/info", texts({"V2.07", "X32-Stage", "X32", "1.13"})},
      {"unsupported model", "/info", texts({"V2.07", "X32-Stage", "XR18", "4.06"})},
      {"three arguments", "/info", texts({"V2.07", "X32-Stage", "X32"})},
      {"five arguments", "/info", texts({"V2.07", "X32-Stage", "X32", "4.06", "extra"})},
      {"an int argument", "/info", {Arg::Text("V2.07"), Arg::Int(7), Arg::Text("X32"), Arg::Text("4.06")}},
      {"an empty text", "/info", texts({"V2.07", "", "X32", "4.06"})},
      {"a 97-character text", "/info", texts({"V2.07", std::string(97, 'n'), "X32", "4.06"})},
      {"a control character", "/info", texts({"V2.07", "X32\x01Stage", "X32", "4.06"})},
      {"another address", "/status", stage_info()},
  };
  for (const auto& c : cases) {
    // Capturing the case by reference works because the replier is joined at the end of each
    // round, while the table still exists.
    Replier replier([&c](UdpSocket& own, const Endpoint& probe) { send(own, probe, c.address, c.args); });
    EXPECT_TRUE(run_probe({replier.endpoint()}).empty()) << c.what;
  }
  // The longest name that still counts: 96 characters.
  Replier longest([](UdpSocket& own, const Endpoint& probe) {
    // Also covers the second accepted address: a reply to "/info" may come as "/xinfo", whereas
    // "/status" with the same valid arguments was dropped above.
    send(own, probe, "/xinfo", texts({"V2.07", std::string(96, 'n'), "X32", "4.06"}));
  });
  EXPECT_EQ(run_probe({longest.endpoint()}).size(), 1u);
}

TEST(DiscoveryProbe, DropsAReplyFromAnotherSourcePort) {
  // The content and the host are right and only the source port differs, so the port alone causes
  // the drop. The stray socket may close at once, because the datagram has already been sent.
  Replier replier([](UdpSocket&, const Endpoint& probe) {
    auto stray = std::move(*UdpSocket::bind(Ipv4::loopback(), 0));
    send(stray, probe, "/info", stage_info());
  });
  EXPECT_TRUE(run_probe({replier.endpoint()}).empty());
}

// Two replies from one address and port describe one mixer. The second replaces the first as a
// whole, so name, model and firmware all come from the later datagram.
TEST(DiscoveryProbe, KeepsTheLaterOfTwoRepliesFromOneMixer) {
  Replier replier([](UdpSocket& own, const Endpoint& probe) {
    send(own, probe, "/info", stage_info());
    send(own, probe, "/info", texts({"V2.07", "Monitor", "X32C", "4.10"}));
  });
  const auto mixers = run_probe({replier.endpoint()});
  ASSERT_EQ(mixers.size(), 1u);
  EXPECT_EQ(mixers[0].name, "Monitor");
  EXPECT_EQ(mixers[0].model, "X32C");
  EXPECT_EQ(mixers[0].firmware, "4.10");
}

TEST(DiscoveryProbe, ListsAtMostThirtyTwoMixersOrderedByAddress) {
  // 33 mixers on 127.0.0.2 ... 127.0.0.34, all on the target's port; the first 32 to answer count.
  std::vector<UdpSocket> others;
  // The list is still empty when this is captured. The thread reads it only after the probe
  // arrives, by which time the loop below has filled it; run_probe must therefore stay after that
  // loop.
  Replier replier([&others](UdpSocket&, const Endpoint& probe) {
    for (std::size_t i = others.size(); i-- > 0;) send(others[i], probe, "/info", stage_info());
  });
  for (std::uint32_t host = 2; host <= 34; ++host) {
    auto bound = UdpSocket::bind(Ipv4{0x7F000000u + host}, replier.endpoint().port);
    ASSERT_OK(bound);
    others.push_back(std::move(*bound));
  }
  const auto mixers = run_probe({replier.endpoint()});
  ASSERT_EQ(mixers.size(), 32u);
  // Sent from .34 down to .2, so .2 was the 33rd and is dropped; the rest stay in address order.
  EXPECT_EQ(mixers.front().host.text(), "127.0.0.3");
  EXPECT_EQ(mixers.back().host.text(), "127.0.0.34");
}

// Each call breaks one limit: 17 targets with the usual window, then no targets at all with a
// window of 2001 ms.
TEST(DiscoveryProbe, RefusesTooLargeARequest) {
  std::atomic<bool> stop{false};
  std::vector<Endpoint> seventeen(17, Endpoint{Ipv4::loopback(), 10023});
  EXPECT_FAILS_WITH(probe(seventeen, kWindow, stop), "Zoekopdracht te groot");
  EXPECT_FAILS_WITH(probe({}, std::chrono::milliseconds(2001), stop), "Zoekopdracht te groot");
}

}  // namespace
}  // namespace korvala_core::discovery
