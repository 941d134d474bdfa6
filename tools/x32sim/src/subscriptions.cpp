/*
 * Keeps client subscriptions to one mix field of sixteen channels and pushes the values as binary
 * blobs. "/formatsubscribe" adds an entry, "/renew" extends it and "/unsubscribe" moves it to a
 * retired list. queue_pushes drops expired entries and encodes one datagram per remaining entry.
 * It is driven either by the ticker, at push_interval, or by push_subscriptions on demand. An
 * entry is identified by its alias together with the client's endpoint, so two clients can use the
 * same alias.
 */
#include <x32sim/subscriptions.hpp>

#include <algorithm>
#include <cstring>

#include <x32sim/defaults.hpp>
#include <x32sim/dispatcher.hpp>
#include <x32sim/simulator.hpp>

namespace x32sim {
namespace {

// Lowest byte first on any host: 68 becomes 44 00 00 00 in hex.
void put_le32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// "/ch/**/mix/{bb}/{field}" -> bus and field; nothing for any other pattern.
bool parse_pattern(const std::string& pattern, unsigned& bus, std::string& field) {
  const std::string lead = "/ch/**/mix/";
  // Four more characters guarantee two digits, a slash and at least one letter of the field, so
  // the indexing below stays in range.
  if (pattern.rfind(lead, 0) != 0 || pattern.size() < lead.size() + 4) return false;
  const std::string rest = pattern.substr(lead.size());
  if (rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9' || rest[2] != '/') return false;
  bus = static_cast<unsigned>((rest[0] - '0') * 10 + (rest[1] - '0'));
  field = rest.substr(3);
  return bus >= 1 && bus <= 16 && (field == "level" || field == "pan" || field == "on");
}

// Same layout as push_blob but with fixed values: 1.0 for level, 0.0 for pan and 0 for on. It does
// not read the store, so these pushes can be told from live ones when the store holds other
// values.
Bytes retired_blob(const std::string& field) {
  Bytes blob;
  put_le32(blob, 68);
  for (int i = 0; i < 16; ++i) {
    if (field == "on") {
      put_le32(blob, 0);
    } else {
      const float value = field == "level" ? 1.0f : 0.0f;
      std::uint32_t raw = 0;
      std::memcpy(&raw, &value, sizeof raw);
      put_le32(blob, raw);
    }
  }
  return blob;
}

void formatsubscribe(Context& context, const Message& message) {
  const auto& args = message.args;
  if (args.size() != 5 || args[0].kind() != Arg::Kind::kText || args[1].kind() != Arg::Kind::kText) return;
  unsigned bus = 0;
  std::string field;
  if (!parse_pattern(args[1].as_text(), bus, field)) return;
  auto& state = context.state().subscriptions;
  // Subscribing again with the same alias replaces the entry, so a client does not get two pushes
  // for it.
  std::erase_if(state.active, [&](const SubscriptionState::Entry& entry) {
    return entry.alias == args[0].as_text() && entry.to == context.from();
  });
  state.active.push_back({args[0].as_text(), bus, field, context.from(), context.now() + SubscriptionState::kLifetime});
  if (const std::size_t limit = state.faults.max_per_client; limit > 0) {
    const auto own = [&](const SubscriptionState::Entry& entry) { return entry.to == context.from(); };
    // New entries go to the back, so the first match is the client's oldest. With a limit of 2, a
    // third subscription drops the first. A limit of 0 means no limit.
    while (static_cast<std::size_t>(std::count_if(state.active.begin(), state.active.end(), own)) > limit) {
      state.active.erase(std::find_if(state.active.begin(), state.active.end(), own));
    }
  }
}

void renew(Context& context, const Message& message) {
  if (message.args.size() != 1 || message.args[0].kind() != Arg::Kind::kText) return;
  // An unknown alias is ignored without an answer; renewing does not create an entry.
  for (auto& entry : context.state().subscriptions.active) {
    if (entry.alias == message.args[0].as_text() && entry.to == context.from()) {
      entry.expires = context.now() + SubscriptionState::kLifetime;
    }
  }
}

void unsubscribe(Context& context, const Message& message) {
  if (message.args.size() != 1 || message.args[0].kind() != Arg::Kind::kText) return;
  auto& state = context.state().subscriptions;
  std::erase_if(state.active, [&](const SubscriptionState::Entry& entry) {
    if (entry.alias != message.args[0].as_text() || !(entry.to == context.from())) return false;
    // Copied before erase_if removes it, so that the push_retired fault can go on sending to this
    // client.
    state.retired.push_back(entry);
    return true;
  });
}

}  // namespace

Bytes push_blob(const SimState& state, unsigned bus, const std::string& field) {
  Bytes blob;
  // The header is the blob's full size in bytes: 4 for itself plus 16 values of 4 each. The fault
  // announces 64 while the data keeps its length.
  put_le32(blob, state.subscriptions.faults.corrupt_header ? 64 : 68);
  for (int channel = 17; channel <= 32; ++channel) {
    const auto value = state.store.get("/ch/" + two_digits(channel) + "/mix/" + two_digits(static_cast<int>(bus)) +
                                       "/" + field);
    // A value that is missing or has several arguments counts as 0, so each channel keeps its
    // fixed place: channel 17 at byte 4, channel 32 at byte 64.
    const Arg arg = value && value->size() == 1 ? (*value)[0] : Arg::Int(0);
    std::uint32_t raw = 0;
    if (field == "on") {
      raw = static_cast<std::uint32_t>(arg.kind() == Arg::Kind::kInt ? arg.as_int() : 0);
    } else {
      const float number = arg.kind() == Arg::Kind::kFloat ? arg.as_float() : 0.0f;
      // Copies the float's bits unchanged; 1.0 travels as 00 00 80 3f in hex.
      std::memcpy(&raw, &number, sizeof raw);
    }
    put_le32(blob, raw);
  }
  // Cuts off the value of channel 32 but leaves the header as it is.
  if (state.subscriptions.faults.short_blob) blob.resize(64);
  return blob;
}

void queue_pushes(SimState& state, std::vector<Outgoing>& outbox, SteadyPoint now) {
  auto& subscriptions = state.subscriptions;
  // Runs before the no_push test, so subscriptions also expire while pushes are suppressed.
  std::erase_if(subscriptions.active, [now](const SubscriptionState::Entry& entry) { return entry.expires <= now; });
  if (subscriptions.faults.no_push) return;
  for (const auto& entry : subscriptions.active) {
    outbox.push_back({now, false, entry.to,
                      korvala_core::osc::encode(entry.alias, {Arg::Blob(push_blob(state, entry.bus, entry.field))})});
  }
  if (subscriptions.faults.push_retired) {
    for (const auto& entry : subscriptions.retired) {
      outbox.push_back({now, false, entry.to, korvala_core::osc::encode(entry.alias, {Arg::Blob(retired_blob(entry.field))})});
    }
  }
}

void install_subscription_handlers(Dispatcher& dispatcher) {
  dispatcher.on("/formatsubscribe", formatsubscribe);
  dispatcher.on("/renew", renew);
  dispatcher.on("/unsubscribe", unsubscribe);
  dispatcher.on_tick([](Context& context) {
    auto& subscriptions = context.state().subscriptions;
    // An interval of zero or less turns periodic pushes off. The test runs once per tick, so
    // pushes cannot come more often than the ticker does.
    if (subscriptions.push_interval.count() <= 0 || context.now() < subscriptions.next_push) return;
    subscriptions.next_push = context.now() + subscriptions.push_interval;
    std::vector<Outgoing> pushes;
    queue_pushes(context.state(), pushes, context.now());
    for (auto& push : pushes) context.send_raw_to(push.to, std::move(push.datagram), push.due);
  });
}

// Sends at once from the calling thread, with the lock already released. These datagrams bypass
// the outbox, so the loss applied in send_due does not touch them.
void Simulator::push_subscriptions() {
  std::vector<Outgoing> pushes;
  {
    std::lock_guard lock(mutex_);
    queue_pushes(state_, pushes, options_.clock->steady_now());
  }
  for (const auto& push : pushes) (void)socket_.send_to(push.to, push.datagram);
}

void Simulator::set_push_interval(std::chrono::milliseconds interval) {
  with_state([&](SimState& state) {
    state.subscriptions.push_interval = interval;
    // The first push comes one full interval from now, not at the next tick.
    state.subscriptions.next_push = options_.clock->steady_now() + interval;
  });
}

}  // namespace x32sim
