// The assistant's pending confirmation cards: one single-use random ticket per proposed action,
// redeemable once, under the context it was issued for, while at most 44 whole seconds old.
// A plain value without a lock of its own: the Controller owns it and uses it under its lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::assistant {

class Confirmations {
 public:
  // What a ticket was issued with: the proposal's fence (a) and what the execution needs (b).
  struct Redeemed {
    nlohmann::json a;
    nlohmann::json b;
  };

  static constexpr int kMaxAgeSeconds = 44;
  static constexpr std::size_t kCapacity = 32;

  explicit Confirmations(std::shared_ptr<const veltra_support::Clock> clock);

  // Stores a new card for `context` and answers its ticket (a UUID v4 text). Drops cards of 45
  // seconds or older first, and every card when 32 remain. Never fails.
  std::string prepare(std::string context, nlohmann::json a, nlohmann::json b);
  // Redeems a ticket: the card is removed whatever the outcome. An unknown or used ticket,
  // another context or an age over 44 whole seconds is refused with the user's sentence.
  veltra_support::Result<Redeemed> consume(std::string_view ticket, std::string_view context);
  // Removes every card.
  void clear() { pending_.clear(); }
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::string context;
    veltra_support::Clock::SteadyPoint created;
    nlohmann::json a;
    nlohmann::json b;
  };

  bool expired(const Pending& entry) const;

  std::shared_ptr<const veltra_support::Clock> clock_;
  std::map<std::string, Pending, std::less<>> pending_;  // ticket -> card
};

}  // namespace veltra_network::assistant
