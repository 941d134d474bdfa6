/*
 * Reads a monitor mix from values the mixer pushes, and falls back to a direct read when those are
 * missing or too old. read_monitor_mix keeps the subscription alive, drains waiting packets and
 * builds the mix from the cache. X32::accept_subscription_packet fills that cache, accepting only
 * pushes that carry a current alias and pass push_values.
 */
#include <korvala_core/osc/subscriptions.hpp>

#include <cmath>
#include <cstring>

#include <korvala_core/osc/sends.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::osc {
namespace subscriptions {
namespace {

// A 4-byte length followed by 16 values of 4 bytes: 4 + 64 = 68.
constexpr std::size_t kPushBytes = 68;
constexpr std::int64_t kAliveSeconds = 5;   // a whole-second age of at most 5: under 6 s
constexpr std::int64_t kRenewSeconds = 3;
// Stricter than the alive limit: that one decides when to subscribe anew, this one whether a
// cached value may still be returned.
constexpr std::chrono::milliseconds kUsableAge{1500};

std::uint32_t little_endian_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Fractions are cut off, so 5.9 seconds counts as 5.
std::int64_t whole_seconds(SteadyPoint now, SteadyPoint then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

std::string pattern(unsigned bus, std::string_view field) {
  return "/ch/**/mix/" + two_digits(bus) + "/" + std::string(field);
}

// One bad value discards the whole push, so a cache entry always holds 16 checked numbers. "on"
// values must be the integers 0 or 1, other fields finite floats from 0 to 1.
std::optional<std::array<double, 16>> push_values(std::string_view field, const std::vector<Arg>& args) {
  if (args.size() != 1 || args[0].kind() != Arg::Kind::kBlob) return std::nullopt;
  const Bytes& blob = args[0].as_blob();
  if (blob.size() != kPushBytes || little_endian_u32(blob.data()) != kPushBytes) return std::nullopt;
  const bool on_field = field == "on";
  std::array<double, 16> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Skips the length prefix: value 0 starts at byte 4 and value 15 at byte 64, ending exactly at
    // 68.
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

Result<Mix> read_monitor_mix(X32& x32, const Mix& mix) {
  if (x32.identity().is_null()) return x32.read_mix(mix);
  if (mix.bus < 1 || mix.bus > 15 || mix.bus % 2 == 0) return fail("Ongeldige stereomonitorbus");

  veltra_support::Clock& clock = x32.clock();
  const SteadyPoint now = clock.steady_now();
  Subscription& subscription = x32.subscription();

  bool fresh = true;
  for (const auto field : kSubscriptionFields) {
    const auto entry = subscription.cache.find(std::string(field));
    fresh = fresh && entry != subscription.cache.end() && whole_seconds(now, entry->second.received) <= kAliveSeconds;
  }
  // Missing pushes alone cause a new subscription only after more than 5 whole seconds, which
  // gives a recent one time to deliver. At 3 seconds it is renewed, at 6 it is replaced.
  const bool resubscribe =
      subscription.dirty || !subscription.subscribed || subscription.bus != mix.bus ||
      (subscription.last_read && whole_seconds(now, *subscription.last_read) > kAliveSeconds) ||
      (!fresh && subscription.subscribed_at && whole_seconds(now, *subscription.subscribed_at) > kAliveSeconds);
  // Updated only after the decision above, which needs the time of the previous read.
  subscription.last_read = now;

  // The record is brought to its new state before anything is sent, so pushes filed by the
  // drain below already match the new aliases.
  std::vector<Message> outgoing;
  if (resubscribe) {
    // These messages are built before bus and generation change, while alias still gives the names
    // the mixer knows.
    if (subscription.subscribed) {
      for (const auto field : kSubscriptionFields) {
        outgoing.push_back({"/unsubscribe", {Arg::Text(subscription.alias(field))}});
      }
    }
    subscription.subscribed = true;
    subscription.bus = mix.bus;
    subscription.dirty = false;
    subscription.generation += 1;
    // Entries are stored by field name alone, so values of the previous bus would otherwise pass
    // for the new one.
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

  // Taken again after the drain, because pushes received there are later than now.
  const SteadyPoint taken = clock.steady_now();
  // Filled in the order of kSubscriptionFields; the copies below rely on that order being level,
  // pan, on.
  std::array<const Subscription::Entry*, 3> entries{};
  for (std::size_t i = 0; i < kSubscriptionFields.size(); ++i) {
    const auto entry = subscription.cache.find(std::string(kSubscriptionFields[i]));
    // A single missing or stale field is enough to read the whole mix directly, so old and new
    // values are not combined.
    if (entry == subscription.cache.end() || taken - entry->second.received > kUsableAge) return x32.read_mix(mix);
    entries[i] = &entry->second;
  }
  // Copies: reading the master below receives, and may file newer pushes into the cache.
  const auto levels = entries[0]->values;
  const auto pans = entries[1]->values;
  const auto ons = entries[2]->values;

  Mix result = mix;
  for (std::size_t i = 0; i < 16; ++i) {
    VELTRA_ASSIGN(const double level_db, level_to_db(levels[i]));
    // Index 0 is channel 17 and index 15 is channel 32.
    result.sends[std::to_string(17 + i)] = Send{level_db, position_to_pan(pans[i]), on_from_number(ons[i])};
  }
  VELTRA_ASSIGN(result.master_db, x32.read_master(mix.bus, mix.right_bus));
  return result;
}

}  // namespace subscriptions

void X32::accept_subscription_packet(const Sender& from, std::span<const std::uint8_t> datagram) {
  if (!from_mixer(from)) return;
  auto messages = decode(datagram);
  if (!messages.ok()) return;
  for (const auto& message : *messages) {
    for (const auto field : kSubscriptionFields) {
      if (message.address != subscription_.alias(field)) continue;
      // A push that fails the check leaves the earlier entry in place, which then simply ages
      // until read_monitor_mix stops using it.
      if (auto values = subscriptions::push_values(field, message.args)) {
        subscription_.cache[std::string(field)] = Subscription::Entry{clock_->steady_now(), *values};
      }
      break;
    }
  }
}

}  // namespace korvala_core::osc
