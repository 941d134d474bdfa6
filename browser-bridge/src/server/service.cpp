// The bridge service: creating it from "browser-bridge.json", its shared state, the atomic save,
// the check before every web request, the change watcher, sleeping, waking and its end.
#include <veltra_browser_bridge/server/service.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <veltra_browser_bridge/server/certificate_worker.hpp>
#include <veltra_browser_bridge/server/online.hpp>
#include <veltra_browser_bridge/server/revocations.hpp>
#include <veltra_support/files.hpp>

#include "server/local_sockets.hpp"

#ifndef VELTRA_WEB_ORIGIN
// Turns a saved or newly made configuration into a running service whose state lives in one shared
// Inner. Service::create loads and checks the configuration, tells the handler about the pause
// state, grants and revocations, and then starts detached threads that hold Inner weakly. A change
// is saved by commit before it replaces the live copy, under a lock the caller already holds.
// Suspending and closing set flags that the watcher and ensure_connection read, and stop the
// servers through their handles.
#define VELTRA_WEB_ORIGIN "https://www.ruvodezoru.com"
#endif

namespace veltra_browser_bridge::server {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// The file's metadata: present, absent (a new bridge), or unreadable (which must not be taken
// for absent, or a new identity would be written over the trust that is there).
enum class Presence { kPresent, kAbsent, kUnreadable };

// errno is read right after the failed stat, before another call can change it. A missing file and
// a path that runs through something other than a folder both count as absent; other errors, such
// as denied access, count as unreadable.
Presence presence(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::kPresent;
  return errno == ENOENT || errno == ENOTDIR ? Presence::kAbsent : Presence::kUnreadable;
}

Result<Config> load(std::string_view namespace_, const std::filesystem::path& path) {
  switch (presence(path)) {
    case Presence::kAbsent: {
      // A new bridge starts enabled, without grants or revocations. It is saved before use, so an
      // identity that could not be stored is never run.
      VELTRA_ASSIGN(auto identity, identity::Identity::create(namespace_));
      Config config{std::move(identity), true, {}, {}};
      VELTRA_TRY(save(path, config));
      return config;
    }
    case Presence::kUnreadable: return fail("Bruggegevens niet leesbaar");
    case Presence::kPresent: break;
  }
  // The cap keeps an oversized file out of memory. Failures here return without writing, so the
  // file stays as it is.
  auto text = veltra_support::read_capped(path, kMaxConfigBytes);
  if (!text.ok()) {
    if (text.error().kind == veltra_support::FileError::Kind::kTooLarge) {
      return fail("Bruggegevens te groot; origineel bewaard");
    }
    return fail("Bruggegevens niet leesbaar");
  }
  return read_config(*text);
}

// The handle is called with its lock held. A lock that fails, an empty slot or an empty handle
// makes this a no-op.
void stop(veltra_support::Guarded<std::optional<StopHandle>>& handle) {
  auto held = handle.lock();
  if (held && held->get() && *held->get()) (*held->get())();
}

}  // namespace

Inner::Inner(std::filesystem::path path_, std::optional<BindAddress> bind_, std::shared_ptr<Handler> handler_,
             Config config_, ServiceOptions options)
    : path(std::move(path_)),
      bind(std::move(bind_)),
      handler(std::move(handler_)),
      config(std::move(config_)),
      local_sockets(std::make_shared<LocalSockets>()),
      local_store(local::Store{}),
      clock(std::move(options.clock)),
      pace(std::move(options.pace)),
      mdns(std::move(options.mdns)),
      local_address(std::move(options.local_address)),
      local_runtime(std::move(options.local_runtime)) {}

// A clock before 1970 reads as 0; a plain cast would turn it into a huge time at which every grant
// looks expired.
std::uint64_t Inner::now_s() const {
  const std::int64_t seconds = clock->unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string_view web_origin() { return VELTRA_WEB_ORIGIN; }

Status save(const std::filesystem::path& path, const Config& config) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return fail("Brugopslag ontbreekt");
  if (!veltra_support::ensure_folder(folder)) return fail("Brugopslag niet beschikbaar");
  VELTRA_ASSIGN(const std::string text, write_config(config));
  // The same limit applies in load, so a file that could not be read back is not written.
  if (text.size() > kMaxConfigBytes) return fail("Brugtoegangshistorie is vol; bestaande koppelingen behouden");
  std::filesystem::path temp = path;
  // "browser-bridge.json" gets "browser-bridge.tmp" beside it. A path that already ends in ".tmp"
  // would be its own temporary, so it gets a second ".tmp".
  temp.replace_extension("tmp");
  if (temp == path) temp += ".tmp";
  // The file holds the bridge's private key: the temporary is made exclusively with 0600
  // before its first byte, flushed, and renamed over the file.
  if (!veltra_support::write_atomic(path, text, {.mode = 0600, .temp = temp})) return fail("Bruggegevens niet bewaard");
  return {};
}

// The caller passes the lock it holds, so no other writer can slip in between its copy and this
// replacement. Saving comes first: when that fails, memory and file both keep the old
// configuration.
Status commit(Inner& inner, veltra_support::Guarded<Config>::Lock& held, Config changed) {
  VELTRA_TRY(save(inner.path, changed));
  *held = std::move(changed);
  return {};
}

Status stop_online(Inner& inner) {
  VELTRA_ASSIGN(auto held, lock(inner.online_handle));
  if (*held && **held) (**held)();
  return {};
}

// Every refusal gives the same text, so the caller does not learn which check failed. Without a
// cookie the check ends after the state, revocation and expiry tests; with one, the certificate
// and the local session must hold too.
Status ensure_connection(Inner& inner, const grants::Claims& claims, const std::optional<std::string>& cookie) {
  bool certificate_valid = false;
  {
    VELTRA_ASSIGN(auto held, lock(inner.config));
    if (inner.suspended.load() || inner.closing.load() || !held->enabled) return fail(kStopped);
    if (held->is_revoked(claims.id, claims.issuer)) return fail(kStopped);
    const std::uint64_t now = inner.now_s();
    if (claims.expires <= now) return fail(kStopped);
    if (!cookie) return {};
    const auto& bundle = held->identity.bundle;
    // `expires_at` is in milliseconds and `now` in seconds. The division rounds down: 5,999
    // becomes 5, which is valid at second 4 and no longer at 5.
    certificate_valid = bundle && bundle->expires_at / 1000 > now;
  }
  // Runs after the block has released the configuration lock.
  if (!certificate_valid || !local::active(inner, *cookie, claims)) return fail(kStopped);
  return {};
}

// Copies the clock out first, so the thread can sleep without a strong reference that would keep
// the service alive.
void watcher(std::weak_ptr<Inner> weak) {
  std::shared_ptr<veltra_support::Clock> pace;
  if (auto inner = weak.lock()) pace = inner->pace;
  if (pace == nullptr) return;
  std::optional<std::string> previous;
  for (;;) {
    pace->sleep_for(kWatchPeriod);
    const auto inner = weak.lock();
    if (inner == nullptr || inner->closing.load()) return;
    // Without clients the handler is not asked. `previous` stays, so a change made during that
    // time is counted at the first look after a client returns.
    if (inner->suspended.load() || inner->clients.load() == 0) continue;
    auto key = inner->handler->watch_key();
    inner->watch_key_present.store(key.has_value());
    // An absent key is a value too, so a key that appears or vanishes also counts as a change.
    if (key != previous) {
      inner->change_counter.fetch_add(1);
      previous = std::move(key);
    }
  }
}

Result<Service> Service::create(std::string_view namespace_, std::filesystem::path path,
                                std::shared_ptr<Handler> handler, std::optional<BindAddress> bind,
                                ServiceOptions options) {
  const bool online_server = options.online_server;
  VELTRA_ASSIGN(Config config, load(namespace_, path));
  // The file must belong to the service that was asked for. A mismatch fails instead of creating a
  // new identity over it.
  if (config.identity.service != namespace_ || !identity::parses_as_uuid(config.identity.id)) {
    return fail("Brugidentiteit ongeldig; origineel bewaard");
  }
  VELTRA_TRY(config.identity.validate_saved());

  auto inner = std::make_shared<Inner>(std::move(path), std::move(bind), std::move(handler), std::move(config),
                                       std::move(options));
  // The handler hears the state from a copy, outside the lock.
  Config snapshot;
  {
    VELTRA_ASSIGN(auto held, lock(inner->config));
    snapshot = *held;
  }
  inner->handler->ruvo_pause(!snapshot.enabled);
  inner->handler->ruvo_grants(snapshot.identity.id, snapshot.live_grants(inner->now_s()));
  for (const Revocation& revocation : snapshot.revoked) inner->handler->ruvo_revoke(revocation.issuer, revocation.id);

  // The local web server starts just for these two services, and only if the handler can supply a
  // start page.
  if ((namespace_ == "mix" || namespace_ == "tavendro") && inner->handler->local_asset("/")) {
    // A store that fails to load stays on disk as it is; its text stands in for the store.
    auto store = local::Store::load(inner->path.parent_path() / local::kStoreFile);
    if (auto held = inner->local_store.lock()) {
      if (store.ok()) {
        **held = std::move(store).value();
      } else {
        **held = store.error();
      }
    }
    inner->local_enabled = true;
  }

  // The threads, in this order: local web server, online server, certificate and revocation
  // workers, watcher. Each holds only a weak reference.
  try {
    // A thread that fails to start ends the creation. `inner` is then dropped, and threads already
    // running stop when their weak reference no longer locks.
    const std::weak_ptr<Inner> weak(inner);
    if (inner->local_enabled) std::thread(local::worker, weak).detach();
    if (online_server) std::thread(worker, weak).detach();
    std::thread(certificate_worker, weak).detach();
    std::thread(revocation_worker, weak).detach();
    std::thread(watcher, weak).detach();
  } catch (const std::system_error&) {
    return fail("Webbrug kon niet starten");
  }
  return Service(std::move(inner));
}

// Closes the service held so far before taking the other, which would otherwise lose its orderly
// stop.
Service& Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    close();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

Service::~Service() { close(); }

void Service::close() {
  // A moved-from or already closed service has no state, so closing twice does nothing.
  if (inner_ == nullptr) return;
  inner_->handler->ruvo_pause(true);
  // Set before the servers are stopped, so a worker that still holds a strong reference sees the
  // end at its next check.
  inner_->closing.store(true);
  local::shutdown(*inner_);
  stop(inner_->online_handle);
  inner_.reset();
}

void Service::set_activity(const std::shared_ptr<activity::Activity>& tracker) {
  if (auto held = inner_->activity.lock()) **held = std::weak_ptr<activity::Activity>(tracker);
}

void Service::suspend(bool sleeping) {
  Inner& inner = *inner_;
  if (sleeping) {
    // The flag goes up before the servers stop, so ensure_connection already refuses requests
    // during the shutdown.
    inner.suspended.store(true);
    inner.handler->ruvo_pause(true);
    local::shutdown(inner);
    stop(inner.online_handle);
    return;
  }
  inner.suspended.store(false);
  // Waking does not override the user's switch: the handler stays paused when the bridge is
  // disabled, or when the configuration cannot be locked.
  bool paused = true;
  if (auto held = inner.config.lock()) paused = !(*held)->enabled;
  inner.handler->ruvo_pause(paused);
}

}  // namespace veltra_browser_bridge::server
