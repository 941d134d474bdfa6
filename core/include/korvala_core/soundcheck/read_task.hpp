// The guided check's background mixer read: one detached thread with its own mixer client reads
// the input map and, with a safety backup, captures the whole scene between two reads that must
// agree on the checked channels. It delivers exactly one result; dropping the Task cancels it and
// discards whatever comes later. Start and poll under the core lock; they never block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/scenes/backup.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_map/snapshot.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// The input map alone.
struct ReadMap {
  soundcheck_map::Snapshot snapshot;
};
// The safety scene backup with the input map read just before it.
struct ReadFull {
  soundcheck_map::Snapshot snapshot;
  scenes::Backup backup;
};
using ReadResult = std::variant<ReadMap, ReadFull>;

enum class BackupChoice { kMapOnly, kWithBackup };

// What the owner sees when it looks at a read without waiting.
enum class TaskState {
  kPending,  // no result yet
  kEnded,    // the thread ended without a result (or the result was taken already)
  kReady,    // the one result is waiting; take() gives it
};

namespace detail {
struct TaskSlot;
}

// The handle of one read. Moving it keeps the read; destroying it raises `cancel` and releases
// the receiving end, so a later result (and any backup in it) goes nowhere.
class Task {
 public:
  explicit Task(std::shared_ptr<detail::TaskSlot> slot);
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  TaskState state() const;
  // The one result (a read result or its Dutch error text) once state() is kReady; after that
  // the task is kEnded. Called in another state it answers "Uitlezen is gestopt. Probeer opnieuw".
  veltra_support::Result<ReadResult> take();
  // The cancel flag the thread looks at (raised by the destructor).
  bool cancelled() const;

 private:
  std::shared_ptr<detail::TaskSlot> slot_;
};

// Everything one read thread needs; it owns copies of them.
struct ReadRequest {
  osc::Endpoint mixer;
  std::vector<std::uint8_t> channels;  // the channels to check, in order
  bool stagebox_preamps = false;
  std::string run_name;  // the backup is named "Soundcheck " + run_name
  BackupChoice backup = BackupChoice::kMapOnly;
  std::shared_ptr<std::atomic<unsigned>> progress;  // percent of the scene read; may be null
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();
};

// Starts the thread; fails only when no thread can be started.
veltra_support::Result<Task> start_read(ReadRequest request);

// The channels a run's reads check: 17 to 32 for a "meters" run, else the channels of all its
// steps, step after step.
std::vector<std::uint8_t> read_channels(const Record& run);

// The runtime's read_task: "Verbind opnieuw met dezelfde mixer en hervat" without a mixer,
// "Geen actieve soundcheck" without a run (then `task` and `progress` stay as they were);
// otherwise progress becomes 0 and a new read replaces (and cancels) the one in `task`.
veltra_support::Status read_task(const std::optional<osc::Endpoint>& mixer, const std::optional<Record>& run,
                                 BackupChoice backup, const std::shared_ptr<std::atomic<unsigned>>& progress,
                                 std::optional<Task>& task,
                                 std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());

// True when a and b have byte-equal model, firmware and routing and, for every listed channel,
// both lack it or both hold equal entries (trim and gain compared exactly; NaN never equal).
bool same_selected(const soundcheck_map::Snapshot& a, const soundcheck_map::Snapshot& b,
                   std::span<const std::uint8_t> channels);

}  // namespace korvala_core::soundcheck
