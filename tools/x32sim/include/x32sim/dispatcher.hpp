// How the simulated mixer answers a message: a table of handlers by exact address, then
// scripted answers, then the parameter store (a query answers the stored value, a write stores
// it on the console's grid of value_grid.hpp and tells the write observers what was kept). Runs
// on the simulator's thread under its state lock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <x32sim/faults.hpp>
#include <x32sim/links.hpp>
#include <x32sim/message_log.hpp>
#include <x32sim/meters.hpp>
#include <x32sim/param_store.hpp>
#include <x32sim/subscriptions.hpp>

namespace x32sim {

using korvala_core::osc::Bytes;
using korvala_core::osc::Endpoint;
using korvala_core::osc::Message;
using SteadyPoint = veltra_support::Clock::SteadyPoint;

// Everything the simulator's thread changes, behind the Simulator's state lock.
struct SimState {
  ParamStore store;
  Faults faults;
  // Answers handed out one per query before the stored value is used again.
  std::map<std::string, std::deque<std::vector<Arg>>, std::less<>> scripts;
  std::vector<LogEntry> log;
  std::optional<Bytes> last_answer;  // for Faults::stale_answer_first
  LinkState links;                   // stereo links (links.cpp)
  SubscriptionState subscriptions;   // monitor-mix subscriptions (subscriptions.cpp)
  MeterState meters;                 // the "/meters/0" stream (meters.cpp)
  std::minstd_rand loss_random{20261215};  // Faults::loss_ratio draws (fixed seed: repeatable runs)
};

// One draw of Faults::loss_ratio for a received write, a received query or a sent datagram:
// true when it is lost.
enum class Traffic { kReceivedWrite, kReceivedQuery, kSent };
bool lose_datagram(SimState& state, Traffic traffic);

struct Outgoing {
  SteadyPoint due;
  bool from_other_port = false;
  Endpoint to;
  Bytes datagram;
};

// What a handler sees of one received message.
class Context {
 public:
  Context(SimState& state, std::vector<Outgoing>& outbox, Endpoint from, SteadyPoint now)
      : state_(state), outbox_(outbox), from_(from), now_(now) {}

  SimState& state() { return state_; }
  ParamStore& store() { return state_.store; }
  const Faults& faults() const { return state_.faults; }
  Endpoint from() const { return from_; }
  SteadyPoint now() const { return now_; }

  // The answer to a query, sent through the fault knobs (silence, drops, delay, second port...).
  void answer(const Message& reply);
  // A datagram sent as it is, at `due`, past every fault knob (for pushes and streams): to the
  // sender of the message being handled, or to any endpoint.
  void send_raw(Bytes datagram, SteadyPoint due);
  void send_raw_to(Endpoint to, Bytes datagram, SteadyPoint due);

 private:
  SimState& state_;
  std::vector<Outgoing>& outbox_;
  Endpoint from_;
  SteadyPoint now_;
};

using Handler = std::function<void(Context&, const Message&)>;
using WriteObserver = std::function<void(Context&, const Message&)>;
// Runs on the simulator's thread about every Dispatcher::kTickPeriod, with a context whose
// sender is empty; it decides itself whether anything is due (pushes at their own rate).
using Ticker = std::function<void(Context&)>;

class Dispatcher {
 public:
  // Registers the handler of an exact address; a later registration replaces an earlier one.
  void on(std::string address, Handler handler) { handlers_[std::move(address)] = std::move(handler); }
  // Called after a write to a stored parameter has been stored (stereo links and the like).
  void on_write(WriteObserver observer) { write_observers_.push_back(std::move(observer)); }
  void on_tick(Ticker ticker) { tickers_.push_back(std::move(ticker)); }
  // Called for every received message before it is handled (delayed changes falling due).
  void before_each(Handler hook) { before_each_.push_back(std::move(hook)); }

  static constexpr std::chrono::milliseconds kTickPeriod{5};

  void dispatch(Context& context, const Message& message) const;
  void tick(Context& context) const;
  bool has_tickers() const { return !tickers_.empty(); }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<WriteObserver> write_observers_;
  std::vector<Ticker> tickers_;
  std::vector<Handler> before_each_;
};

// The handlers of each concern, installed in this order by the Simulator.
void install_node_handlers(Dispatcher& dispatcher);
// The built-in answer to one "/node" question, for handlers that wrap it (a test's slow node).
void answer_node(Context& context, const Message& message);
// void install_link_handlers(Dispatcher&) and install_subscription_handlers(Dispatcher&) are in
// links.hpp and subscriptions.hpp.

}  // namespace x32sim
