// The simulated mixer's meter stream: "/meters" with the text "/meters/0" subscribes its sender
// (a repeat renews it) for 10 s, during which it gets one "/meters/0" packet every 1/19.25 s:
// one 304-byte message with a blob (length 284, big-endian) holding the value count 70 and 70
// little-endian floats (linear, 1.0 = full scale; 0-31 inputs 1-32, 32-39 aux inputs 1-8,
// 40-69 further meters). Levels are settable; faults send short packets, a NaN value or nothing.
// Runs on the simulator's thread under its state lock; the setters take that lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace x32sim {

class Dispatcher;
class Simulator;

struct MeterFaults {
  bool short_packets = false;  // every packet one byte short (303 bytes)
  bool nan_value = false;      // value 60 is NaN
  bool stopped = false;        // subscriptions are kept but no packet leaves
};

struct MeterState {
  static constexpr std::size_t kValues = 70;
  static constexpr double kFramesPerSecond = 19.25;
  static constexpr std::chrono::seconds kLifetime{10};

  struct Subscriber {
    korvala_core::osc::Endpoint to;
    veltra_support::Clock::SteadyPoint expires;
    veltra_support::Clock::SteadyPoint first_frame;  // frame n is due at first + n / 19.25 s
    std::uint64_t frames = 0;                         // frames queued so far
  };

  std::array<float, kValues> levels{};  // all 0.0: silence
  MeterFaults faults;
  std::vector<Subscriber> subscribers;
  std::uint64_t frames_sent = 0;
};

void install_meter_handlers(Dispatcher& dispatcher);

// The datagram of one meter packet from these levels (and the faults).
korvala_core::osc::Bytes meter_packet(const MeterState& state);

// Value `index` (0 to 69) of every following packet; input channel c is index c - 1.
void set_meter_value(Simulator& simulator, std::size_t index, float linear);
// Every value 0.0.
void set_meter_silence(Simulator& simulator);
void set_meter_faults(Simulator& simulator, MeterFaults faults);
// Packets queued so far, to all subscribers.
std::uint64_t meter_frames_sent(Simulator& simulator);

// The scenario lines "meter INDEX VALUE" and "fault meter-short|meter-nan|meter-stopped [on|off]"
// (words[0] is "meter" or "fault"). Nothing when the line is not one of them.
std::optional<veltra_support::Status> apply_meter_line(Simulator& simulator, const std::vector<std::string>& words);

}  // namespace x32sim
