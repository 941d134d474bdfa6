// The search for the recording Mac: the Quenmar app on this machine is asked which Mac it has
// paired and verified; a verified address waits in the view until the link adopts it.
#include <korvala_core/recorder/link.hpp>

#include <system_error>
#include <thread>

#include <veltra_network/companion.hpp>

namespace korvala_core::recorder {

using nlohmann::json;

namespace {

// Counted from the answer to the first query, so the time spent in ensure and in that query comes
// on top.
constexpr auto kSearchDeadline = std::chrono::seconds(15);
constexpr auto kStatusPause = std::chrono::milliseconds(150);
constexpr const char* kAdvice =
    ". Het Mac-adres kan op de bandwifi anders zijn; zoek of koppel de opname-Mac in Quenmar.";

// Asks once for a search to start, then polls the status until the launcher stops searching or the
// deadline passes. The pair holds the host first and the name second.
veltra_support::Result<std::pair<std::string, std::string>> search(bool ensure, veltra_support::Clock& clock) {
  namespace companion = veltra_network::companion;
  using Kind = companion::Query::Kind;
  if (ensure) VELTRA_TRY(companion::ensure(companion::App::kQuenmar));
  VELTRA_ASSIGN(json answer, companion::query(companion::App::kQuenmar, companion::Query{Kind::kRecorderMacFind, nullptr}));
  const auto deadline = clock.steady_now() + kSearchDeadline;
  auto searching = [](const json& value) {
    // The type and key checks must come first, because value() throws on a non-object. Only a
    // boolean true counts as searching; a missing key reads as null and ends the polling.
    return value.is_object() && value.contains("launcher") && value["launcher"].is_object() &&
           value["launcher"].value("searching", json()) == json(true);
  };
  while (searching(answer) && clock.steady_now() < deadline) {
    clock.sleep_for(kStatusPause);
    VELTRA_ASSIGN(answer, companion::query(companion::App::kQuenmar, companion::Query{Kind::kRecorderMacStatus, nullptr}));
  }
  // Running out of time is no error in itself: the last answer is still judged here.
  return verified_mac(answer);
}

}  // namespace

// Returns without waiting for the result. The finding flag admits one search at a time, and a call
// during a running search does nothing.
void Link::find_mac(bool ensure) {
  {
    std::lock_guard lock(view_->mutex);
    if (view_->view.finding) return;
    view_->view.finding = true;
    view_->view.discovery_error.clear();
  }
  // The thread captures these copies and not this, because it is detached and may outlive the
  // Link.
  auto view = view_;
  auto clock = clock_;
  try {
    std::thread([view, clock, ensure] {
      // Runs before the lock is taken, so readers of the view are not held up for the seconds a
      // search can last.
      auto found = search(ensure, *clock);
      std::lock_guard lock(view->mutex);
      view->view.finding = false;
      if (found.ok()) {
        view->view.found_host = found->first;
        view->view.mac_name = found->second;
      } else {
        view->view.discovery_error = found.error() + kAdvice;
      }
    }).detach();
  } catch (const std::system_error& error) {
    std::lock_guard lock(view_->mutex);
    // The thread did not start, so nobody else will clear the flag; left set, it would turn each
    // later find_mac call into a no-op.
    view_->view.finding = false;
    view_->view.discovery_error = std::string(error.what()) + kAdvice;
  }
}

}  // namespace korvala_core::recorder
