// The soundcheck's meter workers: each owns a UDP socket and a thread that keeps the mixer's
// "/meters/0" subscription alive (renewed every 2.9 s), accepts only exact 304-byte meter packets
// from the mixer's address and port, turns the linear levels into dB and offers one frame per
// packet to a bounded channel of 1000. The owner takes frames without blocking; destroying the
// handle stops and joins the thread. One owner thread per handle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_meter {

inline constexpr std::size_t kPacketBytes = 304;
inline constexpr std::size_t kPacketValues = 70;
inline constexpr std::size_t kChannelCapacity = 1000;
inline constexpr std::chrono::milliseconds kReceiveWait{25};
inline constexpr std::chrono::milliseconds kRenewal{2900};

// One meter frame of the advice round: inputs 1 to 32 (elements 0 to 31), aux inputs 1 to 8
// (32 to 39), in dB with the floor -120.0.
struct FullFrame {
  std::array<double, 40> levels_db{};
  std::uint64_t elapsed_ms = 0;  // since the worker started, truncated
  veltra_support::Clock::SteadyPoint received_at{};
};

// The 70 linear values of a datagram that is exactly one valid meter packet; nothing otherwise.
std::optional<std::array<float, kPacketValues>> packet_values(std::span<const std::uint8_t> datagram);
// A linear level in dB: -120.0 at or below 0, else max(20 log10 v, -120.0).
double level_db(double linear);

namespace detail {
struct WorkerCore;
}

// The guided check's worker: frames of input channels 17 to 32.
class MeterWorker {
 public:
  // Binds 0.0.0.0:0 with a 25 ms read timeout and starts the thread, which subscribes at once.
  // Errors carry the system's text.
  static veltra_support::Result<MeterWorker> start(osc::Endpoint mixer,
                                                   std::shared_ptr<veltra_support::Clock> clock =
                                                       veltra_support::system_clock());
  MeterWorker(MeterWorker&&) noexcept;
  MeterWorker& operator=(MeterWorker&&) noexcept;
  ~MeterWorker();

  // The next frame in arrival order, or nothing (empty channel or ended thread).
  std::optional<soundcheck_stats::Frame> try_take();
  // Packets accepted so far, kept or not (for tests and benchmarks).
  std::uint64_t accepted() const;
  // The worker socket's local port.
  std::uint16_t local_port() const;

 private:
  explicit MeterWorker(std::unique_ptr<detail::WorkerCore> core);
  std::unique_ptr<detail::WorkerCore> core_;
};

// The advice round's worker: full frames of inputs 1 to 32 and aux inputs 1 to 8.
class FullMeterWorker {
 public:
  static veltra_support::Result<FullMeterWorker> start(osc::Endpoint mixer,
                                                       std::shared_ptr<veltra_support::Clock> clock =
                                                           veltra_support::system_clock());
  FullMeterWorker(FullMeterWorker&&) noexcept;
  FullMeterWorker& operator=(FullMeterWorker&&) noexcept;
  ~FullMeterWorker();

  std::optional<FullFrame> try_take();
  std::uint64_t accepted() const;
  std::uint16_t local_port() const;

 private:
  explicit FullMeterWorker(std::unique_ptr<detail::WorkerCore> core);
  std::unique_ptr<detail::WorkerCore> core_;
};

}  // namespace korvala_core::soundcheck_meter
