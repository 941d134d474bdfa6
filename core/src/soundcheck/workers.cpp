// The running app's read and meter workers for the guided run: the background mixer read and
// the meter worker behind the runtime's two handles.
#include <korvala_core/soundcheck/workers.hpp>

#include <korvala_core/soundcheck/read_task.hpp>
#include <korvala_core/soundcheck_meter/meter_worker.hpp>

namespace korvala_core::soundcheck {
namespace {

// Puts a background read task and a meter worker behind the two handle interfaces, so the caller
// polls both through take(). mixer_workers returns two start functions that share one clock; each
// one yields either the start error or an owned handle. The read handle translates the task's
// state and result into one TakenRead, while the meter handle drains waiting frames in batches.
class MixerRead final : public ReadHandle {
 public:
  explicit MixerRead(Task task) : task_(std::move(task)) {}
  TakenRead take() override {
    TakenRead taken;
    switch (task_.state()) {
      case TaskState::kPending:
        // While the read is pending, the TakenRead goes back with its default kind and no payload.
        return taken;
      case TaskState::kEnded:
        taken.kind = TakenRead::Kind::kEnded;
        return taken;
      case TaskState::kReady:
        break;
    }
    // Reached only in the ready state, so polling a pending or ended task doesn't ask it for a
    // result.
    auto result = task_.take();
    if (!result.ok()) {
      taken.kind = TakenRead::Kind::kError;
      taken.error = result.error();
    } else if (auto* map = std::get_if<ReadMap>(&*result)) {
      taken.kind = TakenRead::Kind::kMap;
      taken.map = std::move(map->snapshot);
    } else {
      // With ReadMap ruled out this must be ReadFull; a further variant alternative would make
      // std::get throw here.
      auto& full = std::get<ReadFull>(*result);
      taken.kind = TakenRead::Kind::kFull;
      taken.map = std::move(full.snapshot);
      taken.backup = std::move(full.backup);
    }
    return taken;
  }

 private:
  Task task_;
};

class MixerMeter final : public MeterHandle {
 public:
  explicit MixerMeter(soundcheck_meter::MeterWorker worker) : worker_(std::move(worker)) {}
  std::size_t take(std::vector<soundcheck_stats::Frame>& out, std::size_t max) override {
    std::size_t n = 0;
    // Stops at max or at the first empty take. With three frames waiting and max 2, it appends
    // two, returns 2 and leaves the third for a later call.
    for (; n < max; ++n) {
      auto frame = worker_.try_take();
      if (!frame) break;
      out.push_back(*frame);
    }
    return n;
  }

 private:
  soundcheck_meter::MeterWorker worker_;
};

}  // namespace

Workers mixer_workers(std::shared_ptr<veltra_support::Clock> clock) {
  Workers workers;
  // The clock is captured by value, so the shared pointer keeps it alive after mixer_workers has
  // returned.
  workers.read = [clock](ReadJob job) -> veltra_support::Result<std::unique_ptr<ReadHandle>> {
    ReadRequest request{job.mixer,
                        std::move(job.channels),
                        job.stagebox_preamps,
                        std::move(job.name),
                        job.with_backup ? BackupChoice::kWithBackup : BackupChoice::kMapOnly,
                        job.progress,
                        clock};
    VELTRA_ASSIGN(Task task, start_read(std::move(request)));
    return std::unique_ptr<ReadHandle>(std::make_unique<MixerRead>(std::move(task)));
  };
  workers.meter = [clock](osc::Endpoint mixer) -> veltra_support::Result<std::unique_ptr<MeterHandle>> {
    VELTRA_ASSIGN(auto worker, soundcheck_meter::MeterWorker::start(mixer, clock));
    return std::unique_ptr<MeterHandle>(std::make_unique<MixerMeter>(std::move(worker)));
  };
  return workers;
}

}  // namespace korvala_core::soundcheck
