// The meter workers' thread, their packet check and their bounded frame channel.
#include <korvala_core/soundcheck_meter/meter_worker.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <korvala_core/osc/message.hpp>

namespace korvala_core::soundcheck_meter {
namespace {

using veltra_support::fail;

// Bytes 0 to 23 of every meter packet: address, type tag, blob length 284 (big-endian) and the
// value count 70 (little-endian).
constexpr std::array<std::uint8_t, 24> kHeader = {'/', 'm', 'e', 't', 'e', 'r', 's', '/', '0', 0,   0, 0,
                                                  ',', 'b', 0,   0,   0,   0,   1,   28,  70,  0, 0, 0};
constexpr std::size_t kReceiveBytes = 2048;

// Puts the value together with shifts, so neither the host's byte order nor the alignment of the
// pointer matters. Bytes 0, 0, 128, 63 become 0x3F800000, which is 1.0.
float little_endian_float(const std::uint8_t* bytes) {
  const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                             std::uint32_t{bytes[3]} << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

// Accepts or refuses a packet as a whole: one value outside 0 to 8 discards the others too, so a
// frame is never partly filled. The size is compared first, which keeps the header comparison from
// reading past a short datagram.
std::optional<std::array<float, kPacketValues>> packet_values(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kPacketBytes || !std::equal(kHeader.begin(), kHeader.end(), datagram.begin())) {
    return std::nullopt;
  }
  std::array<float, kPacketValues> values{};
  for (std::size_t i = 0; i < kPacketValues; ++i) {
    const float v = little_endian_float(datagram.data() + kHeader.size() + 4 * i);
    // Written so that NaN fails too; negative zero passes.
    if (!(std::isfinite(v) && v >= 0.0f && v <= 8.0f)) return std::nullopt;
    values[i] = v;
  }
  return values;
}

// Converts an amplitude to decibels: 1.0 gives 0 dB, 0.5 about -6 dB and the largest accepted
// value, 8.0, about +18 dB. Zero, negative and NaN input return the floor before the logarithm is
// taken, and tiny positive values are raised to it.
double level_db(double linear) {
  if (!(linear > 0.0)) return soundcheck_stats::kFloorDb;
  return std::max(20.0 * std::log10(linear), soundcheck_stats::kFloorDb);
}

namespace detail {

// One worker's socket, thread and channel. The thread builds full frames; the guided check's
// handle takes its 16 channels out of them.
struct WorkerCore {
  WorkerCore(osc::UdpSocket socket_in, osc::Endpoint mixer_in, std::shared_ptr<veltra_support::Clock> clock_in)
      : socket(std::move(socket_in)), mixer(mixer_in), clock(std::move(clock_in)), ring(kChannelCapacity) {}

  // The thread works through a raw pointer to this object, so it must have ended before the
  // members go away. The wait lasts until the loop next tests stop, which the socket's read
  // timeout bounds. When the thread could not be created, there is nothing to join.
  ~WorkerCore() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }

  // An exception that left the thread's function would end the whole process through
  // std::terminate, so it ends just this worker instead.
  void run() {
    try {
      loop();
    } catch (...) {
      // The owner sees no more frames, as after a failed subscription send.
    }
  }

  // Sends the subscription, renews it every kRenewal and turns each valid packet from the mixer
  // into a frame. It ends when stop is set or a send fails. Because renew_at begins at the start
  // time, the first pass subscribes at once.
  void loop() {
    const osc::Bytes subscription = osc::encode("/meters", {osc::Arg::Text("/meters/0")});
    const auto started = clock->steady_now();
    auto renew_at = started;
    std::array<std::uint8_t, kReceiveBytes> buffer{};
    while (!stop.load()) {
      if (clock->steady_now() >= renew_at) {
        if (!socket.send_to(mixer, subscription).ok()) return;
        // Counted from the moment after the send and not from the previous due time, so a delayed
        // thread sends one renewal and does not catch up with a burst.
        renew_at = clock->steady_now() + kRenewal;
      }
      const auto received = socket.receive(buffer);
      // A timeout and a receive error both return to the top of the loop, where stop and the
      // renewal time are tested again. Without regular returns from receive, a silent mixer would
      // hold up both.
      if (!received.ok() || !received->has_value()) continue;
      const osc::Received& datagram = **received;
      if (!datagram.from.is(mixer)) continue;
      const auto values = packet_values(std::span<const std::uint8_t>(buffer.data(), datagram.size));
      if (!values) continue;
      FullFrame frame;
      for (std::size_t i = 0; i < frame.levels_db.size(); ++i) frame.levels_db[i] = level_db((*values)[i]);
      frame.received_at = clock->steady_now();
      frame.elapsed_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(frame.received_at - started).count());
      offer(frame);
    }
  }

  // Never waits: a full channel drops the new frame. The count moves under the channel's lock,
  // so a reader that sees it grow finds the frame in the channel once it takes the lock.
  void offer(const FullFrame& frame) {
    const std::lock_guard lock(mutex);
    // Counts before the test for a full ring, so accepted also includes valid packets whose frame
    // is dropped.
    accepted.fetch_add(1);
    if (count == ring.size()) return;
    // The free slot lies count places after the oldest frame, wrapping at the end: with 4 slots,
    // head 3 and count 2 it is slot (3 + 2) % 4 = 1. The test for a full ring above keeps this
    // from overwriting an unread frame.
    ring[(head + count) % ring.size()] = frame;
    ++count;
  }

  // Hands out the oldest frame first and frees its slot; nullopt means the channel is empty at
  // this moment, not that the worker has ended.
  std::optional<FullFrame> take() {
    const std::lock_guard lock(mutex);
    if (count == 0) return std::nullopt;
    FullFrame frame = ring[head];
    head = (head + 1) % ring.size();
    --count;
    return frame;
  }

  osc::UdpSocket socket;
  const osc::Endpoint mixer;
  const std::shared_ptr<veltra_support::Clock> clock;
  // Set by start_core before the thread exists and not changed afterwards, so it can be read
  // without the lock.
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> accepted{0};
  // Guards ring, head and count, which the worker thread and the reader both change. The two
  // atomics can be read without it.
  std::mutex mutex;
  std::vector<FullFrame> ring;  // allocated once, kChannelCapacity frames
  std::size_t head = 0;
  std::size_t count = 0;
  std::thread thread;
};

// Prepares everything the thread uses before starting it: a socket on a port chosen by the system,
// the read timeout and the port number. The core lives on the heap because the thread keeps its
// address, which must stay the same while the owning worker object is moved.
veltra_support::Result<std::unique_ptr<WorkerCore>> start_core(osc::Endpoint mixer,
                                                              std::shared_ptr<veltra_support::Clock> clock) {
  auto socket = osc::UdpSocket::bind(osc::Ipv4{0}, 0);
  if (!socket.ok()) return fail(std::move(socket).error().message);
  if (auto timeout = socket->set_read_timeout(kReceiveWait); !timeout.ok()) {
    return fail(std::move(timeout).error().message);
  }
  // Must be read here, since the next statement moves the socket away.
  const std::uint16_t port = socket->local_port();
  auto core = std::make_unique<WorkerCore>(std::move(socket).value(), mixer, std::move(clock));
  core->port = port;
  try {
    core->thread = std::thread([raw = core.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(std::string(error.what()));
  }
  return core;
}

}  // namespace detail

MeterWorker::MeterWorker(std::unique_ptr<detail::WorkerCore> core) : core_(std::move(core)) {}
MeterWorker::MeterWorker(MeterWorker&&) noexcept = default;
// Assigning over a running worker releases its old core, and that waits for the old thread to
// finish.
MeterWorker& MeterWorker::operator=(MeterWorker&&) noexcept = default;
MeterWorker::~MeterWorker() = default;

veltra_support::Result<MeterWorker> MeterWorker::start(osc::Endpoint mixer,
                                                       std::shared_ptr<veltra_support::Clock> clock) {
  VELTRA_ASSIGN(auto core, detail::start_core(mixer, std::move(clock)));
  return MeterWorker(std::move(core));
}

// Takes a full frame out of the channel and keeps the levels from index 16 on, so slot 0 holds
// channel 17, matching the channel - 17 index in analyse. Returns nullopt when no frame is waiting
// or this worker has been moved from.
std::optional<soundcheck_stats::Frame> MeterWorker::try_take() {
  if (!core_) return std::nullopt;
  const auto full = core_->take();
  if (!full) return std::nullopt;
  soundcheck_stats::Frame frame;
  std::copy_n(full->levels_db.begin() + 16, frame.levels_db.size(), frame.levels_db.begin());
  frame.elapsed_ms = full->elapsed_ms;
  frame.received_at = full->received_at;
  return frame;
}

std::uint64_t MeterWorker::accepted() const { return core_ ? core_->accepted.load() : 0; }
std::uint16_t MeterWorker::local_port() const { return core_ ? core_->port : 0; }

FullMeterWorker::FullMeterWorker(std::unique_ptr<detail::WorkerCore> core) : core_(std::move(core)) {}
FullMeterWorker::FullMeterWorker(FullMeterWorker&&) noexcept = default;
FullMeterWorker& FullMeterWorker::operator=(FullMeterWorker&&) noexcept = default;
FullMeterWorker::~FullMeterWorker() = default;

veltra_support::Result<FullMeterWorker> FullMeterWorker::start(osc::Endpoint mixer,
                                                               std::shared_ptr<veltra_support::Clock> clock) {
  VELTRA_ASSIGN(auto core, detail::start_core(mixer, std::move(clock)));
  return FullMeterWorker(std::move(core));
}

// Gives the frame uncut, with the same empty result for an empty channel or a worker that has been
// moved from.
std::optional<FullFrame> FullMeterWorker::try_take() { return core_ ? core_->take() : std::nullopt; }
std::uint64_t FullMeterWorker::accepted() const { return core_ ? core_->accepted.load() : 0; }
std::uint16_t FullMeterWorker::local_port() const { return core_ ? core_->port : 0; }

}  // namespace korvala_core::soundcheck_meter
