#include <korvala_app_lib/runtime.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <korvala_app_lib/app.hpp>
#include <korvala_app_lib/onboarding.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_app_lib/support.hpp>
#include <korvala_core/controller.hpp>

namespace korvala_app_lib {

namespace activity = veltra_browser_bridge::activity;

namespace {

[[noreturn]] void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace

activity::Activity::Callback sleep_wake_callback(std::shared_ptr<browser_bridge::Runtime> bridge,
                                                std::weak_ptr<CoreLink> core) {
  return [bridge = std::move(bridge), core = std::move(core)](bool asleep) {
    if (bridge && bridge->service) bridge->service->suspend(asleep);
    if (auto link = core.lock()) (void)link->suspend(asleep);
  };
}

veltra_network::companion::Handler wake_handler(std::shared_ptr<activity::Activity> tracker) {
  return [tracker = std::move(tracker)]() -> veltra_support::Status {
    (void)tracker->touch();
    if (tracker->sleeping()) return veltra_support::fail("App sluit af; open de app opnieuw");
    return {};
  };
}

veltra_network::companion::QueryHandler query_handler(std::weak_ptr<ControllerHandle::element_type> controller) {
  return [controller = std::move(controller)](const veltra_network::companion::Query& query)
             -> veltra_support::Result<nlohmann::json> {
    using Kind = veltra_network::companion::Query::Kind;
    if (query.kind == Kind::kDiagnostics) return support::snapshot(controller.lock());
    return veltra_support::fail("Onbekende Korvala-lezing");
  };
}

bool tick_round(CoreLink& core, veltra_support::Clock& clock) {
  clock.sleep_for(kTickPeriod);
  return core.peer_tick() != Access::kGone;
}

void start_tick(std::weak_ptr<CoreLink> core, std::shared_ptr<veltra_support::Clock> clock) {
  try {
    std::thread([core = std::move(core), clock = std::move(clock)] {
      for (;;) {
        clock->sleep_for(kTickPeriod);
        auto link = core.lock();
        if (!link || link->peer_tick() == Access::kGone) return;
      }
    }).detach();
  } catch (const std::exception&) {
    spawn_failed();
  }
}

veltra_support::Result<std::shared_ptr<AppRuntime>> build_runtime(const std::filesystem::path& data_folder,
                                                                 const RuntimeOptions& options) {
  VELTRA_ASSIGN(auto built, options.make_core ? options.make_core(data_folder) : build_core(data_folder.string()));
  auto record = std::make_shared<AppRuntime>();
  record->controller = built.handle;
  record->core = built.link;
  record->data_folder = data_folder;
  record->launcher = std::make_shared<veltra_network::companion::Launcher>(nullptr, options.launch);
  record->bridge = browser_bridge::create(data_folder, record->controller);
  record->activity = activity::Activity::create(sleep_wake_callback(record->bridge, record->core), options.clock);
  if (record->bridge->service) record->bridge->service->set_activity(record->activity);
  VELTRA_ASSIGN(auto listener, veltra_network::companion::Server::start_with_query(
                                   data_folder, veltra_network::companion::App::kKorvala,
                                   wake_handler(record->activity), [] { return show_existing(); },
                                   query_handler(record->controller)));
  record->companion = std::make_shared<veltra_network::companion::Server>(std::move(listener));
  if (options.start_monitor) activity::Activity::monitor(record->activity);
  start_tick(record->core, options.tick_clock);
  VELTRA_ASSIGN(record->ruvo_link, ruvo_link::create(data_folder, record->core, record->activity,
                                                     {options.clock, options.tick_clock, record->launcher}));
  VELTRA_ASSIGN(record->onboarding,
                onboarding::create(data_folder, record->controller, record->bridge, record->activity));
  return record;
}

veltra_support::Result<std::shared_ptr<AppRuntime>> RuntimeSlot::get(const std::filesystem::path& data_folder,
                                                                     const RuntimeOptions& options) {
  std::unique_lock init(init_);
  if (init_poisoned_) return veltra_support::fail("Appstart bezet");
  if (auto existing = current()) return existing;
  struct PoisonOnThrow {
    bool& poisoned;
    bool done = false;
    ~PoisonOnThrow() {
      if (!done) poisoned = true;
    }
  } poison{init_poisoned_};
  auto record = build_runtime(data_folder, options);
  poison.done = true;
  if (!record) return record;
  std::lock_guard value(value_mutex_);
  value_ = *record;
  return record;
}

std::shared_ptr<AppRuntime> RuntimeSlot::current() const {
  std::lock_guard value(value_mutex_);
  return value_;
}

veltra_support::Result<std::shared_ptr<AppRuntime>> runtime(const std::filesystem::path& data_folder,
                                                           const RuntimeOptions& options) {
  static RuntimeSlot slot;
  return slot.get(data_folder, options);
}

}  // namespace korvala_app_lib
