/*
 * Drives a store of one-time confirmation tickets with a manual clock, so a ticket's age changes
 * only when a test advances it. Each ticket goes out through prepare with a context and two JSON
 * values, and comes back through consume, which either returns those values or fails with one of
 * two texts. The tests share one fixture but get a fresh store each. Together they pin down how a
 * ticket leaves the store: by redemption, a failed attempt, age, overflow or clear.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <veltra_network/assistant/confirmations.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_network::assistant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Expected when the store no longer holds the ticket, whether it was redeemed, pruned, cleared or
// never issued.
constexpr const char* kUsed = "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel";
// Expected when the ticket is still held but its context differs or it is too old; that attempt
// removes it too.
constexpr const char* kChanged = "Gebruiker of verbinding gewijzigd; niets uitgevoerd";

class ConfirmationsTest : public ::testing::Test {
 protected:
  // Must stay declared before the store, which is built from it.
  std::shared_ptr<veltra_support::ManualClock> clock = std::make_shared<veltra_support::ManualClock>();
  Confirmations store{clock};
};

TEST_F(ConfirmationsTest, ATicketIsRedeemedOnceWithWhatItWasIssuedWith) {
  const std::string ticket = store.prepare("korvala:1:Velko:Velko", json{{"fence", 1}}, json{{"op", "prepare"}});
  auto first = store.consume(ticket, "korvala:1:Velko:Velko");
  ASSERT_OK(first);
  EXPECT_EQ(first->a, (json{{"fence", 1}}));
  EXPECT_EQ(first->b, (json{{"op", "prepare"}}));
  EXPECT_FAILS_WITH(store.consume(ticket, "korvala:1:Velko:Velko"), kUsed);
  EXPECT_TRUE(store.empty());
}

TEST_F(ConfirmationsTest, AnotherContextUsesTheTicketUp) {
  const std::string ticket = store.prepare("web:issuer:1", json(1), json(2));
  // Contexts are compared byte for byte: a case difference is another caller.
  EXPECT_FAILS_WITH(store.consume(ticket, "web:Issuer:1"), kChanged);
  EXPECT_FAILS_WITH(store.consume(ticket, "web:issuer:1"), kUsed);
}

TEST_F(ConfirmationsTest, AgeCountsInWholeSeconds) {
  struct Case {
    std::chrono::milliseconds age;
    bool honoured;
  };
  // Age is cut to whole seconds: 44'999 ms counts as 44 and passes, 45'000 ms counts as 45 and
  // fails. The clock keeps running over the cases, but each ticket is issued just before its own
  // advance.
  for (const Case& c : std::vector<Case>{{0ms, true}, {44'000ms, true}, {44'900ms, true}, {44'999ms, true},
                                         {45'000ms, false}, {45'001ms, false}, {120'000ms, false}}) {
    const std::string ticket = store.prepare("ctx", json(nullptr), json(nullptr));
    clock->advance(c.age);
    SCOPED_TRACE(c.age.count());
    if (c.honoured) {
      EXPECT_OK(store.consume(ticket, "ctx"));
    } else {
      EXPECT_FAILS_WITH(store.consume(ticket, "ctx"), kChanged);
      EXPECT_FAILS_WITH(store.consume(ticket, "ctx"), kUsed);
    }
  }
}

TEST_F(ConfirmationsTest, PreparePrunesCardsOf45SecondsAndOlder) {
  const std::string old_ticket = store.prepare("ctx", json(1), json(1));
  clock->advance(44s);
  const std::string young_ticket = store.prepare("ctx", json(2), json(2));
  clock->advance(1s);  // the first card is now 45 s old, the second 1 s
  const std::string new_ticket = store.prepare("ctx", json(3), json(3));
  EXPECT_EQ(store.size(), 2u);
  // The used text, not the changed one, shows that prepare had already dropped the card.
  EXPECT_FAILS_WITH(store.consume(old_ticket, "ctx"), kUsed);
  EXPECT_OK(store.consume(young_ticket, "ctx"));
  EXPECT_OK(store.consume(new_ticket, "ctx"));
}

TEST_F(ConfirmationsTest, The33rdCardEmptiesTheStoreFirst) {
  std::vector<std::string> tickets;
  for (int i = 0; i < 32; ++i) tickets.push_back(store.prepare("ctx", json(i), json(i)));
  EXPECT_EQ(store.size(), 32u);
  const std::string last = store.prepare("ctx", json(32), json(32));
  EXPECT_EQ(store.size(), 1u);
  for (const std::string& ticket : tickets) EXPECT_FAILS_WITH(store.consume(ticket, "ctx"), kUsed);
  auto redeemed = store.consume(last, "ctx");
  ASSERT_OK(redeemed);
  EXPECT_EQ(redeemed->a, json(32));
}

TEST_F(ConfirmationsTest, ClearForgetsEveryTicket) {
  const std::string a = store.prepare("ctx", json(1), json(1));
  const std::string b = store.prepare("other", json(2), json(2));
  store.clear();
  EXPECT_FAILS_WITH(store.consume(a, "ctx"), kUsed);
  EXPECT_FAILS_WITH(store.consume(b, "other"), kUsed);
}

TEST_F(ConfirmationsTest, TicketsAreFreshVersion4Uuids) {
  // Nothing is redeemed here, so the store overflows several times; the set keeps the tickets to
  // prove they stay unique across that.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string ticket = store.prepare("ctx", json(i), json(i));
    ASSERT_EQ(ticket.size(), 36u);
    EXPECT_TRUE(veltra_support::is_lower_uuid(ticket)) << ticket;
    // Index 14 holds the UUID version digit and index 19 the variant, which is 8, 9, a or b.
    EXPECT_EQ(ticket[14], '4') << ticket;
    EXPECT_NE(std::string("89ab").find(ticket[19]), std::string::npos) << ticket;
    EXPECT_TRUE(seen.insert(ticket).second) << ticket;
  }
  // Unknown tickets, also the empty text, never redeem anything.
  EXPECT_FAILS_WITH(store.consume("", "ctx"), kUsed);
  EXPECT_FAILS_WITH(store.consume("00000000-0000-4000-8000-000000000000", "ctx"), kUsed);
}

}  // namespace
}  // namespace veltra_network::assistant
