// The advice round's mixer read: the input snapshot (queries only) and the detached worker that
// takes it, with the safety scene backup on a round's first read, and hands over one message.
#include <korvala_core/soundcheck_v2/runtime.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/soundcheck_map/read.hpp>

namespace korvala_core::soundcheck_v2 {
namespace detail {

// The one-message channel between a read worker and its Task.
struct ReadSlot {
  // Raised by the Task's destructor and read by the worker without the mutex; the other fields are
  // guarded by it.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<veltra_support::Result<ReadResult>> message;
  bool receiver_open = true;
  bool sender_done = false;

  // A result that arrives after the Task is gone is discarded, but the sender is marked done
  // either way.
  void send(veltra_support::Result<ReadResult> value) {
    const std::lock_guard lock(mutex);
    if (receiver_open) message.emplace(std::move(value));
    sender_done = true;
  }
  // Ends the channel without a message, which Task::state() reports as kEnded.
  void close() {
    const std::lock_guard lock(mutex);
    sender_done = true;
  }
};

}  // namespace detail

namespace {

using veltra_support::fail;

// Carries only the message text of an osc error over into the support library's result type.
template <class T>
veltra_support::Result<T> plain(osc::Result<T> result) {
  if (!result.ok()) return fail(std::move(result).error().message);
  return std::move(result).value();
}

struct ReadJob {
  osc::Endpoint mixer;
  std::vector<Step> steps;
  bool virtual_trim = false;
  bool stagebox = false;
  bool backup = false;
  std::shared_ptr<veltra_support::Clock> clock;
};

// Takes one snapshot, or two with the backup in between when a backup is asked for. Any failing
// step ends the read with its error, so a partial result is never handed over.
veltra_support::Result<ReadResult> read(const ReadJob& job, const std::atomic<bool>& stop) {
  auto client = osc::X32::create(job.mixer.ip, job.mixer.port, job.clock);
  if (!client.ok()) return fail(std::move(client).error().message);
  osc::X32& x32 = *client;
  VELTRA_ASSIGN(Snapshot first, snapshot(x32, job.steps, job.virtual_trim, job.stagebox));
  // The snapshot call is not given the stop flag, so a dropped Task is noticed here, after the
  // first round of queries and before the longer backup.
  if (stop.load()) return fail("Lezen geannuleerd");
  if (!job.backup) return ReadResult{std::move(first), std::nullopt};
  VELTRA_ASSIGN(scenes::Backup backup, scenes::Backup::capture_progress(x32, kBackupName, nullptr, stop));
  VELTRA_ASSIGN(const Snapshot second, snapshot(x32, job.steps, job.virtual_trim, job.stagebox));
  // Equal snapshots before and after the capture show that the selected settings did not differ
  // around the backup; otherwise backup and snapshot could describe different states.
  if (!selected_equal(second, first, job.steps)) return fail("Instellingen veranderden tijdens de veiligheidskopie");
  return ReadResult{std::move(first), std::move(backup)};
}

}  // namespace

veltra_support::Result<Snapshot> snapshot(osc::X32& mixer, const std::vector<Step>& steps, bool virtual_trim,
                                          bool stagebox) {
  const soundcheck_map::ReadScope scope{.measured_channels = selected_inputs(steps),
                                        .stagebox_preamps = stagebox,
                                        .all_channels = true,
                                        .virtual_trim = virtual_trim};
  Snapshot out;
  VELTRA_ASSIGN(out.main, soundcheck_map::read_inner(mixer, scope));
  // The first entry is read without a size check, so this list must hold at least the routing
  // switch.
  const std::vector<Exchange> exchanges = exchanges_after_map(steps);
  // The routing switch comes first; each aux input then takes three exchanges in a row.
  VELTRA_ASSIGN(const double routing_switch, plain(mixer.scalar(exchanges.front().address)));
  out.play = play_from(routing_switch);
  if (virtual_trim) VELTRA_TRY(virtual_trim_sources(out.main));
  // Steps through groups of three after the switch. With 7 exchanges, i is 1 and then 4, reading
  // entries 1 to 3 and 4 to 6; with only the switch the loop does not run. The i + 2 bound keeps
  // an incomplete last group from being read past the end.
  for (std::size_t i = 1; i + 2 < exchanges.size(); i += 3) {
    VELTRA_ASSIGN(const double trim, plain(mixer.scalar(exchanges[i].address)));
    VELTRA_ASSIGN(const std::string preamp, plain(mixer.read_scene_node(exchanges[i + 1].address)));
    VELTRA_ASSIGN(std::string config_line, plain(mixer.read_scene_node(exchanges[i + 2].address)));
    // The channel number comes from the first exchange of the group, so the order trim, preamp,
    // config must match the order in which exchanges_after_map lists them.
    out.aux.insert_or_assign(exchanges[i].aux_channel, aux_from_replies(trim, preamp, std::move(config_line)));
  }
  return out;
}

Task::Task(std::shared_ptr<detail::ReadSlot> slot) : slot_(std::move(slot)) {}
Task::Task(Task&&) noexcept = default;

// The old slot moves into a local Task whose destructor stops that worker at the end of the block.
// Replacing slot_ alone would leave the old worker running with no stop signal.
Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Task dropped(std::move(*this));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// Does not wait for the worker: it raises the flag and closes the receiving side. The detached
// thread holds its own shared_ptr to the slot, so the slot outlives this Task if needed. A
// moved-from Task has no slot and does nothing.
Task::~Task() {
  if (!slot_) return;
  slot_->stop.store(true);
  const std::lock_guard lock(slot_->mutex);
  slot_->receiver_open = false;
  slot_->message.reset();
}

Task::State Task::state() const {
  if (!slot_) return State::kEnded;
  const std::lock_guard lock(slot_->mutex);
  // The message is looked at first because send() also sets sender_done; the reverse order would
  // report a waiting result as kEnded.
  if (slot_->message) return State::kReady;
  return slot_->sender_done ? State::kEnded : State::kPending;
}

// Works once per message: afterwards the slot is empty with its sender done, so state() gives
// kEnded and a second call fails.
veltra_support::Result<ReadResult> Task::take() {
  if (!slot_) return fail("V2-leesworker gestopt");
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->message) return fail("V2-leesworker gestopt");
  auto message = std::move(*slot_->message);
  slot_->message.reset();
  return message;
}

Task start_read(osc::Endpoint mixer, std::vector<Step> steps, bool virtual_trim, bool stagebox, bool backup,
                std::shared_ptr<veltra_support::Clock> clock) {
  auto slot = std::make_shared<detail::ReadSlot>();
  ReadJob job{mixer, std::move(steps), virtual_trim, stagebox, backup, std::move(clock)};
  try {
    // The thread gets its own copy of the job and a share of the slot, so nothing it uses depends
    // on the caller's stack after the detach.
    std::thread([job = std::move(job), slot]() {
      // A fault inside the read leaves no message; the owner sees the worker ended.
      try {
        slot->send(read(job, slot->stop));
      } catch (...) {
        slot->close();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the task reads as a worker that ended without an answer.
    slot->close();
  }
  return Task(std::move(slot));
}

}  // namespace korvala_core::soundcheck_v2
