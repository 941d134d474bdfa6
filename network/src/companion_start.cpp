// The single-instance guard, making sure a sibling app runs, and bringing it to the front.
#include <veltra_network/companion.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <veltra_support/guarded.hpp>
#include <veltra_support/text.hpp>

#include "companion_internal.hpp"

namespace veltra_network::companion {

using veltra_support::Clock;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
using veltra_support::UniqueFd;

namespace {

constexpr std::chrono::seconds kEntryWindow{12};
constexpr std::chrono::milliseconds kRetryStep{100};
constexpr std::chrono::seconds kLaunchBackoff{3};
constexpr std::chrono::seconds kLaunchWait{10};

std::shared_ptr<Clock> clock_or_system(std::shared_ptr<Clock> clock) {
  return clock ? std::move(clock) : veltra_support::system_clock();
}

// The process's own arguments, the program name included.
std::vector<std::string> command_line() {
  // Linux ends each argument with a zero byte, so "a\0--b\0" gives "a" and "--b"; after the last
  // one `start` equals the size and no empty entry is added. An unreadable file gives an empty
  // list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Succeeds only when the endpoint can be read and the app behind it answers "ready", so it doubles
// as the test of whether the app runs.
Status wake_attempt(App app) {
  VELTRA_ASSIGN(auto target, endpoint(app));
  return contact(app, target, Request::kWake);
}

// The hook comes first, so tests can supply their own start even in a test environment; without a
// hook such an environment refuses to start an installed program.
Status launch(App app, const LaunchHook& hook) {
  if (hook) {
    try {
      return hook(app);
    } catch (...) {
      return fail("App kon niet starten");
    }
  }
  if (test_environment()) {
    return fail("Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app gestart");
  }
  return detail::launch_installed(app);
}

}  // namespace

// Either sign is enough: the variable set to exactly "1", or the argument anywhere on the command
// line, which is how `launch_installed` starts a sibling.
bool background() {
  if (auto value = veltra_support::env("VELTRA_BACKGROUND");
      value && veltra_support::valid_utf8(*value) && *value == "1") {
    return true;
  }
  for (const auto& argument : command_line()) {
    if (argument == kBackgroundArgument) return true;
  }
  return false;
}

// Presence counts, not the value: a variable set to "0" also marks a test environment.
bool test_environment() {
  for (const char* name : {"VELTRA_SHOW_DATA", "KORVALA_NATIVE_DATA", "VELTRA_QUENMAR_DATA", "VELTRA_RUVO_DEV_ORIGIN"}) {
    if (veltra_support::env(name)) return true;
  }
  return false;
}

// An empty optional means a running instance answered and this process should not continue as a
// second one. A descriptor means this process is the instance; the caller must keep it open, since
// closing it releases the lock.
Result<std::optional<UniqueFd>> desktop_entry(App app, std::shared_ptr<Clock> clock) {
  clock = clock_or_system(std::move(clock));
  VELTRA_ASSIGN(auto folder, app_dir(app));
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag ontbreekt");
  // Close-on-exec: a program this process starts must not inherit, and so keep, the lock.
  UniqueFd lock(::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  // `O_NOFOLLOW` makes the open fail when the lock file is a symbolic link.
  if (!lock.valid()) return fail("Appstart vergrendeld; controleer je appopslag");

  const auto deadline = clock->steady_now() + kEntryWindow;
  const Request request = background() ? Request::kWake : Request::kOpen;
  for (;;) {
    // Contact is retried each round, because another instance may hold the lock before it listens;
    // once it answers, this process is done.
    if (auto target = endpoint(app); target.ok() && contact(app, *target, request).ok()) {
      return std::optional<UniqueFd>();
    }
    // Non-blocking, so the loop can return to the contact attempt and to its deadline instead of
    // hanging here.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<UniqueFd>(std::move(lock));
    // A lock held elsewhere or an interrupted call is worth another round; other errors won't pass
    // by waiting, so the start is refused rather than run unguarded.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail("De appvergrendeling is niet beschikbaar; geen tweede instantie gestart");
    }
    if (clock->steady_now() >= deadline) {
      return fail("De app wordt al gestart of reageert niet; er is geen tweede instantie geopend");
    }
    clock->sleep_for(kRetryStep);
  }
}

// One gate per app, holding the time of its last failed start. Starting one app therefore doesn't
// hold up another.
struct Launcher::Gates {
  using Gate = veltra_support::Guarded<std::optional<Clock::SteadyPoint>>;
  Gate gate[kApps.size()];
  Gate& of(App app) { return gate[static_cast<std::size_t>(app)]; }
};

Launcher::Launcher(std::shared_ptr<Clock> clock, LaunchHook launch)
    : gates_(std::make_shared<Gates>()), clock_(clock_or_system(std::move(clock))), launch_(std::move(launch)) {}

Launcher& Launcher::process() {
  // Leaked on purpose: threads may still start sibling apps while the process ends.
  static auto* launcher = new Launcher();
  return *launcher;
}

Status Launcher::ensure(App app) { return ensure(app, clock_); }

Status Launcher::open(App app) {
  VELTRA_TRY(ensure(app));
  // Read again after `ensure`, because a program that was just started may have published a new
  // port and key.
  VELTRA_ASSIGN(auto target, endpoint(app));
  return contact(app, target, Request::kOpen);
}

Status ensure(App app, std::shared_ptr<Clock> clock) {
  return Launcher::process().ensure(app, clock_or_system(std::move(clock)));
}

Status open(App app) { return Launcher::process().open(app); }

// Holds the app's gate until it returns, the launch and the wait of about 10 s included, so two
// callers of one launcher can't start the same app side by side.
Status Launcher::ensure(App app, const std::shared_ptr<Clock>& clock) {
  auto held = gates_->of(app).lock();
  if (!held) return fail("Appstart bezet");
  std::optional<Clock::SteadyPoint>& last_failure = **held;

  if (wake_attempt(app).ok()) {
    last_failure.reset();
    return {};
  }
  // Refuses a new launch shortly after a failure, but only once a wake has failed, so an app that
  // came up by itself still counts. After a failure at 100 s, a call at 102 s is refused and one
  // at 103 s goes on.
  if (last_failure && clock->steady_now() - *last_failure < kLaunchBackoff) {
    return fail(detail::with_app("", app, " kon nog niet starten; probeer over enkele seconden opnieuw"));
  }
  if (wake_attempt(app).ok()) {
    last_failure.reset();
    return {};
  }

  Status outcome = launch(app, launch_);
  if (outcome.ok()) {
    const auto deadline = clock->steady_now() + kLaunchWait;
    for (;;) {
      if (wake_attempt(app).ok()) {
        last_failure.reset();
        return {};
      }
      if (clock->steady_now() >= deadline) break;
      clock->sleep_for(kRetryStep);
    }
    // The launch worked but the app never answered; this text replaces the good status so that
    // both kinds of failure end in the lines below.
    outcome = fail("de achtergrondfunctie is niet gereed. Open of update de app en controleer de koppeling");
  }
  // Taken after the wait, so the 3 s pause counts from the end of the failed attempt and not from
  // its launch.
  last_failure = clock->steady_now();
  return fail(detail::with_app("VELTRA ", app, ": " + outcome.error()));
}

}  // namespace veltra_network::companion
