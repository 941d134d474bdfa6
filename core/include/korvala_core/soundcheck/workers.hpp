// What a guided run asks of its two kinds of background worker: one mixer read (the input map,
// optionally with a safety scene backup, delivering exactly one result) and one meter stream.
// The runtime holds them only through these handles, so the run can be driven by the real
// workers or by test doubles; dropping a handle stops its worker and discards a late result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/scenes/backup.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// The read progress the status shows (whole percent of the scene backup).
using Progress = std::shared_ptr<std::atomic<unsigned>>;

// Everything a read thread owns.
struct ReadJob {
  osc::Endpoint mixer;
  std::vector<std::uint8_t> channels;  // the measured channels, in step order
  bool stagebox_preamps = false;
  std::string name;                    // the run's name (the backup is "Soundcheck " + name)
  bool with_backup = false;
  Progress progress;
};

// One look at a read without waiting.
struct TakenRead {
  enum class Kind { kNothing, kEnded, kError, kMap, kFull };
  Kind kind = Kind::kNothing;
  std::string error;                           // kError
  std::optional<soundcheck_map::Snapshot> map;  // kMap, kFull
  std::optional<scenes::Backup> backup;         // kFull
};

class ReadHandle {
 public:
  virtual ~ReadHandle() = default;  // cancels the read
  virtual TakenRead take() = 0;
};

class MeterHandle {
 public:
  virtual ~MeterHandle() = default;  // stops the worker and waits for its thread
  // Appends up to `max` waiting frames to `out`, without waiting; answers how many.
  virtual std::size_t take(std::vector<soundcheck_stats::Frame>& out, std::size_t max) = 0;
};

struct Workers {
  std::function<veltra_support::Result<std::unique_ptr<ReadHandle>>(ReadJob)> read;
  std::function<veltra_support::Result<std::unique_ptr<MeterHandle>>(osc::Endpoint)> meter;
};

// The workers of the running app: the background mixer read and the meter worker.
Workers mixer_workers(std::shared_ptr<veltra_support::Clock> clock);

}  // namespace korvala_core::soundcheck
