// The reference-tone link as the app uses it: the state object, the queued commands and
// the worker's lifecycle. The view's mutex is held only for short reads and writes.
#include <korvala_core/soundcheck_usb/link.hpp>

#include <chrono>
#include <thread>

#include <korvala_core/api_values.hpp>

namespace korvala_core::soundcheck_usb {

using nlohmann::json;
using veltra_support::fail;

namespace {

// A single poll that times out does not make the view stale: with a reply at 0 ms, the next poll
// gives up near 1450 ms and the one after it can still answer near 2200 ms, inside the three
// seconds.
constexpr auto kFresh = std::chrono::seconds(3);
constexpr const char* kNotice =
    "24 s stereotoon op -20 dBFS gemiddeld. Bestaande USB-luisterniveaus blijven staan; zet je ontvanger zelf "
    "zachter.";

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// A stale or non-boolean value becomes false, so an old "playing" is not shown as current.
json fresh_flag(const json& status, const char* key, bool fresh) {
  const json& value = member_or_null(status, key);
  return fresh && value.is_boolean() ? value : json(false);
}

// The caller holds the view's mutex. Only the three flags depend on freshness; host and mixer keep
// their last known value. A local error takes precedence over the one in the status.
json state_of(const View& view, veltra_support::Clock::SteadyPoint now) {
  const bool fresh = view.last_reply && now - *view.last_reply < kFresh;
  const json& status = view.status;
  return json{{"can_play", fresh && is_true(member_or_null(status, "can_play")) && !view.pending},
              {"connected", fresh_flag(status, "connected", fresh)},
              {"error", view.error.empty() ? member_or_null(status, "error") : json(view.error)},
              {"file", kFile},
              {"folder", kFolder},
              {"host", member_or_null(status, "host")},
              {"mixer", member_or_null(status, "mixer")},
              {"notice", kNotice},
              {"pending", view.pending},
              {"playing", fresh_flag(status, "reference_playing", fresh)},
              {"producer_confirmation_required", member_or_null(status, "producer_confirmation_required")}};
}

}  // namespace

Link::Link(std::shared_ptr<veltra_support::Clock> clock, std::uint16_t port) : port_(port), clock_(std::move(clock)) {}

// The moved-from link has null pointers, which release() accepts, but it has no view left for
// state() to lock.
Link::Link(Link&& other) noexcept
    : tx_(std::move(other.tx_)),
      view_(std::move(other.view_)),
      stop_(std::move(other.stop_)),
      port_(other.port_),
      clock_(std::move(other.clock_)) {}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    // The old worker must get its stop signal before the pointers that lead to it are overwritten.
    release();
    tx_ = std::move(other.tx_);
    view_ = std::move(other.view_);
    stop_ = std::move(other.stop_);
    port_ = other.port_;
    clock_ = std::move(other.clock_);
  }
  return *this;
}

Link::~Link() { release(); }

// Nobody joins the worker: it owns shared copies of all it uses and ends by itself. Closing the
// channel wakes it from its wait for a command.
void Link::release() {
  if (stop_) stop_->store(true);
  if (tx_) {
    std::lock_guard lock(tx_->mutex);
    tx_->closed = true;
    tx_->ready.notify_all();
  }
  tx_.reset();
}

// A set tx_ marks a started worker, so repeated calls do nothing until release() clears it.
void Link::activate() {
  if (tx_) return;
  tx_ = std::make_shared<Channel>();
  std::thread(worker, port_, view_, tx_, stop_, clock_).detach();
}

json Link::state() {
  activate();
  std::lock_guard lock(view_->mutex);
  return state_of(view_->view, clock_->steady_now());
}

veltra_support::Result<json> Link::command(bool play, json expected_mixer) {
  const json shown = state();
  if (is_true(shown["pending"]) || !is_true(shown[play ? "can_play" : "playing"])) {
    return fail("Lees eerst de actuele USB-referentiestatus in Quenmar; een andere USB-sessie blijft staan");
  }
  {
    // The worker clears "pending" under this same mutex, so holding it while queueing prevents a
    // fast reply from being overwritten by the late "pending" below. Lock order is view first,
    // then queue.
    std::lock_guard lock(view_->mutex);
    json order = play ? json{{"action", "reference"}, {"confirm", true}, {"expected_mixer", std::move(expected_mixer)}}
                      : json{{"action", "reference_stop"}};
    {
      std::lock_guard queue(tx_->mutex);
      if (tx_->closed || tx_->command) return fail("Wacht op de vorige referentieopdracht");
      tx_->command = std::move(order);
      tx_->ready.notify_all();
    }
    View& view = view_->view;
    view.pending = true;
    view.failed = false;
    view.error.clear();
  }
  return state();
}

// A worker that is still finishing a call keeps writing to the old view, and the next one needs a
// stop flag that is not yet set. The next state() starts it.
void Link::pause() {
  release();
  view_ = std::make_shared<SharedView>();
  stop_ = std::make_shared<std::atomic<bool>>(false);
}

}  // namespace korvala_core::soundcheck_usb
