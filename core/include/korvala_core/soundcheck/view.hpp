// The band soundcheck view of a following device: the leading device's last accepted soundcheck
// status (its band form) with the instant it arrived, aged for display and for the fence.
// Pure values; the app's current view is read and replaced under the core lock, and
// `View::accept` without a current view may run on any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::soundcheck {

inline constexpr const char* kStaleMessage = "Geen contact met Beheer. Volg de aanwijzingen van Beheer.";
inline constexpr const char* kLostMessage = "Soundcheck-contact verloren; je faders zijn weer vrij";

struct View {
  using Instant = veltra_support::Clock::SteadyPoint;

  nlohmann::json packet = nlohmann::json::object();  // the accepted status, as received
  std::optional<Instant> deadline;                   // end of the leader's timed phase
  Instant received{};

  // The view to keep after `status` arrived at `now`: the current one when the status breaks a
  // rule or is older than it (same run, lower "rev"), none when the status is null or inactive
  // without a run, else a new view of the status.
  static std::optional<View> accept(std::optional<View> current, const nlohmann::json& status, Instant now);

  // The packet aged for display: fresh up to 3 s ("remaining_ms" counted down to `deadline`),
  // stale up to 30 s, then lost (inactive and not fenced).
  nlohmann::json status(Instant now) const;

  // The leader still fences mix editing: under 30 s old and "fence" is true.
  bool fenced(Instant now) const;

  // This view holds the same run as `status` at a higher revision (`status` is older).
  bool supersedes(const nlohmann::json& status) const;
};

// Whether a status is an advice round's ("mode" of at least 10 bytes beginning "automatic_").
bool automatic_status(const nlohmann::json& status);

}  // namespace korvala_core::soundcheck
