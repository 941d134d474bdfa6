/*
 * Keeps proposals in memory until they are confirmed: `prepare` stores two JSON values and their
 * context under a new UUID ticket, and `consume` trades that ticket for the values at most once.
 * Age runs on the steady clock, so wall-clock changes don't affect it.
 */
#include <veltra_network/assistant/confirmations.hpp>

#include <chrono>
#include <utility>

#include <veltra_support/random.hpp>

namespace veltra_network::assistant {

using veltra_support::fail;
using veltra_support::Result;

Confirmations::Confirmations(std::shared_ptr<const veltra_support::Clock> clock) : clock_(std::move(clock)) {}

bool Confirmations::expired(const Pending& entry) const {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - entry.created);
  return age.count() > kMaxAgeSeconds;
}

std::string Confirmations::prepare(std::string context, nlohmann::json a, nlohmann::json b) {
  std::erase_if(pending_, [this](const auto& item) { return expired(item.second); });
  // Still full after the expired entries left: all open tickets lapse, which bounds the map.
  if (pending_.size() >= kCapacity) pending_.clear();
  std::string ticket = veltra_support::uuid_v4();
  pending_.insert_or_assign(ticket, Pending{std::move(context), clock_->steady_now(), std::move(a), std::move(b)});
  return ticket;
}

Result<Confirmations::Redeemed> Confirmations::consume(std::string_view ticket, std::string_view context) {
  const auto found = pending_.find(ticket);
  if (found == pending_.end()) return fail("Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");
  Pending entry = std::move(found->second);
  // Erased before the checks, so a wrong context also uses up the ticket.
  pending_.erase(found);
  if (entry.context != context || expired(entry)) return fail("Gebruiker of verbinding gewijzigd; niets uitgevoerd");
  return Redeemed{std::move(entry.a), std::move(entry.b)};
}

}  // namespace veltra_network::assistant
