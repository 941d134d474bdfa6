/*
 * Runs the X32 client against a simulated mixer and compares both ends: what a query returns, and
 * which messages the simulator logged, in which order and how far apart. Faults go in through
 * update_faults before the query they disturb, and some tests change them halfway. Failures are
 * matched on their Dutch message, so rewording one in the library breaks the tests here. The last
 * two tests check sender matching and the mixer's identity directly, without a simulator.
 */
#include "osc/sim_fixture.hpp"

#include <korvala_core/osc/subscriptions.hpp>

#include <atomic>

namespace korvala_core::osc {
namespace {

using testing::SimTest;
using x32sim::addresses;
using x32sim::entries_for;

class X32Query : public SimTest {};

TEST_F(X32Query, AnswersTheStoredValue) {
  X32 mixer = client();
  EXPECT_EQ(mixer.identity(), nullptr);
  auto info = mixer.query_until("/info");
  ASSERT_OK(info);
  EXPECT_EQ(*info, (std::vector<Arg>{Arg::Text("V2.07"), Arg::Text("X32RACK-0A-1B-2C"), Arg::Text("X32RACK"),
                                     Arg::Text("4.06")}));
  auto level = mixer.scalar("/bus/01/mix/fader");
  ASSERT_OK(level);
  // The value arrives as a 32-bit float, so the expected quotient is rounded to float as well; the
  // unrounded double would not compare equal.
  EXPECT_EQ(*level, static_cast<float>(767.0 / 1023.0));  // the fader step of 0 dB
  EXPECT_EQ(addresses(sim->log()), (std::vector<std::string>{"/info", "/bus/01/mix/fader"}));
}

TEST_F(X32Query, SilentMixerFailsAfterThreeSendsOneWindowApart) {
  sim->update_faults([](x32sim::Faults& f) { f.silent = true; });
  X32 mixer = client();
  EXPECT_FAILS_WITH(mixer.query_until("/info"), "Geen teruglezing van /info");
  const auto log = log_of(3);
  ASSERT_EQ(addresses(log), (std::vector<std::string>{"/info", "/info", "/info"}));
  for (std::size_t i = 1; i < log.size(); ++i) {
    // Each attempt waits out its whole 350 ms window before the next send.
    EXPECT_GE(ms_between(log[i - 1], log[i]), 340.0);
    // The lower bound sits 10 ms under the window to absorb jitter in the arrival stamps; the
    // upper one is loose so that a busy machine does not fail the test.
    EXPECT_LT(ms_between(log[i - 1], log[i]), 2000.0);
  }
}

TEST_F(X32Query, RetriesWhenAnAnswerIsLost) {
  // Two lost answers use up the first two sends and the third, which is also the last, succeeds.
  // The simulator logs a request even when it drops the answer, hence three entries.
  sim->update_faults([](x32sim::Faults& f) { f.drop_answers = 2; });
  X32 mixer = client();
  auto status = mixer.query_until("/status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)[0].text(), "active");
  EXPECT_EQ(entries_for(sim->log(), "/status").size(), 3u);
}

TEST_F(X32Query, BackToBackQueriesArePacedFourMilliseconds) {
  X32 mixer = client();
  ASSERT_OK(mixer.scalar("/ch/17/mix/01/level"));
  ASSERT_OK(mixer.scalar("/ch/18/mix/01/level"));
  ASSERT_OK(mixer.scalar("/ch/19/mix/01/level"));
  const auto log = log_of(3);
  ASSERT_EQ(log.size(), 3u);
  // The floor holds from one attempt's start to the next; the send itself follows the start by
  // the drain, so the kernel arrival stamps may be a little under 4 ms apart.
  EXPECT_GE(ms_between(log[0], log[1]), 3.0);
  // The second gap shows that each query sets the floor anew, not just the first one.
  EXPECT_GE(ms_between(log[1], log[2]), 3.0);
}

TEST_F(X32Query, PacingWaitsOnTheClientsOwnClock) {
  // Sleeping on a manual clock moves it forward at once, so the waits below can be compared
  // exactly instead of within a tolerance.
  auto clock = std::make_shared<veltra_support::ManualClock>();
  const auto start = clock->steady_now();
  X32 mixer = client(clock);
  ASSERT_OK(mixer.query_until("/info"));
  EXPECT_EQ(clock->steady_now(), start);  // the first query does not wait
  EXPECT_EQ(mixer.next_send(), start + std::chrono::milliseconds(4));
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_OK(mixer.query_until("/status"));
  EXPECT_EQ(clock->steady_now(), start + std::chrono::milliseconds(4));  // slept the remaining 3 ms
  // The query sent at 4 ms put the next send at 8 ms. Advancing to 14 ms passes that point, so the
  // clock stays where it is.
  clock->advance(std::chrono::milliseconds(10));
  ASSERT_OK(mixer.query_until("/status"));
  EXPECT_EQ(clock->steady_now(), start + std::chrono::milliseconds(14));  // nothing left to wait
}

TEST_F(X32Query, IgnoresAnswersFromAnotherPort) {
  sim->update_faults([](x32sim::Faults& f) { f.other_port = x32sim::OtherPort::kBefore; });
  X32 mixer = client();
  auto info = mixer.query_until("/info");
  ASSERT_OK(info);
  ASSERT_EQ(info->size(), 4u);  // the stray answer held only "vreemde afzender"
  EXPECT_EQ((*info)[2].text(), "X32RACK");

  // With no answer from the mixer's own port, the query has to fail just as it does for a silent
  // mixer.
  sim->update_faults([](x32sim::Faults& f) { f.other_port = x32sim::OtherPort::kOnly; });
  EXPECT_FAILS_WITH(mixer.query_until("/status"), "Geen teruglezing van /status");
}

TEST_F(X32Query, SkipsAnswersForOtherAddressesAndDrainsLateOnes) {
  sim->update_faults([](x32sim::Faults& f) { f.stale_answer_first = true; });
  X32 mixer = client();
  ASSERT_OK(mixer.query_until("/info"));
  auto status = mixer.query_until("/status");  // preceded by the /info answer once more
  ASSERT_OK(status);
  EXPECT_EQ((*status)[0].text(), "active");
  // One entry per address: skipping the repeated /info answer did not cost /status a second send.
  EXPECT_EQ(addresses(sim->log()), (std::vector<std::string>{"/info", "/status"}));

  // An answer that arrives after its query gave up must not count for the next query of the
  // same address: the drain before the send throws it away.
  sim->update_faults([](x32sim::Faults& f) {
    f.stale_answer_first = false;
    f.answer_delay = std::chrono::milliseconds(150);
  });
  sim->set("/bus/03/mix/fader", {Arg::Float(0.25f)});
  // The query gives up after 50 ms while its answer takes 150 ms, so the answer lands on the
  // socket with nobody waiting for it.
  const auto deadline = mixer.clock().steady_now() + std::chrono::milliseconds(50);
  EXPECT_FAILS_WITH(mixer.query_until("/bus/03/mix/fader", deadline), "Geen teruglezing van /bus/03/mix/fader");
  sim->update_faults([](x32sim::Faults& f) { f.answer_delay = {}; });
  // Changing the stored value makes the two answers distinguishable: reading 0.25 would mean the
  // late one was used, 0.5 means the fresh one.
  sim->set("/bus/03/mix/fader", {Arg::Float(0.5f)});
  mixer.clock().sleep_for(std::chrono::milliseconds(300));  // the late 0.25 is now waiting
  auto fader = mixer.scalar("/bus/03/mix/fader");
  ASSERT_OK(fader);
  EXPECT_EQ(*fader, 0.5);
}

TEST_F(X32Query, MalformedDatagramsAreIgnored) {
  // These all go out ahead of the real answer, so one that ended the query or was taken for the
  // answer would show in the result. An empty datagram is legal in UDP: receiving zero bytes does
  // not mean the connection closed.
  std::vector<Bytes> garbage{
      {},
      {'/', 'i', 'n', 'f'},
      Bytes{'/', 'i', 'n', 'f', 'o', 0, 0, 0, ',', 'b', 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},
      Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0},
      Bytes{'/', 'i', 'n', 'f', 'o', 0, 0, 0, ',', 's', 0, 0, 0xC3, 0x28, 0, 0},
      Bytes(65000, 0xAB),
  };
  sim->update_faults([&](x32sim::Faults& f) { f.garbage_before_answer = garbage; });
  X32 mixer = client();
  auto info = mixer.query_until("/info");
  ASSERT_OK(info);
  EXPECT_EQ(info->size(), 4u);
}

TEST_F(X32Query, DeadlineAndStopFlagEndTheQueryWithoutSending) {
  X32 mixer = client();
  // A deadline equal to the current time already counts as expired, so not even the first send
  // happens.
  EXPECT_FAILS_WITH(mixer.query_until("/info", mixer.clock().steady_now()), "Geen teruglezing van /info");
  std::atomic<bool> stop{true};
  EXPECT_FAILS_WITH(mixer.query_until("/info", std::nullopt, &stop), "Geen teruglezing van /info");
  // The 100 ms wait gives a wrongly sent message time to arrive before the log is judged empty.
  EXPECT_FALSE(sim->wait_for_log(1, std::chrono::milliseconds(100)));

  // A deadline inside the first window ends the query there instead of retrying.
  sim->update_faults([](x32sim::Faults& f) { f.silent = true; });
  const auto deadline = mixer.clock().steady_now() + std::chrono::milliseconds(100);
  EXPECT_FAILS_WITH(mixer.query_until("/status", deadline), "Geen teruglezing van /status");
  // The query waits until the deadline itself instead of giving up as soon as it sees that a full
  // 350 ms window no longer fits.
  EXPECT_GE(mixer.clock().steady_now(), deadline);
  EXPECT_EQ(addresses(log_of(1)), std::vector<std::string>{"/status"});
}

TEST_F(X32Query, ScalarChecksTheAnswer) {
  // The first three answers each break one rule of scalar: a single argument, a numeric type, and
  // a value within range. Text is refused even when it reads as a number.
  sim->set("/test/two", {Arg::Float(0.5f), Arg::Float(0.5f)});
  sim->set("/test/text", {Arg::Text("0.5")});
  sim->set("/test/high", {Arg::Float(1.5f)});
  sim->set("/test/on", {Arg::Int(1)});
  X32 mixer = client();
  EXPECT_FAILS_WITH(mixer.scalar("/test/two"), "Ongeldig aantal mixerwaarden");
  EXPECT_FAILS_WITH(mixer.scalar("/test/text"), "Ongeldige numerieke OSC-waarde");
  EXPECT_FAILS_WITH(mixer.scalar("/test/high"), "Mixerwaarde buiten bereik");
  // An integer argument counts as numeric and comes back as a floating value, so switches can be
  // read through scalar too.
  auto on = mixer.scalar("/test/on");
  ASSERT_OK(on);
  EXPECT_EQ(*on, 1.0);
}

TEST_F(X32Query, WriteSendsTheMessageUnpaced) {
  X32 mixer = client();
  ASSERT_OK(mixer.write("/ch/17/mix/01/level", {Arg::Float(0.5f)}));
  ASSERT_OK(mixer.write("/ch/17/mix/01/on", {on_arg(false)}));
  const auto log = log_of(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].args, std::vector<Arg>{Arg::Float(0.5f)});
  EXPECT_EQ(log[1].args, std::vector<Arg>{Arg::Int(0)});
  // Reading back comes after the log check because the query adds an entry of its own. It shows
  // that the simulator stored the written value.
  EXPECT_EQ(*mixer.scalar("/ch/17/mix/01/level"), 0.5);
}

TEST_F(X32Query, ReleaseUnsubscribesEveryHeldSubscription) {
  {
    X32 idle = client();
  }
  EXPECT_FALSE(sim->wait_for_log(1, std::chrono::milliseconds(100)));
  {
    X32 subscribed = client();
    // Pairs of bus and generation, deliberately not in bus order: the expected release runs by
    // ascending bus, 1 before 5. Generation comes first in the address, so bus 1 with generation 4
    // gives /kv/4/1.
    for (const auto& [bus, generation] : {std::pair{5, 3}, std::pair{1, 4}, std::pair{9, 6}}) {
      Subscription& held = subscribed.subscriptions()[static_cast<std::uint8_t>(bus)];
      held.subscribed = bus != 9;  // a record whose subscription was never sent is not released
      held.generation = static_cast<std::uint64_t>(generation);
      held.bus = static_cast<std::uint8_t>(bus);
    }
    X32 moved = std::move(subscribed);  // only the client that owns the socket releases
  }
  // Releasing happens when the client is destroyed, so the log is read after the scope closes. Two
  // subscribed buses with three addresses each make six messages.
  const auto log = log_of(6);
  std::vector<std::string> released;
  for (const auto& entry : log) released.push_back(entry.address + " " + entry.args.at(0).text());
  EXPECT_EQ(released, (std::vector<std::string>{"/unsubscribe /kv/4/1/level", "/unsubscribe /kv/4/1/pan",
                                                "/unsubscribe /kv/4/1/on", "/unsubscribe /kv/3/5/level",
                                                "/unsubscribe /kv/3/5/pan", "/unsubscribe /kv/3/5/on"}));
}

TEST(Sender, OnlyTheMixersOwnIpv4EndpointCounts) {
  const Endpoint mixer{*Ipv4::parse("192.168.50.2"), 10023};
  EXPECT_TRUE((Sender{true, mixer}).is(mixer));
  EXPECT_FALSE((Sender{false, mixer}).is(mixer));  // an IPv6 sender, whatever its port
  EXPECT_FALSE((Sender{true, {mixer.ip, 10024}}).is(mixer));
  EXPECT_FALSE((Sender{true, {*Ipv4::parse("192.168.50.3"), 10023}}).is(mixer));
  // An address needs exactly four decimal parts of at most 255, with nothing around them; 256 is
  // the first value refused, while 255 is accepted below.
  for (const char* bad : {"192.168.50", "192.168.50.256", "192.168.50.2 ", "1.2.3.4.5", "01234.1.1.1", "a.b.c.d", ""}) {
    EXPECT_FALSE(Ipv4::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(Ipv4::parse("10.0.0.255")->text(), "10.0.0.255");
}

TEST(ValidateIdentity, FirmwareAndShape) {
  // The model is passed as an Arg rather than a string so that a case can supply one of the wrong
  // type.
  const auto info = [](Arg model, std::string firmware) {
    return std::vector<Arg>{Arg::Text("V2.07"), Arg::Text("Stage"), std::move(model), Arg::Text(std::move(firmware))};
  };
  // Major and minor are compared as numbers, the major first: 2.0 passes although its minor is
  // below 14. A third part is optional and may exceed 32 bits.
  for (const char* good : {"1.14", "4.06", "1.14.2", "2.0", "10.0.99999999999"}) {
    SCOPED_TRACE(good);
    EXPECT_OK(subscriptions::validate_identity(info(Arg::Text("X32RACK"), good)));
  }
  // 1.13 is one step under the minimum, and 0.99 shows that a high minor does not make up for a
  // low major. The others break the form: two or three parts, digits only, with a major that fits
  // 32 bits.
  for (const char* bad : {"1.13", "0.99", "4", "4.x", "4..1", "4.06.1.2", "", "4.06.", "+4.06", "4294967296.1",
                          " 4.06"}) {
    SCOPED_TRACE(bad);
    EXPECT_FAILS_WITH(subscriptions::validate_identity(info(Arg::Text("X32RACK"), bad)),
                      "Niet-ondersteunde mixerfirmware; minimaal 1.14 vereist");
  }
  // The firmware is acceptable here, so only the model can cause the refusal.
  EXPECT_FAILS_WITH(subscriptions::validate_identity(info(Arg::Text("XR18"), "4.06")),
                    "Dit apparaat is geen ondersteunde X32/M32");
  EXPECT_FAILS_WITH(subscriptions::validate_identity(info(Arg::Int(32), "4.06")), "Mixeridentiteit onvolledig");
  EXPECT_FAILS_WITH(subscriptions::validate_identity({Arg::Text("V2.07"), Arg::Text("Stage"), Arg::Text("X32")}),
                    "Mixeridentiteit onvolledig");
}

}  // namespace
}  // namespace korvala_core::osc
