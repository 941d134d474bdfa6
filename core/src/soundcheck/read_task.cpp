// The guided check's background mixer read and its one-result hand-over.
#include <korvala_core/soundcheck/read_task.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/soundcheck_map/read.hpp>

namespace korvala_core::soundcheck {
namespace detail {

// The one-result channel between a read thread and its Task.
struct TaskSlot {
  // Set by the Task and read by the thread while it works, so it is atomic and needs no lock.
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::optional<veltra_support::Result<ReadResult>> result;
  // Turns false when the Task goes away; a result that arrives later is then dropped. `mutex`
  // guards this flag, `sender_done` and `result`.
  bool receiver_open = true;
  bool sender_done = false;

  // Keeps the result only while somebody waits for it.
  void deliver(veltra_support::Result<ReadResult> value) {
    const std::lock_guard lock(mutex);
    if (receiver_open) result.emplace(std::move(value));
    sender_done = true;
  }
  // Marks the end of the thread even when nothing was delivered; after a delivery it changes
  // nothing.
  void close_sender() {
    const std::lock_guard lock(mutex);
    sender_done = true;
  }
};

}  // namespace detail

namespace {

using veltra_support::fail;

constexpr const char* kNoResult = "Uitlezen is gestopt. Probeer opnieuw";

// Reads the input map and, for a full read, makes the backup and then reads the map a second time.
// The backup takes time on a live mixer, and the two maps show whether the settings in question
// held still meanwhile.
veltra_support::Result<ReadResult> read(const ReadRequest& request, std::atomic<bool>& cancel) {
  auto client = osc::X32::create(request.mixer.ip, request.mixer.port, request.clock);
  if (!client.ok()) return fail(std::move(client).error().message);
  osc::X32& x32 = *client;
  const soundcheck_map::ReadScope scope{.measured_channels = request.channels,
                                        .stagebox_preamps = request.stagebox_preamps};
  VELTRA_ASSIGN(soundcheck_map::Snapshot first, soundcheck_map::read_inner(x32, scope));
  // A cancel that came in during the first map read is noticed here; during the backup, `cancel`
  // is passed on to the capture.
  if (cancel.load()) return fail("Lezen geannuleerd");
  if (request.backup == BackupChoice::kMapOnly) return ReadResult{ReadMap{std::move(first)}};
  VELTRA_ASSIGN(scenes::Backup backup, scenes::Backup::capture_progress(x32, "Soundcheck " + request.run_name,
                                                                         request.progress.get(), cancel));
  VELTRA_ASSIGN(const soundcheck_map::Snapshot second, soundcheck_map::read_inner(x32, scope));
  // Only the header and the requested channels have to be equal; a change on another channel does
  // not spoil the read.
  if (!same_selected(second, first, request.channels)) {
    return fail("Instellingen veranderden tijdens de veiligheidskopie; begin opnieuw");
  }
  return ReadResult{ReadFull{std::move(first), std::move(backup)}};
}

void run_read(const ReadRequest& request, const std::shared_ptr<detail::TaskSlot>& slot) {
  // A fault inside the read leaves the slot without a result; the owner sees the thread ended.
  struct Closer {
    // Stands outside the try block, so its destructor runs after a delivery as well as after a
    // caught exception. Without it a failed read would stay pending forever.
    detail::TaskSlot& slot;
    ~Closer() { slot.close_sender(); }
  } closer{*slot};
  try {
    // The client is closed (end of read()) before the result is handed over.
    auto result = read(request, slot->cancel);
    slot->deliver(std::move(result));
  } catch (...) {
  }
}

}  // namespace

Task::Task(std::shared_ptr<detail::TaskSlot> slot) : slot_(std::move(slot)) {}
// The moved-from task has an empty slot, so its destructor cancels nothing.
Task::Task(Task&& other) noexcept = default;

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // The old slot moves into a temporary whose destructor cancels the old read and closes its
    // receiver. Plain assignment would let that read run on uncancelled.
    Task discarded(std::move(*this));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// Asks the read to stop but does not wait for the thread, so dropping a Task does not block on the
// mixer. The thread's own reference keeps the slot alive until it ends.
Task::~Task() {
  if (!slot_) return;
  slot_->cancel.store(true);
  const std::lock_guard lock(slot_->mutex);
  slot_->receiver_open = false;
  slot_->result.reset();
}

TaskState Task::state() const {
  if (!slot_) return TaskState::kEnded;
  const std::lock_guard lock(slot_->mutex);
  // The result is tested first because a delivery also sets sender_done; the other way round a
  // finished read would look like one that ended without a result.
  if (slot_->result) return TaskState::kReady;
  return slot_->sender_done ? TaskState::kEnded : TaskState::kPending;
}

// Hands the result over once. After that the state is kEnded and a second call fails.
veltra_support::Result<ReadResult> Task::take() {
  if (!slot_) return fail(kNoResult);
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->result) return fail(kNoResult);
  auto result = std::move(*slot_->result);
  slot_->result.reset();
  return result;
}

bool Task::cancelled() const { return slot_ && slot_->cancel.load(); }

veltra_support::Result<Task> start_read(ReadRequest request) {
  auto slot = std::make_shared<detail::TaskSlot>();
  try {
    // The thread is detached and owns its request and a share of the slot, so it needs nothing
    // from the caller. std::thread throws system_error when no thread can be started.
    std::thread([request = std::move(request), slot]() { run_read(request, slot); }).detach();
  } catch (const std::system_error&) {
    return fail("Uitlezen kon niet starten. Probeer opnieuw");
  }
  return Task(std::move(slot));
}

std::vector<std::uint8_t> read_channels(const Record& run) {
  std::vector<std::uint8_t> channels;
  if (run.mode == "meters") {
    // A meters run has no steps, so it reads the fixed channels 17 to 32.
    for (unsigned channel = 17; channel <= 32; ++channel) channels.push_back(static_cast<std::uint8_t>(channel));
    return channels;
  }
  for (const Step& step : run.steps) channels.insert(channels.end(), step.channels.begin(), step.channels.end());
  return channels;
}

veltra_support::Status read_task(const std::optional<osc::Endpoint>& mixer, const std::optional<Record>& run,
                                 BackupChoice backup, const std::shared_ptr<std::atomic<unsigned>>& progress,
                                 std::optional<Task>& task, std::shared_ptr<veltra_support::Clock> clock) {
  if (!mixer) return fail("Verbind opnieuw met dezelfde mixer en hervat");
  if (!run) return fail("Geen actieve soundcheck");
  // Progress is cleared before the thread starts; clearing it later could wipe out what the new
  // read has already reported.
  if (progress) progress->store(0);
  VELTRA_ASSIGN(Task started, start_read(ReadRequest{.mixer = *mixer,
                                                    .channels = read_channels(*run),
                                                    .stagebox_preamps = run->stagebox_preamps,
                                                    .run_name = run->name,
                                                    .backup = backup,
                                                    .progress = progress,
                                                    .clock = std::move(clock)}));
  // The previous task is dropped only once the new one has started, and dropping it cancels its
  // read. If the start fails, the old task stays in place.
  task.reset();
  task.emplace(std::move(started));
  return {};
}

}  // namespace korvala_core::soundcheck
