#include <korvala_core/osc/subscriptions.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <korvala_core/osc/sends.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::osc {
namespace subscriptions {
namespace {

constexpr std::size_t kPushBytes = 68;
constexpr std::int64_t kAliveSeconds = 5;   // a whole-second age of at most 5: under 6 s
constexpr std::int64_t kRenewSeconds = 3;
constexpr std::chrono::milliseconds kUsableAge{1500};
constexpr std::chrono::milliseconds kReadingReuse{1500};
constexpr std::chrono::seconds kReadingLimit{2};
constexpr double kQueriesPerSend = 3.0;                // level, pan and on
constexpr double kSendQueries = 16 * kQueriesPerSend;  // one direct read of the sends of channels 17 to 32
constexpr double kNodeQueries = 16.0;                  // one refresh of them from their node lines
constexpr double kMasterQueries = 2.0;  // the master pair, when it agrees
constexpr std::chrono::seconds kMasterReuse{3};

std::uint32_t little_endian_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::int64_t whole_seconds(SteadyPoint now, SteadyPoint then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

void append_release(const Subscription& subscription, std::vector<Message>& outgoing) {
  for (const auto field : kSubscriptionFields) {
    outgoing.push_back({"/unsubscribe", {Arg::Text(subscription.alias(field))}});
  }
}

// The index 0 to 15 of a channel prefix "/ch/17" to "/ch/32"; none for any other source.
std::optional<std::size_t> subscribed_channel(std::string_view prefix) {
  if (prefix.size() != 6 || !prefix.starts_with("/ch/")) return std::nullopt;
  const char tens = prefix[4];
  const char ones = prefix[5];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
  const int channel = (tens - '0') * 10 + (ones - '0');
  if (channel < 17 || channel > 32) return std::nullopt;
  return static_cast<std::size_t>(channel - 17);
}

// The pair's kept reading brought up to date from its sends' node lines, asked in one read: a
// send whose line shows the kept send's places on the mixer's grids is kept, and every other one
// (its line changed, did not come or does not read as a send) is read value by value. A pair none
// of whose lines read as a send is not asked for its lines again. What it asks is spent from the
// read budget.
Status refresh_reading(X32& x32, unsigned bus, Subscription& subscription) {
  ReadBudget& budget = x32.read_budget();
  Subscription::Reading reading{x32.clock().steady_now(), subscription.reading->sends};
  std::vector<std::string> nodes;
  for (unsigned channel = 17; channel <= 32; ++channel) nodes.push_back(send_node(channel_prefix(channel), bus));
  budget.spend(kNodeQueries, reading.read);
  VELTRA_ASSIGN(const auto lines, x32.read_node_lines(nodes));
  std::vector<SendSource> changed;
  std::vector<std::size_t> places;
  std::size_t unread = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto shown = lines[i] ? send_line_grid(*lines[i]) : std::nullopt;
    if (!shown) ++unread;
    if (shown && *shown == send_grid(reading.sends[i])) continue;
    changed.push_back({channel_prefix(static_cast<unsigned>(17 + i)), bus});
    places.push_back(i);
  }
  subscription.send_lines_unread = unread == lines.size();
  if (!changed.empty()) {
    budget.spend(kQueriesPerSend * static_cast<double>(changed.size()), x32.clock().steady_now());
    const auto sends = x32.get_source_sends(changed);
    for (std::size_t k = 0; k < sends.size(); ++k) {
      VELTRA_ASSIGN(reading.sends[places[k]], sends[k]);
    }
  }
  subscription.reading = reading;
  return {};
}

}  // namespace

std::string pattern(unsigned bus, std::string_view field) {
  return "/ch/**/mix/" + two_digits(bus) + "/" + std::string(field);
}

std::optional<std::array<double, 16>> push_values(std::string_view field, const std::vector<Arg>& args) {
  if (args.size() != 1 || args[0].kind() != Arg::Kind::kBlob) return std::nullopt;
  const Bytes& blob = args[0].as_blob();
  if (blob.size() != kPushBytes || little_endian_u32(blob.data()) != kPushBytes) return std::nullopt;
  const bool on_field = field == "on";
  std::array<double, 16> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t raw = little_endian_u32(blob.data() + 4 + 4 * i);
    double value = 0.0;
    if (on_field) {
      value = static_cast<double>(static_cast<std::int32_t>(raw));
      if (value != 0.0 && value != 1.0) return std::nullopt;
    } else {
      float number = 0.0f;
      std::memcpy(&number, &raw, sizeof number);
      value = number;
      if (!std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
    }
    values[i] = value;
  }
  return values;
}

Result<Send> send_of_positions(const std::array<double, 3>& positions) {
  VELTRA_ASSIGN(const double level_db, level_to_db(positions[0]));
  return Send{level_db, position_to_pan(positions[1]), on_from_number(positions[2])};
}

Result<Mix> read_monitor_mix(X32& x32, const Mix& mix) {
  if (x32.identity().is_null()) return x32.read_mix(mix);
  if (mix.bus < 1 || mix.bus > 15 || mix.bus % 2 == 0) return fail("Ongeldige stereomonitorbus");

  veltra_support::Clock& clock = x32.clock();
  const SteadyPoint now = clock.steady_now();
  auto& held = x32.subscriptions();

  // Pairs nobody has shown for more than 5 s are let go, so the mixer pushes only what is shown.
  std::vector<Message> outgoing;
  for (auto other = held.begin(); other != held.end();) {
    const bool lapsed = !other->second.last_read || whole_seconds(now, *other->second.last_read) > kAliveSeconds;
    if (other->first == mix.bus || !lapsed) {
      ++other;
      continue;
    }
    if (other->second.subscribed) append_release(other->second, outgoing);
    other = held.erase(other);
  }

  Subscription& subscription = held[mix.bus];
  bool fresh = true;
  for (const auto field : kSubscriptionFields) {
    const auto entry = subscription.cache.find(std::string(field));
    fresh = fresh && entry != subscription.cache.end() && whole_seconds(now, entry->second.received) <= kAliveSeconds;
  }
  const bool resubscribe =
      subscription.dirty || !subscription.subscribed ||
      (subscription.last_read && whole_seconds(now, *subscription.last_read) > kAliveSeconds) ||
      (!fresh && subscription.subscribed_at && whole_seconds(now, *subscription.subscribed_at) > kAliveSeconds);
  subscription.last_read = now;

  // The record is brought to its new state before anything is sent, so pushes filed by the
  // drain below already match the new aliases.
  if (resubscribe) {
    if (subscription.subscribed) append_release(subscription, outgoing);
    subscription.subscribed = true;
    subscription.bus = mix.bus;
    subscription.dirty = false;
    subscription.generation = x32.next_generation();
    subscription.cache.clear();
    subscription.subscribed_at = now;
    subscription.renewed_at = now;
    for (const auto field : kSubscriptionFields) {
      outgoing.push_back({"/formatsubscribe",
                          {Arg::Text(subscription.alias(field)), Arg::Text(pattern(mix.bus, field)), Arg::Int(17),
                           Arg::Int(32), Arg::Int(20)}});
    }
  } else if (!subscription.renewed_at || whole_seconds(now, *subscription.renewed_at) >= kRenewSeconds) {
    subscription.renewed_at = now;
    for (const auto field : kSubscriptionFields) {
      outgoing.push_back({"/renew", {Arg::Text(subscription.alias(field))}});
    }
  }
  for (const auto& message : outgoing) VELTRA_TRY(x32.write(message.address, message.args));
  VELTRA_TRY(x32.drain());

  const SteadyPoint taken = clock.steady_now();
  Mix result = mix;
  std::array<const Subscription::Entry*, 3> entries{};
  std::optional<SteadyPoint> newest_push;
  bool usable = true;
  for (std::size_t i = 0; i < kSubscriptionFields.size(); ++i) {
    const auto entry = subscription.cache.find(std::string(kSubscriptionFields[i]));
    if (entry == subscription.cache.end()) {
      usable = false;
      continue;
    }
    entries[i] = &entry->second;
    usable = usable && taken - entry->second.received <= kUsableAge;
    if (!newest_push || entry->second.received > *newest_push) newest_push = entry->second.received;
  }
  if (usable) {
    // Copies: reading the master below receives, and may file newer pushes into the cache.
    const auto levels = entries[0]->values;
    const auto pans = entries[1]->values;
    const auto ons = entries[2]->values;
    for (std::size_t i = 0; i < 16; ++i) {
      VELTRA_ASSIGN(const Send send, send_of_positions({levels[i], pans[i], ons[i]}));
      result.sends[std::to_string(17 + i)] = send;
    }
  } else {
    // Without usable pushes the sends come from reads of the mixer. A reading newer than every
    // push is shown again while it is under 1.5 s old, and under 2 s while the budget has no
    // room for a read; then it is brought up to date from the sends' node lines (one query a
    // send, and three more for each send whose line differs from it), at 2 s whatever the
    // budget. Without such a reading, or where no node line reads as a send, the sends are read
    // query by query. Against a mixer that pushes nothing five shown mixes so take at most half
    // of the client's query rate, and with the Controller's one-second guard on the live read no
    // view is more than 3 s behind the mixer.
    const auto& kept = subscription.reading;
    const bool current = kept && (!newest_push || kept->read >= *newest_push);
    const auto age = current ? taken - kept->read : SteadyPoint::duration::max();
    ReadBudget& budget = x32.read_budget();
    const bool refresh = current && !subscription.send_lines_unread;
    const double cost = refresh ? kNodeQueries : kSendQueries;
    const bool reuse = age < kReadingReuse || (age < kReadingLimit && budget.available(taken) < cost);
    std::array<Send, 16> sends{};
    if (reuse) {
      sends = kept->sends;
    } else if (refresh) {
      VELTRA_TRY(refresh_reading(x32, mix.bus, subscription));
      sends = subscription.reading->sends;
    } else {
      budget.spend(kSendQueries, taken);
      VELTRA_ASSIGN(const Subscription::Reading reading, x32.read_channel_sends(mix.bus));
      sends = reading.sends;
    }
    for (std::size_t i = 0; i < 16; ++i) result.sends[std::to_string(17 + i)] = sends[i];
  }

  const auto& master = held.at(mix.bus).master;
  const SteadyPoint master_at = clock.steady_now();
  if (master && master_at - master->read < kMasterReuse) {
    result.master_db = master->level_db;
  } else {
    x32.read_budget().spend(kMasterQueries, master_at);
    VELTRA_ASSIGN(result.master_db, x32.read_master(mix.bus, mix.right_bus));
  }
  return result;
}

}  // namespace subscriptions

double ReadBudget::available(SteadyPoint now) {
  if (counted_at && now > *counted_at) {
    const double seconds = std::chrono::duration<double>(now - *counted_at).count();
    queries = std::min(kQueriesPerSecond, queries + seconds * kQueriesPerSecond);
  }
  if (!counted_at || now > *counted_at) counted_at = now;
  return queries;
}

void ReadBudget::spend(double count, SteadyPoint now) {
  (void)available(now);
  queries -= count;
}

void X32::accept_subscription_packet(const Sender& from, std::span<const std::uint8_t> datagram) {
  if (!from_mixer(from) || subscriptions_.empty()) return;
  auto messages = decode(datagram);
  if (!messages.ok()) return;
  for (const auto& message : *messages) {
    if (!message.address.starts_with("/kv/")) continue;
    bool matched = false;
    for (auto& [bus, subscription] : subscriptions_) {
      if (!subscription.subscribed) continue;
      for (const auto field : kSubscriptionFields) {
        if (message.address != subscription.alias(field)) continue;
        if (auto values = subscriptions::push_values(field, message.args)) {
          subscription.cache[std::string(field)] = Subscription::Entry{clock_->steady_now(), *values};
        }
        matched = true;
        break;
      }
      if (matched) break;
    }
  }
}

const Subscription* X32::subscription(unsigned bus) const {
  const auto found = subscriptions_.find(static_cast<std::uint8_t>(bus));
  return found == subscriptions_.end() ? nullptr : &found->second;
}

void X32::file_send(std::string_view prefix, unsigned bus, const std::optional<std::array<double, 3>>& read_back) {
  const auto held = subscriptions_.find(static_cast<std::uint8_t>(bus));
  if (held == subscriptions_.end()) return;
  Subscription& subscription = held->second;
  if (!read_back) {
    // What the mixer holds now is not known: nothing kept for the pair is shown again, and the
    // next read subscribes anew.
    subscription.dirty = true;
    subscription.cache.clear();
    subscription.reading.reset();
    return;
  }
  // Only channels 17 to 32 are subscribed; another source's write leaves the pair's cache as it is.
  const auto index = subscriptions::subscribed_channel(prefix);
  if (!index) return;
  for (std::size_t i = 0; i < kSubscriptionFields.size(); ++i) {
    const auto entry = subscription.cache.find(std::string(kSubscriptionFields[i]));
    if (entry != subscription.cache.end()) entry->second.values[*index] = (*read_back)[i];
  }
  if (subscription.reading) {
    auto send = subscriptions::send_of_positions(*read_back);
    if (send.ok()) {
      subscription.reading->sends[*index] = *send;
    } else {
      subscription.reading.reset();
    }
  }
}

void X32::file_master(unsigned bus, std::optional<double> read_back_db) {
  const auto held = subscriptions_.find(static_cast<std::uint8_t>(bus));
  if (held == subscriptions_.end()) return;
  if (read_back_db) {
    held->second.master = Subscription::Master{clock_->steady_now(), *read_back_db};
  } else {
    held->second.master.reset();
  }
}

}  // namespace korvala_core::osc
