// Monitor-mix subscriptions of the simulated mixer: "/formatsubscribe" (alias, pattern
// "/ch/**/mix/{bb}/{field}", 17, 32, rate), "/renew" and "/unsubscribe", and the pushes: one
// message at the alias with a 68-byte blob (little-endian size 68, then the 16 values of
// channels 17 to 32). Pushes leave on Simulator::push_subscriptions() or at the rate set with
// Simulator::set_push_interval() (a ticker on the simulator's clock). Runs under the
// simulator's state lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>

namespace x32sim {

class Dispatcher;
struct SimState;
struct Outgoing;

struct SubscriptionFaults {
  bool corrupt_header = false;   // the blob's size word says 64 instead of 68
  bool short_blob = false;       // the blob is 64 bytes long (the last value missing)
  bool push_retired = false;     // aliases that were unsubscribed keep getting pushes (full level)
  bool no_push = false;          // subscriptions are taken and renewed, but nothing is ever pushed
  std::size_t max_per_client = 0;  // above this many a client's new subscription replaces its oldest; 0: no limit
};

struct SubscriptionState {
  struct Entry {
    std::string alias;
    unsigned bus = 0;
    std::string field;  // "level", "pan" or "on"
    korvala_core::osc::Endpoint to;
    veltra_support::Clock::SteadyPoint expires;
  };
  static constexpr std::chrono::seconds kLifetime{10};  // without "/renew" a subscription ends

  SubscriptionFaults faults;
  std::chrono::milliseconds push_interval{0};  // zero: pushes only on push_subscriptions()
  veltra_support::Clock::SteadyPoint next_push{};
  std::vector<Entry> active;
  std::vector<Entry> retired;  // unsubscribed, for SubscriptionFaults::push_retired
};

void install_subscription_handlers(Dispatcher& dispatcher);

// Queues one push per live subscription (and per retired one under the fault) into `outbox`.
void queue_pushes(SimState& state, std::vector<Outgoing>& outbox, veltra_support::Clock::SteadyPoint now);

// The 68-byte blob of one field of bus `bus` as the store holds it now.
korvala_core::osc::Bytes push_blob(const SimState& state, unsigned bus, const std::string& field);


}  // namespace x32sim
