// The companion link between the maker's desktop apps on one computer: each running app listens
// on 127.0.0.1 and publishes its port and a fresh key in "companion.json" (mode 0600); others wake
// it, open it or ask it a query over the app-to-app wire. On top of it: the single-instance guard
// (`desktop_entry`), making sure a sibling runs (`ensure`) and bringing it to the front (`open`).
// Client operations block their caller (run them on worker threads, never on the GTK main
// thread); a Server's handlers run on its connection threads, several at once.
//
// How the app uses it:
//   main:    auto entry = desktop_entry(App::kKorvala);
//            !entry                -> print entry.error() alone on one line to stderr, end the start
//            !entry->has_value()   -> another instance answered: end with exit status 0, no window
//            otherwise             -> keep **entry (the lock) open for the life of the process
//   runtime: Server::start_with_query(*app_dir(App::kKorvala), App::kKorvala, wake, open, query)
//            and keep the Server for the life of the process; `query` answers "diagnostics".
//   setup:   background() decides whether window "main" is shown.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/result.hpp>

#include <veltra_network/loopback.hpp>
#include <veltra_network/noise.hpp>

namespace veltra_network::companion {

// The maker's desktop apps; the order indexes every per-app table.
enum class App { kTavendro, kKorvala, kQuenmar };
inline constexpr std::array<App, 3> kApps = {App::kTavendro, App::kKorvala, App::kQuenmar};

std::string_view app_id(App app);        // "tavendro", "korvala", "quenmar"
std::string_view display_name(App app);  // "Tavendro", "Korvala", "Quenmar"
const char* data_env(App app);           // VELTRA_SHOW_DATA, KORVALA_NATIVE_DATA, VELTRA_QUENMAR_DATA
std::optional<App> app_from_id(std::string_view id);
// "<reverse-domain prefix>.<id>": names the app's folder under "Library/Application Support".
std::string bundle_id(App app);

inline constexpr std::string_view kDomain = "VELTRA same-device companion activation 1";
inline constexpr const char* kEndpointFile = "companion.json";
inline constexpr const char* kLockFile = "companion-instance.lock";
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr const char* kBackgroundArgument = "--veltra-background";

// The content of "companion.json": {"app":"korvala","port":40123,"key":[32 numbers]}.
struct Endpoint {
  App app = App::kKorvala;
  std::uint16_t port = 0;
  noise::Key key{};
};

// Compact JSON in the order app, port, key.
std::string endpoint_text(const Endpoint& endpoint);
// Fails with "Lokale appkoppeling ongeldig" for anything but exactly those three keys.
veltra_support::Result<Endpoint> parse_endpoint(std::string_view text);

// The questions one app may ask another.
struct Query {
  enum class Kind { kRecorderMacStatus, kRecorderMacFind, kDiagnostics, kDiagnosticUpload, kSupport };
  Kind kind = Kind::kDiagnostics;
  nlohmann::json data;  // the diagnosis (diagnostic_upload) or the input (support); null otherwise

  static Query diagnostics() { return {Kind::kDiagnostics, nullptr}; }
  static Query support(nlohmann::json input) { return {Kind::kSupport, std::move(input)}; }
  static Query diagnostic_upload(nlohmann::json diagnosis) { return {Kind::kDiagnosticUpload, std::move(diagnosis)}; }

  // Reads "diagnostics", {"diagnostics": null}, {"support": {"input": …}} and the like; other
  // keys inside the data object are ignored, other names refused.
  static std::optional<Query> from_json(const nlohmann::json& value);
  // The canonical form: bare text without data, {"name": {"field": data}} with data.
  nlohmann::json to_json() const;
  bool operator==(const Query& other) const { return kind == other.kind && data == other.data; }
};

// Whether `app` answers `query`.
bool query_allowed(App app, const Query& query);

// "$HOME/Library/Application Support/<bundle id>", whatever the override variable says.
veltra_support::Result<std::filesystem::path> platform_dir(App app);
// The app's data folder: its override variable when set and not empty, else `platform_dir`.
// Every file an app keeps (lock, endpoint, its own data) lives in this one folder.
veltra_support::Result<std::filesystem::path> app_dir(App app);

// Reads the app's endpoint file (or asks the resolve hook).
veltra_support::Result<Endpoint> endpoint(App app);

enum class Request { kWake, kOpen };
// Sends {"wake": id} or {"open": id} to the app at `endpoint`; success on {"ready": id}.
veltra_support::Status contact(App app, const Endpoint& endpoint, Request request);

// Asks the app one query; returns the answer's value.
veltra_support::Result<nlohmann::json> query(App app, const Query& query);

// A process-wide hook for tests, settable once (false when already set). The app never sets it.
using ResolveHook = std::function<veltra_support::Result<Endpoint>(App)>;
bool set_resolve_hook(ResolveHook hook);
// Starts an app in place of the installed one; a launcher's own, for tests.
using LaunchHook = std::function<veltra_support::Status(App)>;

using Handler = std::function<veltra_support::Status()>;
using QueryHandler = std::function<veltra_support::Result<nlohmann::json>(const Query&)>;

// A running companion listener. Dropping it stops the listener, ends its connections and
// removes the endpoint file when the file still holds this listener's key.
inline constexpr std::size_t kMaxConnections = 4;

class Server : public loopback::PublishedServer {
 public:
  // `clock` times the 30 ms pause after a failed accept (the system clock when null).
  static veltra_support::Result<Server> start_with_query(const std::filesystem::path& folder, App app, Handler wake,
                                                         Handler open, QueryHandler query,
                                                         std::shared_ptr<veltra_support::Clock> clock = nullptr);

 private:
  explicit Server(loopback::PublishedServer running) : loopback::PublishedServer(std::move(running)) {}
};

// ---- Single instance and sibling start -------------------------------------------------------

// True when VELTRA_BACKGROUND is exactly "1" or a command-line argument (the program name
// included) is exactly "--veltra-background". Evaluated anew at each call.
bool background();

// True when any of VELTRA_SHOW_DATA, KORVALA_NATIVE_DATA, VELTRA_QUENMAR_DATA or
// VELTRA_RUVO_DEV_ORIGIN is set, whatever its value.
bool test_environment();

// The single-instance guard, run before any window exists. Returns the open lock file (keep it
// open for the life of the process: this process is the instance), nothing (a running instance
// answered "open", or "wake" in background mode: end this start with exit status 0), or an
// error text (print it alone on one line to standard error and end the start).
veltra_support::Result<std::optional<veltra_support::UniqueFd>> desktop_entry(
    App app, std::shared_ptr<veltra_support::Clock> clock = nullptr);

// Starts sibling apps for one owner: per app a gate, held for the whole of one `ensure`, with
// the instant of its last failed launch (after a failure further calls fail at once for just
// under 3 s). The app keeps one in its runtime for the life of the process; each test can have
// its own, and a test its own start in place of the installed app's (`launch`). Any thread;
// `ensure` of one app is serialised by its gate.
class Launcher {
 public:
  explicit Launcher(std::shared_ptr<veltra_support::Clock> clock = nullptr, LaunchHook launch = nullptr);

  // Makes sure the app runs and answers a wake request, starting it in the background when it
  // does not. Blocks up to the launch plus 10 s.
  veltra_support::Status ensure(App app);
  // The same, timed by another clock than the launcher's own.
  veltra_support::Status ensure(App app, const std::shared_ptr<veltra_support::Clock>& clock);
  // `ensure`, then an open request: brings the app to the front.
  veltra_support::Status open(App app);

  // The launcher behind the free functions below.
  static Launcher& process();

 private:
  struct Gates;
  std::shared_ptr<Gates> gates_;
  std::shared_ptr<veltra_support::Clock> clock_;
  LaunchHook launch_;
};

// `Launcher::process()` with a clock of the caller's (the system clock when null).
veltra_support::Status ensure(App app, std::shared_ptr<veltra_support::Clock> clock = nullptr);
veltra_support::Status open(App app);

}  // namespace veltra_network::companion
