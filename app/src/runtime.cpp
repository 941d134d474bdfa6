#include <korvala_app_lib/runtime.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <korvala_app_lib/app.hpp>
#include <korvala_app_lib/support.hpp>

namespace korvala_app_lib {

namespace activity = veltra_browser_bridge::activity;

namespace browser_bridge {

veltra_support::Result<nlohmann::json> Runtime::api(const std::string&, const nlohmann::json&) const {
  return veltra_support::fail(start_error);
}

std::shared_ptr<Runtime> create(const std::filesystem::path&) {
  return std::make_shared<Runtime>(Runtime{"De webbrug is in deze versie nog niet beschikbaar"});
}

}  // namespace browser_bridge

namespace {

struct Slot {
  std::mutex init;          // held for the whole of one build
  bool init_poisoned = false;
  std::mutex value_mutex;
  std::shared_ptr<AppRuntime> value;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

[[noreturn]] void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace

activity::Activity::Callback sleep_wake_callback(std::shared_ptr<browser_bridge::Runtime> bridge,
                                                std::weak_ptr<CoreLink> core) {
  return [bridge = std::move(bridge), core = std::move(core)](bool asleep) {
    (void)bridge;  // no bridge service to suspend in this build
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

veltra_support::Result<nlohmann::json> query_handler(const veltra_network::companion::Query& query) {
  using Kind = veltra_network::companion::Query::Kind;
  if (query.kind == Kind::kDiagnostics) return support::snapshot();
  return veltra_support::fail("Onbekende Korvala-lezing");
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

veltra_support::Result<std::shared_ptr<AppRuntime>> runtime(const std::filesystem::path& data_folder,
                                                           const RuntimeOptions& options) {
  auto& s = slot();
  std::unique_lock init(s.init);
  if (s.init_poisoned) return veltra_support::fail("Appstart bezet");
  if (auto existing = current_runtime()) return existing;
  struct PoisonOnThrow {
    Slot& s;
    bool done = false;
    ~PoisonOnThrow() {
      if (!done) s.init_poisoned = true;
    }
  } poison{s};

  auto built = options.make_core ? options.make_core(data_folder) : build_core(data_folder.string());
  if (!built) {
    poison.done = true;
    return veltra_support::fail(built.error());
  }
  auto record = std::make_shared<AppRuntime>();
  record->controller = built->handle;
  record->core = built->link;
  record->data_folder = data_folder;
  record->launcher = std::make_shared<veltra_network::companion::Launcher>();
  record->bridge = browser_bridge::create(data_folder);
  record->activity = activity::Activity::create(sleep_wake_callback(record->bridge, record->core), options.clock);
  if (options.start_monitor) activity::Activity::monitor(record->activity);
  start_tick(record->core, options.tick_clock);
  auto listener = veltra_network::companion::Server::start_with_query(
      data_folder, veltra_network::companion::App::kKorvala, wake_handler(record->activity),
      [] { return show_existing(); }, &query_handler);
  if (!listener) {
    poison.done = true;
    return veltra_support::fail(listener.error());
  }
  record->companion = std::make_shared<veltra_network::companion::Server>(std::move(*listener));

  {
    std::lock_guard value(s.value_mutex);
    s.value = record;
  }
  poison.done = true;
  return record;
}

std::shared_ptr<AppRuntime> current_runtime() {
  auto& s = slot();
  std::lock_guard value(s.value_mutex);
  return s.value;
}

}  // namespace korvala_app_lib
