/*
 * Keeps a current list of mixers and leading apps on the local network and can announce this
 * device as a leading app. A background thread probes for mixers and writes the outcome into a
 * guarded Scan, while news about apps waits in the mDNS backend until poll() applies it. status()
 * joins both into one JSON answer. Only the Scan is locked, so poll() must not run at the same
 * time as the methods that read the app list.
 */
#include <korvala_core/discovery/service.hpp>

#include <algorithm>

#include <veltra_network/mdns.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/text.hpp>
#include <veltra_support/uuid_text.hpp>

namespace korvala_core::discovery {

using veltra_network::mdns::avahi_mdns;
using veltra_network::mdns::RegisterFailure;
using veltra_network::mdns::RemovedService;
using veltra_network::mdns::ResolvedService;
using veltra_network::mdns::ServiceRegistration;

namespace {

using veltra_support::fail;
using nlohmann::json;

constexpr std::size_t kMaxManagers = 32;
constexpr std::size_t kEventsPerPoll = 128;
constexpr std::size_t kMaxManagerNameChars = 80;
constexpr std::uint16_t kMinManagerPort = 1024;
constexpr auto kScanPeriod = std::chrono::seconds(15);
constexpr auto kScanWindow = std::chrono::milliseconds(1100);
constexpr auto kIdleStep = std::chrono::milliseconds(100);

// A leading app's id, announced and found alike: hyphenated (8-4-4-4-12) or 32 plain hex digits, either case.
constexpr auto kManagerIdForm = veltra_support::UuidForm::kPlainOrHyphenated;

// Turns a resolved service into a Manager only when its whole TXT record fits: version "1", a
// valid id, and a name that is not blank, has at most 80 characters and holds no control
// characters. Ports below 1024 and services without addresses are refused.
std::optional<Manager> admit(const ResolvedService& service) {
  const auto id = service.txt.find("id");
  const auto version = service.txt.find("version");
  const auto name = service.txt.find("name");
  if (id == service.txt.end() || version == service.txt.end() || version->second != "1") return std::nullopt;
  if (!veltra_support::is_uuid(id->second, kManagerIdForm) || service.port < kMinManagerPort) return std::nullopt;
  if (name == service.txt.end() || veltra_support::trim(name->second).empty()) return std::nullopt;
  const auto chars = veltra_support::char_count(name->second);
  if (!chars || *chars > kMaxManagerNameChars || veltra_support::has_control(name->second)) return std::nullopt;
  if (service.addresses.empty()) return std::nullopt;
  std::vector<std::uint32_t> addresses = service.addresses;
  // Sorting makes repeated addresses neighbours for unique() and gives the same host order however
  // the responder listed them.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<osc::Ipv4> hosts;
  for (const auto address : addresses) hosts.push_back(osc::Ipv4{address});
  return Manager{id->second, name->second, std::move(hosts), service.port};
}

}  // namespace

json Mixer::to_json() const {
  return json{{"host", host.text()},  {"port", port},   {"name", name},        {"model", model},
              {"model_name", model_name}, {"label", label}, {"firmware", firmware}};
}

json Manager::to_json() const {
  json addresses = json::array();
  for (const auto& host : hosts) addresses.push_back(host.text());
  return json{{"id", id}, {"name", name}, {"hosts", std::move(addresses)}, {"port", port}};
}

// Lives behind a shared pointer, so the scan state keeps its address when the Service is moved
// while the thread runs.
struct Service::Shared {
  veltra_support::Guarded<Scan> scan;
};

namespace {

void scan_loop(std::shared_ptr<veltra_support::Guarded<Scan>> scan_owner, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<std::atomic<bool>> rescan) {
  auto& scan = *scan_owner;
  const auto clock = veltra_support::system_clock();
  // Thirty seconds back is more than the 15-second period, so the first pass scans at once.
  auto last_end = clock->steady_now() - std::chrono::seconds(30);
  while (!stop->load()) {
    const bool due = clock->steady_now() - last_end >= kScanPeriod;
    if (due || rescan->exchange(false)) {
      // The lock is held only for this assignment. The probe runs unlocked, so status() can answer
      // during the 1.1-second window and show that a search is going on.
      if (auto held = scan.lock()) (*held)->searching = true;
      auto found = probe(targets(), kScanWindow, *stop);
      if (auto held = scan.lock()) {
        auto& state = **held;
        state.searching = false;
        // Set after a failed scan too: it tells that a scan has ended, and error tells how.
        state.completed = true;
        if (found.ok()) {
          state.mixers = std::move(*found);
          state.error.clear();
        } else {
          // A failure empties the list, so mixers from an earlier scan are not shown beside the
          // error.
          state.mixers.clear();
          state.error = found.error();
        }
      }
      // Taken after the probe, so the period counts from the end of a scan: with a 1.1-second
      // window, regular scans start about 16.1 seconds apart.
      last_end = clock->steady_now();
    }
    // The short step bounds how long a stop or a rescan request waits while the loop is idle.
    clock->sleep_for(kIdleStep);
  }
}

}  // namespace

veltra_support::Result<Service> Service::start() { return start(avahi_mdns); }

// Without a working mDNS responder the search still finds mixers; it lists no leading apps,
// cannot announce this one and says why in its status.
veltra_support::Result<Service> Service::start(const MdnsFactory& factory) {
  auto mdns = factory();
  std::unique_ptr<Mdns> backend;
  std::string error;
  if (!mdns.ok()) {
    error = "Automatisch zoeken kon niet starten";
  } else if (!(*mdns)->browse(kServiceType).ok()) {
    error = "Apps zoeken kon niet starten";
  } else {
    // The backend is kept only when browsing works. Otherwise mdns_ stays null, which poll(),
    // advertise() and stop() test for.
    backend = std::move(*mdns);
  }
  return Service(std::move(backend), std::move(error), std::make_shared<Shared>());
}

Service::Service(std::unique_ptr<Mdns> mdns, std::string mdns_error, std::shared_ptr<Shared> shared)
    : mdns_(std::move(mdns)),
      mdns_error_(std::move(mdns_error)),
      shared_(std::move(shared)),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      rescan_(std::make_shared<std::atomic<bool>>(false)) {
  // The thread shares the scan state through an aliasing pointer, so it never keeps the Service.
  std::shared_ptr<veltra_support::Guarded<Scan>> scan(shared_, &shared_->scan);
  // The flags are shared pointers as well and no reference to this object is passed, so the thread
  // keeps running undisturbed when the Service moves. It starts last, after everything it uses
  // exists.
  thread_ = std::thread(scan_loop, std::move(scan), stop_, rescan_);
}

// The moved-from object is left with null pointers and no joinable thread, so its destructor stops
// nothing that now belongs to the new one.
Service::Service(Service&& other) noexcept
    : announcement_(std::move(other.announcement_)),
      mdns_(std::move(other.mdns_)),
      mdns_error_(std::move(other.mdns_error_)),
      shared_(std::move(other.shared_)),
      stop_(std::move(other.stop_)),
      rescan_(std::move(other.rescan_)),
      managers_(std::move(other.managers_)),
      thread_(std::move(other.thread_)) {}

Service::~Service() { stop(); }

// The flag must be set before the join, or the thread would never leave its loop. A running probe
// sees the same flag and ends early instead of using up its window.
void Service::stop() {
  if (stop_) stop_->store(true);
  if (mdns_) mdns_->shutdown();
  if (thread_.joinable()) thread_.join();
}

void Service::poll() {
  if (!mdns_) return;
  for (auto& event : mdns_->take_events(kEventsPerPoll)) {
    if (auto* removed = std::get_if<RemovedService>(&event)) {
      managers_.erase(removed->full_name);
      continue;
    }
    const auto& resolved = std::get<ResolvedService>(event);
    // The old entry goes before the new one is checked. An update that no longer qualifies thus
    // removes the app, and a known app in a full list of 32 frees its own place first.
    managers_.erase(resolved.full_name);
    if (managers_.size() >= kMaxManagers) continue;
    if (auto manager = admit(resolved)) managers_.emplace(resolved.full_name, std::move(*manager));
  }
}

json Service::status() const {
  auto held = shared_->scan.lock();
  // Without the lock the scan cannot be read, so the answer holds only an error and no lists.
  if (!held) return json{{"started", true}, {"error", "Herstart de app"}};
  const auto& scan = **held;
  json mixers = json::array();
  for (const auto& mixer : scan.mixers) mixers.push_back(mixer.to_json());
  json managers = json::array();
  for (const auto& [name, manager] : managers_) managers.push_back(manager.to_json());
  // A scan error takes precedence over the mDNS error. A successful scan clears its own error,
  // after which a lasting mDNS error shows again.
  return json{{"started", true},          {"searching", scan.searching}, {"completed", scan.completed},
              {"mixers", std::move(mixers)}, {"managers", std::move(managers)},
              {"error", scan.error.empty() ? mdns_error_ : scan.error}};
}

std::vector<Manager> Service::managers() const {
  std::vector<Manager> list;
  for (const auto& [name, manager] : managers_) list.push_back(manager);
  return list;
}

// Brings the announcement in line with what is wanted: nothing wanted withdraws it, the same id
// and port change nothing, and any other value withdraws the old one before registering anew.
// After a failed registration announcement_ is empty, so the same call made again tries again.
veltra_support::Status Service::advertise(const std::optional<std::pair<std::string, std::uint16_t>>& wanted) {
  if (!wanted && !announcement_) return {};
  if (wanted && announcement_ && announcement_->id == wanted->first && announcement_->port == wanted->second) return {};
  if (announcement_ && mdns_) {
    // The stored full name is needed here, so the reset comes after.
    mdns_->unregister(announcement_->full_name);
    announcement_.reset();
  }
  if (!wanted) return {};
  const auto& [id, port] = *wanted;
  if (!veltra_support::is_uuid(id, kManagerIdForm)) return fail("Beheeridentiteit ongeldig");
  if (!mdns_) return fail("Beheer vindbaar maken mislukt");
  // The id has passed the UUID check by now, so it has at least 32 characters and taking its first
  // 8 for the name cannot go out of range.
  ServiceRegistration service{kServiceType,
                              "VELTRA-" + id,
                              "veltra-" + id + ".local.",
                              port,
                              {{"version", "1"}, {"id", id}, {"name", "Korvala beheer · " + id.substr(0, 8)}}};
  auto registered = mdns_->register_service(service);
  if (!registered.ok())
    return fail(registered.error() == RegisterFailure::kRejected ? "Beheeradvertentie ongeldig"
                                                                  : "Beheer vindbaar maken mislukt");
  announcement_ = Announcement{id, port, std::move(*registered)};
  return {};
}

}  // namespace korvala_core::discovery
