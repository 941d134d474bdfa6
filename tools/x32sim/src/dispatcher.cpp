/*
 * Decides what a received message does and queues what goes back. A message passes the hooks, then
 * goes to a handler for its exact address, a scripted answer or the store, in that order. Answers
 * run through the fault knobs into the outbox with a due time; nothing is sent from here.
 */
#include <x32sim/dispatcher.hpp>

#include <x32sim/value_grid.hpp>

namespace x32sim {

void Context::answer(const Message& reply) {
  Faults& faults = state_.faults;
  if (faults.silent || faults.silent_addresses.contains(reply.address)) return;
  // Counts down once per answer, so 2 swallows the next two; answers already silenced above don't
  // use it up.
  if (faults.drop_answers > 0) {
    --faults.drop_answers;
    return;
  }
  const SteadyPoint due = now_ + faults.answer_delay;
  for (const auto& garbage : faults.garbage_before_answer) outbox_.push_back({due, false, from_, garbage});
  Bytes datagram = korvala_core::osc::encode(reply.address, reply.args);
  // The stale datagram is the previous answer, whatever address it was for. It must be queued
  // before last_answer is replaced below; before the first answer there is none.
  if (faults.stale_answer_first && state_.last_answer) outbox_.push_back({due, false, from_, *state_.last_answer});
  if (faults.other_port != OtherPort::kNever) {
    outbox_.push_back({due, true, from_, korvala_core::osc::encode(reply.address, faults.stray_args)});
  }
  if (faults.other_port != OtherPort::kOnly) outbox_.push_back({due, false, from_, datagram});
  state_.last_answer = std::move(datagram);
}

bool lose_datagram(SimState& state, Traffic traffic) {
  const double ratio = state.faults.loss_ratio;
  // Returns before drawing, so the random sequence doesn't advance while loss is off. A ratio of
  // 0.25 loses about one datagram in four.
  if (ratio <= 0.0) return false;
  if (state.faults.loss_writes_only && traffic != Traffic::kReceivedWrite) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(state.loss_random) < ratio;
}

void Context::send_raw(Bytes datagram, SteadyPoint due) { outbox_.push_back({due, false, from_, std::move(datagram)}); }

void Context::send_raw_to(Endpoint to, Bytes datagram, SteadyPoint due) {
  outbox_.push_back({due, false, to, std::move(datagram)});
}

void Dispatcher::tick(Context& context) const {
  for (const auto& ticker : tickers_) ticker(context);
}

void Dispatcher::dispatch(Context& context, const Message& message) const {
  for (const auto& hook : before_each_) hook(context, message);
  // A handler takes the message whole: scripts, store and write observers are then left to it.
  if (const auto handler = handlers_.find(message.address); handler != handlers_.end()) {
    handler->second(context, message);
    return;
  }
  auto& scripts = context.state().scripts;
  if (message.args.empty()) {
    // Only queries use up a script. It comes before the store lookup, so it can answer for an
    // address the store lacks; once its queue is empty the stored value answers again.
    if (auto script = scripts.find(message.address); script != scripts.end() && !script->second.empty()) {
      auto args = std::move(script->second.front());
      script->second.pop_front();
      context.answer({message.address, std::move(args)});
      return;
    }
  }
  auto& store = context.store();
  if (!store.has(message.address)) return;  // the mixer ignores addresses it does not know
  if (message.args.empty()) {
    context.answer({message.address, *store.get(message.address)});
    return;
  }
  // The console keeps the value on its own grid; links and other observers see what it kept.
  auto kept = stored_value(message.address, message.args);
  // A refused write changes nothing, gets no answer and doesn't reach the observers.
  if (!kept) return;
  const Message stored{message.address, std::move(*kept)};
  store.set(stored.address, stored.args);
  for (const auto& observer : write_observers_) observer(context, stored);
}

}  // namespace x32sim
