/*
 * Streams "/meters/0" packets to subscribers and lets callers set the levels and faults behind
 * them. A "/meters" message adds or renews a subscriber, and each tick then queues the frames due
 * up to one tick period ahead, built from the levels held at that moment. Subscribers, levels,
 * faults and the frame count all live in the simulator's meter state, which the setters reach
 * through `with_state`.
 */
#include <x32sim/meters.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <x32sim/dispatcher.hpp>
#include <x32sim/simulator.hpp>

namespace x32sim {
namespace {

using korvala_core::osc::Bytes;

// A 4-byte count followed by one 4-byte float for each value.
constexpr std::size_t kBlobBytes = 4 + 4 * MeterState::kValues;  // 284
constexpr std::size_t kNanIndex = 60;

void put_little_endian(Bytes& out, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

// Computed from the first frame each time rather than by adding a rounded period, so rounding
// errors do not build up over a long stream.
veltra_support::Clock::SteadyPoint frame_due(const MeterState::Subscriber& subscriber, std::uint64_t frame) {
  const auto offset = std::chrono::nanoseconds(
      std::llround(static_cast<double>(frame) * 1e9 / MeterState::kFramesPerSecond));
  return subscriber.first_frame + std::chrono::duration_cast<veltra_support::Clock::SteadyPoint::duration>(offset);
}

void subscribe(Context& context, const Message& message) {
  if (message.args.empty() || message.args[0].kind() != Arg::Kind::kText || message.args[0].as_text() != "/meters/0") {
    return;  // other meter banks are not simulated
  }
  MeterState& meters = context.state().meters;
  const auto expires = context.now() + MeterState::kLifetime;
  // A renewal moves only the expiry. The first frame's time and the frame count stay, so the
  // stream keeps its rhythm and no frame is queued twice.
  for (auto& subscriber : meters.subscribers) {
    if (subscriber.to == context.from()) {
      subscriber.expires = expires;
      return;
    }
  }
  meters.subscribers.push_back({context.from(), expires, context.now(), 0});
}

// Queues every frame due before the next tick, each with its own due time, so the stream keeps
// its rate however late a tick runs.
void queue_frames(Context& context) {
  MeterState& meters = context.state().meters;
  const auto now = context.now();
  if (meters.subscribers.empty()) return;
  const auto horizon = now + Dispatcher::kTickPeriod;
  // Built on first need and reused, so every subscriber served in one tick gets the same bytes and
  // an idle tick encodes nothing.
  std::optional<Bytes> packet;
  for (auto& subscriber : meters.subscribers) {
    while (frame_due(subscriber, subscriber.frames) <= horizon) {
      const auto due = frame_due(subscriber, subscriber.frames);
      // Counted before the skip below: a suppressed frame is used up and not sent later when the
      // fault is lifted, and the loop still moves forward to its end.
      ++subscriber.frames;
      if (due >= subscriber.expires || meters.faults.stopped) continue;
      if (!packet) packet = meter_packet(meters);
      context.send_raw_to(subscriber.to, *packet, due);
      ++meters.frames_sent;
    }
  }
  // Only after its last frames were queued: a late tick still sends what fell due before.
  std::erase_if(meters.subscribers, [&](const MeterState::Subscriber& s) { return s.expires <= now; });
}

template <class T>
bool parse_whole(const std::string& text, T& out) {
  // `from_chars` stops at the first character it cannot use, so the end pointer must be checked
  // too: "12x" would otherwise pass as 12.
  const auto done = std::from_chars(text.data(), text.data() + text.size(), out);
  return done.ec == std::errc() && done.ptr == text.data() + text.size();
}

}  // namespace

Bytes meter_packet(const MeterState& state) {
  // Encoding a zeroed blob of the final size makes the library write the address, type tag and
  // length. The zeros are then cut off and the real bytes appended in their place. This works
  // because the blob is the last argument and its size is a multiple of 4, so no padding follows
  // it.
  Bytes out = korvala_core::osc::encode("/meters/0", {korvala_core::osc::Arg::Blob(Bytes(kBlobBytes, 0))});
  out.resize(out.size() - kBlobBytes);
  put_little_endian(out, MeterState::kValues);
  for (std::size_t i = 0; i < MeterState::kValues; ++i) {
    float value = state.levels[i];
    if (state.faults.nan_value && i == kNanIndex) value = std::numeric_limits<float>::quiet_NaN();
    put_little_endian(out, std::bit_cast<std::uint32_t>(value));
  }
  // The blob length written earlier is left alone, so the packet ends one byte before the length
  // it states.
  if (state.faults.short_packets) out.pop_back();
  return out;
}

void install_meter_handlers(Dispatcher& dispatcher) {
  dispatcher.on("/meters", subscribe);
  dispatcher.on_tick(queue_frames);
}

// An index past the last value makes `at` throw, so callers with outside input check the range
// first, as `apply_meter_line` does.
void set_meter_value(Simulator& simulator, std::size_t index, float linear) {
  simulator.with_state([&](SimState& state) { state.meters.levels.at(index) = linear; });
}

void set_meter_silence(Simulator& simulator) {
  simulator.with_state([](SimState& state) { state.meters.levels.fill(0.0f); });
}

void set_meter_faults(Simulator& simulator, MeterFaults faults) {
  simulator.with_state([&](SimState& state) { state.meters.faults = faults; });
}

std::uint64_t meter_frames_sent(Simulator& simulator) {
  std::uint64_t sent = 0;
  simulator.with_state([&](SimState& state) { sent = state.meters.frames_sent; });
  return sent;
}

// No value means the line is not a meter line and the caller may try elsewhere; a status, good or
// failed, means it was handled here. `words` must not be empty, because `at(0)` would throw.
std::optional<veltra_support::Status> apply_meter_line(Simulator& simulator, const std::vector<std::string>& words) {
  if (words.at(0) == "meter") {
    std::size_t index = 0;
    float value = 0.0f;
    if (words.size() != 3 || !parse_whole(words[1], index) || index >= MeterState::kValues ||
        !parse_whole(words[2], value)) {
      return veltra_support::fail("meter needs an index from 0 to 69 and a linear value");
    }
    set_meter_value(simulator, index, value);
    return veltra_support::Status();
  }
  if (words.size() < 2 || words[0] != "fault") return std::nullopt;
  bool MeterFaults::*member = nullptr;
  if (words[1] == "meter-short") member = &MeterFaults::short_packets;
  if (words[1] == "meter-nan") member = &MeterFaults::nan_value;
  if (words[1] == "meter-stopped") member = &MeterFaults::stopped;
  if (member == nullptr) return std::nullopt;
  if (words.size() > 3 || (words.size() == 3 && words[2] != "on" && words[2] != "off")) {
    return veltra_support::fail("expected on or off");
  }
  // Leaving out the switch word means on: "fault meter-nan" equals "fault meter-nan on".
  const bool on = words.size() == 2 || words[2] == "on";
  simulator.with_state([&](SimState& state) { state.meters.faults.*member = on; });
  return veltra_support::Status();
}

}  // namespace x32sim
