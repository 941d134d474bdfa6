// The hand-over of the lead: the recovery point a leading app freezes before a lock writes to
// the mixer and a member app keeps, the hand-over packet, the recovery share and the release of
// a member app whose leading app is gone. Runs under the lock of the app core that holds the
// band data, on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/global/lock.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/peer/config.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <korvala_core/takeover/records.hpp>
#include <korvala_core/takeover/share.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::takeover {

namespace detail {
template <class T>
using Writable = T&;
template <class T>
using Readable = const T&;
template <class T>
using Kept = T;
}  // namespace detail

// The band data fields a hand-over reads and replaces: the band data's own fields by reference
// (`Band`, `BandView`) or a copy of them (`BandCopy`).
template <template <class> class Hold>
struct BandFields {
  Hold<std::string> song;
  Hold<std::vector<std::string>> songs;
  Hold<Profiles> profiles;
  Hold<ActiveProfiles> active_profiles;
  Hold<Mixes> mixes;
  Hold<std::optional<Duck>> duck;
  Hold<std::optional<peer::Config>> peer;
  Hold<std::optional<global::Lock>> band_lock;
  Hold<std::optional<Copy>> recovery_copy;
  Hold<std::optional<Copy>> recovery_last;
  Hold<std::optional<std::string>> manager_id;
  Hold<std::uint8_t> manager_protocol;
};
using Band = BandFields<detail::Writable>;
using BandView = BandFields<detail::Readable>;
using BandCopy = BandFields<detail::Kept>;

// Calls `step(to.field, from.field)` for each of the fields above, in their order; `to` and
// `from` may be any records with members of these names.
template <class To, class From, class Step>
void each_field(To& to, From& from, Step step) {
  step(to.song, from.song);
  step(to.songs, from.songs);
  step(to.profiles, from.profiles);
  step(to.active_profiles, from.active_profiles);
  step(to.mixes, from.mixes);
  step(to.duck, from.duck);
  step(to.peer, from.peer);
  step(to.band_lock, from.band_lock);
  step(to.recovery_copy, from.recovery_copy);
  step(to.recovery_last, from.recovery_last);
  step(to.manager_id, from.manager_id);
  step(to.manager_protocol, from.manager_protocol);
}

// The whole band data's record check.
class Checks {
 public:
  virtual ~Checks() = default;
  // The checks of the band data with `candidate` in place of these fields; the first failing
  // check's text.
  virtual veltra_support::Status validate(const BandCopy& candidate) const = 0;
};

// What a hand-over reads: the band data and the parts of the app core around it.
struct View {
  BandView band;
  const nlohmann::json& config;  // the band configuration
  const std::string& device_id;
  const std::optional<std::string>& device_role;
  const peer::Runtime& band_link;
  const std::optional<Share>& share;
  const std::unique_ptr<osc::X32>& mixer;  // the mixer client while a mixer is connected
  const std::optional<std::string>& mixer_host;
  const std::filesystem::path& data_file;
  const std::shared_ptr<veltra_support::Clock>& clock;
  const Checks& checks;
};

// What a hand-over changes, and the app core's operations it needs.
class Host {
 public:
  virtual ~Host() = default;
  virtual Band band() = 0;
  virtual View view() const = 0;
  virtual std::optional<Share>& share() = 0;
  // Writes the band data to the data file.
  virtual veltra_support::Status save() = 0;
  // The attenuated mixes of all five members (body "duck_db"), read afresh from the mixer.
  virtual veltra_support::Result<Duck> attenuated_mixes(const nlohmann::json& body) = 0;
  // "Deze actie is alleen voor beheer" for any role but "admin".
  virtual veltra_support::Status admin_only(const std::string& role) const = 0;
  // The scene check before a read on the connected mixer; a failure drops the mixer link.
  virtual veltra_support::Status check_scene() = 0;
  // Lets go of the mixer: the background label read, then the mixer link.
  virtual void drop_mixer() = 0;
  // Puts a new band link runtime in place of the old one.
  virtual void replace_band_link(peer::Runtime runtime) = 0;
  // Empties the undo list.
  virtual void clear_undo() = 0;
};

// The content check of a recovery point against this app's data and band configuration.
veltra_support::Status snapshot_validate(const View& view, const Snapshot& snapshot);
// The leading app freezes the recovery point of a preparing lock and moves it to "securing".
veltra_support::Status prepare_checkpoint(Host& host, const global::Lock& lock);
// A member app keeps the leading app's recovery point for `lock` (no save).
veltra_support::Status receive_checkpoint(Host& host, const nlohmann::json& checkpoint, const global::Lock& lock,
                                          const std::string& leader_host, std::uint16_t port);
// The `include_last` of origin() and packet(): the last copy counts when no copy is held.
inline constexpr bool kIncludeLast = true;
// The leading app a held copy (or, on a member app, the configured one) belongs to.
std::optional<Origin> origin(const View& view, bool include_last);
// Refuses a hand-over while the old leading app still answers at `from` (may probe it).
veltra_support::Status original_closed(const View& view, const std::optional<Origin>& from);
// Every "recovery/..." path for `member` (a roster name or "admin").
veltra_support::Result<nlohmann::json> api(Host& host, const std::string& member, std::string_view path,
                                           const nlohmann::json& body);
// The exported hand-over packet for `member`; changes nothing.
veltra_support::Result<nlohmann::json> packet(const View& view, const std::string& member, bool include_last);
// Installs an exported hand-over packet.
veltra_support::Result<nlohmann::json> import_packet(Host& host, const std::string& member, const nlohmann::json& body,
                                                     const nlohmann::json& exported);
// The hand-over status (the state snapshot's "recovery").
nlohmann::json status(const View& view, const std::string& member);
// The answer to one authenticated request on the recovery share.
veltra_support::Result<nlohmann::json> drive_share(const View& view, bool include_last, const nlohmann::json& request);

}  // namespace korvala_core::takeover
