// Building the Controller: the built-in band configuration and data, the neighbouring runtimes
// opened beside the data file, then the data file and the band link runtime.
#include <korvala_core/controller.hpp>

#include <veltra_support/random.hpp>

#include <korvala_core/osc/x32.hpp>
#if __has_include(<korvala_core/presentation/labels_read.hpp>)
#include <korvala_core/presentation/labels_read.hpp>
#endif

namespace korvala_core {
namespace {

constexpr const char* kBuiltInSong = "Soundcheck";

// Two random version-4 UUIDs as 32 lower-case hexadecimal digits each.
std::string make_context_key() {
  std::string key;
  for (int i = 0; i < 2; ++i) {
    for (const char c : veltra_support::uuid_v4()) {
      if (c != '-') key += c;
    }
  }
  return key;
}

}  // namespace

Controller::Controller(std::shared_ptr<veltra_support::Clock> clock_in, const std::filesystem::path& path_in,
                       peer::Runtime idle_peer, scenes::Catalog catalog, iem::Manager manager, recorder::Link link,
                       soundcheck::Runtime runtime)
    : path(path_in),
      peer(std::move(idle_peer)),
      scenes(std::move(catalog)),
      iem(std::move(manager)),
      recorder(std::move(link)),
      ruvo_actions(clock_in),
      soundcheck(std::move(runtime)),
      usb_link(clock_in),
      clock(std::move(clock_in)) {}

Controller::Controller(Controller&&) noexcept = default;
Controller::~Controller() = default;

veltra_support::Result<Controller> Controller::create(const std::filesystem::path& path,
                                                      std::shared_ptr<veltra_support::Clock> clock) {
  // 1-2: the built-in configuration and its default mixes.
  VELTRA_ASSIGN(auto config_node, veltra_support::record::parse(band_config_text()));
  nlohmann::json config;
  VELTRA_TRY(veltra_support::record::read_into(config_node, config));
  const auto* mixes_node = config_node.find("mixes");
  if (mixes_node == nullptr) return veltra_support::record::missing_field("mixes", config_node.position);
  VELTRA_ASSIGN(auto mixes, veltra_support::record::read<Mixes>(mixes_node->value));

  // 3: the built-in data.
  Data data;
  data.song = kBuiltInSong;
  data.songs = {kBuiltInSong};
  data.mixes = std::move(mixes);
  data.scene_name = config.value("name", std::string());
  data.device_id = new_device_id();

  // 4-8: the data folder and what lives in it.
  const auto folder = path.parent_path();
  if (folder.empty()) return veltra_support::fail("Appopslag ontbreekt");
  auto catalog = scenes::Catalog::open(folder / "scene-backups");
  auto scenes = catalog ? std::move(catalog).value()
                        : scenes::Catalog::blocked(folder / "scene-backups", catalog.error());
  scenes::recover_journal(scenes, scenes::now(*clock));
  auto manager = iem::Manager::open(folder / "iem-recovery.json");
  auto link = recorder::Link::create(folder / "recorder-link.json", clock);
  auto runtime = soundcheck::Runtime::open(folder / "soundcheck", clock);

  Controller controller(clock, path, peer::Runtime(*clock), std::move(scenes), std::move(manager), std::move(link),
                        std::move(runtime));
  controller.band_config = std::move(config);
  controller.data = std::move(data);

  // 9-10: identifiers and times.
  controller.connection_id = veltra_support::uuid_v4();
  controller.context_key = make_context_key();
  const auto ten_seconds_ago = clock->steady_now() - std::chrono::seconds(10);
  controller.last_scene_check = ten_seconds_ago;
  controller.labels_read_at = ten_seconds_ago;

  // 11: the data file; never fails.
  controller.load_data_file();

  // 12: the band link for the stored configuration; a taken port shows in its status.
  auto configured = peer::Runtime::configured(controller.data.peer, *clock);
  if (configured) {
    controller.peer = std::move(configured).value();
  } else {
    controller.peer.last_error = configured.error();
  }
  return controller;
}

veltra_support::Result<ControllerHandle> Controller::create_shared(const std::filesystem::path& path,
                                                                   std::shared_ptr<veltra_support::Clock> clock) {
  VELTRA_ASSIGN(auto controller, create(path, std::move(clock)));
  return std::make_shared<veltra_support::Guarded<Controller>>(std::move(controller));
}

}  // namespace korvala_core
