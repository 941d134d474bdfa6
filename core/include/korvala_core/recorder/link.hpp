// The recording link to the recorder script in REAPER on the recording Mac: the settings file
// "recorder-link.json" beside the data file, the view shared with the worker thread
// "korvala-recorder" and with the Mac search thread, and the four "recorder/" API paths. The
// Link itself is used only under the Controller lock; the view's mutex is taken after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <korvala_core/reaper_meters/freshness.hpp>
#include <korvala_core/recorder/config.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::recorder {

struct View {
  std::string error;
  std::string link_error;
  std::string context;
  std::string discovery_error;
  std::string mac_name;
  std::optional<std::string> found_host;
  std::optional<veltra_support::Clock::SteadyPoint> status_at;
  nlohmann::json status;
  bool connected = false;
  bool busy = false;
  bool uncertain = false;
  bool finding = false;
};

struct SharedView {
  std::mutex mutex;
  View view;
};

// The worker's command channel: unbounded; sending fails once the worker has ended.
struct Channel {
  std::mutex mutex;
  std::deque<nlohmann::json> commands;
  bool receiver_gone = false;
};

// The web interface the worker talks to: "http://{host}:{port}/_/{command}", one GET each.
inline constexpr std::uint16_t kWebPort = 8080;

class Link {
 public:
  // Loads the settings (damaged ones leave the file as it is and block the link).
  static Link create(const std::filesystem::path& settings,
                     std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());
  Link(Link&& other) noexcept = default;
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // "recorder/state", "recorder/find", "recorder/host" and "recorder/control".
  veltra_support::Result<nlohmann::json> api(std::string_view path, const nlohmann::json& body,
                                             const std::string& song, std::uint64_t index);
  // The state JSON; adopts a found Mac and starts the worker when none runs. Never fails.
  nlohmann::json state();
  // Stops the worker and puts a fresh view in place.
  void pause();
  nlohmann::json confirmation(const nlohmann::json& identity);
  nlohmann::json command_identity() const;
  nlohmann::json diagnostic_status() const;
  // Starts a search for the recording Mac unless one runs.
  void find_mac(bool ensure);

  const std::filesystem::path& settings() const { return path_; }
  const Config& config() const { return config_; }
  bool blocked() const { return blocked_; }
  // The REAPER web port; tests point the worker elsewhere.
  void set_port(std::uint16_t port) { port_ = port; }

 private:
  Link() = default;
  void adopt_found_mac();
  void start_worker();

  std::shared_ptr<Channel> sender_;
  std::filesystem::path path_;
  Config config_;
  reaper_meters::Freshness meters_;
  std::shared_ptr<SharedView> view_ = std::make_shared<SharedView>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = kWebPort;
  bool blocked_ = false;
  bool searched_ = false;
  std::shared_ptr<veltra_support::Clock> clock_;
};

// ---- The remote protocol (remote.cpp, worker.cpp) ------------------------------------------

// Compact JSON with sorted keys, every byte outside A-Z a-z 0-9 - . _ ~ as "%XX".
std::string encode(const nlohmann::json& value);

// One blocking GET of "http://{base}/_/{command}" (0.5 s to connect, 0.8 s in all, no proxy,
// no redirect followed): the body text or the Dutch failure.
veltra_support::Result<std::string> get(const std::string& base, const std::string& command);

// The body of the thread "korvala-recorder"; runs until `stop` is set.
void worker(Config config, std::uint16_t port, std::shared_ptr<SharedView> view, std::shared_ptr<Channel> commands,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<veltra_support::Clock> clock);

}  // namespace korvala_core::recorder
