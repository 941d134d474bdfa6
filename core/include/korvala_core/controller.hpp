// The application core: one Controller per process, shared as a ControllerHandle (a poisonable
// lock wrapper), that owns the band data, the built-in band configuration, the mixer client
// while a mixer is connected and the runtimes of the neighbouring subsystems. Every operation
// runs with the lock held, on the caller's thread. The operations are defined in
// core/src/controller/, one file per group named below; each checks, calls its subsystem and
// answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/bandhelper/input.hpp>
#include <korvala_core/data.hpp>
#include <korvala_core/discovery/service.hpp>
#include <korvala_core/fx/runtime.hpp>
#include <korvala_core/iem/api.hpp>
#include <korvala_core/iem/manager.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <korvala_core/recorder/link.hpp>
#include <korvala_core/ruvo_actions/actions.hpp>
#include <korvala_core/ruvo_read/read.hpp>
#include <korvala_core/scenes/catalog.hpp>
#include <korvala_core/scenes/restore_flow.hpp>
#include <korvala_core/soundcheck/exchange.hpp>
#include <korvala_core/soundcheck/runtime.hpp>
#include <korvala_core/soundcheck/view.hpp>
#include <korvala_core/soundcheck_v2/defaults.hpp>
#include <korvala_core/startmix/records.hpp>
#include <korvala_core/soundcheck_usb/link.hpp>
#include <korvala_core/startmix_api/ticket.hpp>
#include <korvala_core/status_lights/lights.hpp>
#include <korvala_core/takeover/share.hpp>
#include <korvala_core/undo.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {

namespace osc {
class X32;
}
namespace presentation {
class Refresh;
}

class Controller;
using ControllerHandle = std::shared_ptr<veltra_support::Guarded<Controller>>;
using Instant = veltra_support::Clock::SteadyPoint;

// The values of the Controller operations' switches, named at every call.
inline constexpr bool kViaSubscription = true;  // sync_read: from the subscription, not a live read
inline constexpr bool kRecover = true;          // connect: restore a stored attenuation afterwards
inline constexpr bool kOnlyChanged = true;      // change_selected: only the patched fields of a send
inline constexpr bool kFieldsOnly = true;       // fx_change_selected: only the patched FX return fields
inline constexpr bool kForce = true;            // read_fx: read even within the second

// The built-in band configuration document (never changed while the program runs).
const char* band_config_text();

class Controller {
 public:
  // A prepared listen-along switch awaiting its start (one attempt, 45 s).
  using IemPending = iem::Pending;
  // The assistant's confirmed readings and the mixer they belong to.
  using ReadCache = ruvo_read::Cache;
  struct Endpoint {
    std::uint32_t ip = 0;  // host byte order
    std::uint16_t port = 0;
  };

  // ---- Construction (controller.cpp) -------------------------------------------------------

  // Builds the Controller for the data file `path` ("mixes.json" in the data folder): the
  // built-in data, the neighbouring runtimes, then the data file. Fails only with
  // "Appopslag ontbreekt" (no parent folder) or a reader's text for the built-in document.
  static veltra_support::Result<Controller> create(const std::filesystem::path& path,
                                                   std::shared_ptr<veltra_support::Clock> clock =
                                                       veltra_support::system_clock());
  // The same, shared behind the lock wrapper.
  static veltra_support::Result<ControllerHandle> create_shared(const std::filesystem::path& path,
                                                                std::shared_ptr<veltra_support::Clock> clock =
                                                                    veltra_support::system_clock());

  Controller(Controller&&) noexcept;
  Controller& operator=(Controller&&) = delete;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // ---- The data file (data_file.cpp) ------------------------------------------------------

  // Writes the band data to the data file; the only writer of that file.
  veltra_support::Status save() const;
  // The checks of a whole candidate record, partly against the current data; the first
  // failing check's text.
  veltra_support::Status validate(const Data& candidate) const;

  // ---- Recovery points and the hand-over of the lead (takeover/, handover.cpp) --------------

  // The content check of a recovery point against this app's data.
  veltra_support::Status snapshot_validate(const takeover::Snapshot& snapshot) const;
  // The leading app freezes the recovery point of a preparing lock and moves it to "securing".
  veltra_support::Status prepare_checkpoint(const global::Lock& lock);
  // A member app keeps the leading app's recovery point for `lock` (no save).
  veltra_support::Status receive_checkpoint(const nlohmann::json& checkpoint, const global::Lock& lock,
                                            const std::string& host, std::uint16_t port);
  // The leading app a held copy (or, on a member app, the configured one) belongs to.
  std::optional<takeover::Origin> origin(bool include_last) const;
  // Refuses a hand-over while the old leading app still answers at `origin` (may probe it).
  veltra_support::Status original_closed(const std::optional<takeover::Origin>& origin) const;
  // Every "recovery/..." path for `member` (a roster name or "admin").
  veltra_support::Result<nlohmann::json> takeover_api(const std::string& member, std::string_view path,
                                                      const nlohmann::json& body);
  // The exported hand-over packet for `member`; changes nothing.
  veltra_support::Result<nlohmann::json> packet(const std::string& member, bool include_last) const;
  // Installs an exported hand-over packet.
  veltra_support::Result<nlohmann::json> import_packet(const std::string& member, const nlohmann::json& body,
                                                       const nlohmann::json& exported);
  // The hand-over status (the state snapshot's "recovery").
  nlohmann::json takeover_status(const std::string& member) const;
  // The answer to one authenticated request on the recovery share.
  veltra_support::Result<nlohmann::json> drive_recovery_share(bool include_last, const nlohmann::json& request) const;

  // ---- Band-wide listening lock (global/, band_lock.cpp) ------------------------------------

  // "mix/duck" on a leading app: creates, cancels or releases the band-wide lock.
  veltra_support::Result<nlohmann::json> peer_listen(const std::string& role, const nlohmann::json& body);
  // Ends a lock that wrote nothing to the mixer: the stored attenuation is dropped unwritten.
  veltra_support::Status cancel_unwritten();
  // Whether all five member apps are fresh and acknowledge `lock` on the same connection.
  bool quorum(const global::Lock& lock) const;

  // ---- Display scene (presentation/, band_config.cpp) ---------------------------------------

  // The band configuration document: the built-in one, unless another was put in its place.
  const nlohmann::json& config() const { return band_config; }
  // Puts another band's configuration document in place of this one.
  void replace_config(nlohmann::json other);
  // The band configuration's channel and bus lists filled in with the mixer's labels.
  nlohmann::json display_scene() const;

  // ---- Mixer connection (connection.cpp) ---------------------------------------------------

  // "live/connect" and "live/startup": body {"confirm": true, "host": private IPv4 text}; the
  // mixer on that address at port 10023. `recover` restores a stored attenuation afterwards.
  veltra_support::Result<nlohmann::json> connect(const std::string& role, const nlohmann::json& body, bool recover);
  // Identifies and checks the mixer at address:port, reads the mixes of `role` ("admin": all
  // five) and the labels, and only then keeps the client. {"connected": true, "info": identity}.
  veltra_support::Result<nlohmann::json> connect_target(const std::string& role, const std::string& host,
                                                        osc::Ipv4 address, std::uint16_t port, bool recover);
  // The band link's check before "live/connect" and "live/startup" (global/, band_lock.cpp).
  veltra_support::Status peer_connect_guard(const nlohmann::json& body) const;
  // "live/disconnect": drops the mixer link without touching the data file.
  void disconnect_mixer();

  // ---- Personal-mix editing (editing.cpp) --------------------------------------------------

  // The editability checks before any mix change; a failed stage check drops the mixer link.
  veltra_support::Status editable();
  veltra_support::Status editable_mix(const std::string& member);
  veltra_support::Status editable_base();
  // The scene check before a mixer write; a failure blocks the link.
  veltra_support::Status guard();
  // The same check unless one passed within the last second (a send's own check).
  veltra_support::Status recent_guard();
  // "mix/send": body {"channel": 17..32, "patch": {level_db | delta_db, pan, on}}. With
  // `only_changed` only the patched fields are written, else all three with their live values.
  veltra_support::Result<nlohmann::json> change_selected(const std::string& member, const nlohmann::json& body,
                                                         bool only_changed);
  // "mix/master": body {"target_member"?, "db"? | "delta_db"?}.
  veltra_support::Result<nlohmann::json> master(const std::string& role, const nlohmann::json& body);
  // Writes a mix to the mixer with read-back (only `channels` and no master when given); the
  // mix as it now stands. Without a mixer client an unchanged copy.
  veltra_support::Result<Mix> apply(const Mix& mix, const std::optional<std::vector<std::string>>& channels);
  // Stores the member's mix and saves; a failed save puts the previous mix back (and blocks a
  // live link, whose mixer already holds the change).
  veltra_support::Status commit(const std::string& member, const Mix& mix);
  // {"verified", "simulated", "mix"}: the answer of a mix change.
  nlohmann::json result(const Mix& mix) const;
  // Drops the mixer link after a failed check or an uncertain write; the message unchanged.
  std::string block(std::string message);
  std::string block(const osc::Error& error);
  // Re-reads the member's mix from the mixer into the band data (nothing without a client).
  veltra_support::Status sync_read(const std::string& member, bool via_subscription);
  // Writes several members' mixes and stores them; all or nothing in the band data.
  veltra_support::Status apply_all(const Mixes& mixes);

  // ---- Listen-along and personal FX sends (iem.cpp, fx.cpp; iem/api.hpp, fx/api.hpp) --------

  // Every "iem/..." path for `requester` (a band member, or "admin" for status and stop).
  veltra_support::Result<nlohmann::json> iem_api(const std::string& requester, std::string_view path,
                                                 const nlohmann::json& body);
  // Refreshes the member's six FX sends from the mixer (at most once a second unless `force`).
  veltra_support::Status read_fx(const std::string& member, bool force);
  // The member's FX panel; never fails.
  nlohmann::json fx_view(const std::string& member);
  // "mix/fx" on the mix of `member`; with `fields_only` only the patched FX return fields are written.
  veltra_support::Result<nlohmann::json> fx_change_selected(const std::string& member, const nlohmann::json& body,
                                                            bool fields_only);
  // Whether `operator_member` may change the FX sends of the mix of `mix_member`.
  bool fx_target_allowed(const std::string& operator_member, const std::string& mix_member) const;

  // ---- Undo list (undo_list.cpp) -----------------------------------------------------------

  static constexpr std::size_t kUndoLimit = 30;
  // Keeps the member's mix from just before a confirmed change (at most 30 entries in all).
  void remember(const std::string& member, Mix before);

  // ---- App API, users and roles, identity, songs (api.cpp, users.cpp, identity.cpp, ----------
  // ---- songs.cpp), web and assistant entries (browser.cpp, ruvo.cpp) -----------------------

  // One app API call: `path` with a JSON object `body`, the session token and the member the
  // call concerns (else the body's "member" when it is a text). A JSON answer or Dutch text.
  veltra_support::Result<nlohmann::json> api(std::string_view path, nlohmann::json body,
                                             const std::optional<std::string>& token,
                                             const std::optional<std::string>& member);
  // The caller's role for a session token: the local role, "Kies eerst je eigen mix" without
  // one, "Sessie verlopen. Koppel de app opnieuw." for any other token.
  veltra_support::Result<std::string> auth(const std::optional<std::string>& token) const;

  // The fixed user: `device_owner`, else `device_role` when it is a member name.
  std::optional<std::string> device_owner() const;
  // Whether this device holds the Beheer right (locally, or through its online rights).
  bool explicit_beheer() const;
  // "Deze actie is alleen voor Beheer op een beheertoestel" without the Beheer right.
  veltra_support::Status require_beheer() const;
  // The role this device works under, or none.
  std::optional<std::string> local_role() const;
  // The member whose mix a call of `role` may act on.
  veltra_support::Result<std::string> member(const std::string& role,
                                             const std::optional<std::string>& requested) const;
  // "Deze actie is alleen voor beheer" for any role but "admin".
  veltra_support::Status admin(const std::string& role) const;
  // The member's active profile slot for the current song, or none.
  std::optional<std::string> active(const std::string& member) const;
  // Sets the member's active slot for the current song (creating the song's map); no save.
  void set_active(const std::string& member, const std::optional<std::string>& slot);
  // "user/switch": the shown user, binding an unbound device, and a new session on a change.
  veltra_support::Result<nlohmann::json> switch_user(const std::string& role, const nlohmann::json& body);
  // Stores the shared band identity's device id (a UUID text).
  veltra_support::Status bind_suite_device(const std::string& device_id);
  // Stores the online rights for the bound band identity.
  veltra_support::Status set_online_rights(const std::string& device_id, bool beheer);

  // The device owner as the onboarding sees it.
  std::optional<std::string> suite_owner() const;
  // Accepts an onboarded member as the owner of a device that has none.
  veltra_support::Status onboarding_accept(const std::string& member);
  // Whether the owner may change from `expected_owner` to `member` now; changes nothing.
  veltra_support::Status identity_change_check(const std::optional<std::string>& expected_owner,
                                               const std::string& member) const;
  // The "Wie ben ik" change; on success every page must pair again.
  veltra_support::Status identity_change(const std::optional<std::string>& expected_owner, const std::string& member);

  // "song", "song/list" and "song/step": the current song and the song list.
  veltra_support::Result<nlohmann::json> song_api(std::string_view path, const nlohmann::json& body);
  // "profiles/export": the member's personal record, or for "admin" the whole data without the
  // device- and band-link-bound keys.
  veltra_support::Result<nlohmann::json> profiles_export(const std::string& role, const std::string& member) const;
  // "profiles/import": always refused.
  veltra_support::Result<nlohmann::json> profiles_import();

  // The role this desktop presents to paired browsers.
  std::optional<std::string> browser_role() const;
  // "mix/undo": takes back the member's newest change of the undo list.
  veltra_support::Result<nlohmann::json> undo_member(const std::string& member);
  // One request of a band member's web session, kept to the member's own mix (browser/request.hpp).
  veltra_support::Result<nlohmann::json> browser_api(const std::string& member, bool writable, std::string_view path,
                                                     const nlohmann::json& body,
                                                     const std::optional<std::string>& context);
  // The web view: the state of the member's edit target as a web member may see it.
  veltra_support::Result<nlohmann::json> browser_state(const std::string& member, bool writable);
  // Fails unless `context` is a fresh browser context of `member` (browser/request.hpp).
  veltra_support::Status check_browser_context(const std::string& member, const std::optional<std::string>& context);
  // The 32 MAC bytes binding `member`, `millis` and the live situation.
  std::string browser_mac(const std::string& member, std::uint64_t millis) const;

  // The assistant's access check: "{owner}:{role}" for a valid session.
  veltra_support::Result<std::string> ruvo_access(const std::optional<std::string>& token) const;
  // The assistant's read-only view of the own mix and of mixer sections ("inspect/read"):
  // a live reading, the last confirmed reading while no mixer is connected, or "unavailable".
  veltra_support::Result<nlohmann::json> ruvo_read(const std::string& member, bool beheer_view,
                                                   const nlohmann::json& body);

  // ---- Member-scope assistant actions (ruvo.cpp, ruvo_actions/) -----------------------------

  // A member tool request of this app's tools handler, for the device owner; `context` is the
  // requester's actor text.
  veltra_support::Result<nlohmann::json> ruvo_local(const std::string& context, const nlohmann::json& request);
  // A member tool request of a paired browser ("web:{issuer}:{id}") for the session's member.
  veltra_support::Result<nlohmann::json> ruvo_browser(const std::string& context, const std::string& member,
                                                      bool may_write, const nlohmann::json& request);
  // The common refusals and the dispatch of "read", "prepare" and "execute".
  veltra_support::Result<nlohmann::json> ruvo_scoped(const std::string& context, const std::string& member,
                                                     bool may_write, bool browser, const nlohmann::json& request);
  // Checks one proposed change {tool: "propose_my_mix_change", input} of the member's own mix
  // against a fresh live read: the card's lines and warnings and the fence to keep.
  veltra_support::Result<ruvo_actions::Proposal> ruvo_proposal(const std::string& member,
                                                                const nlohmann::json& request);

  // The soundcheck fence: the local runtime, or a leading app's status younger than 30 s.
  bool soundcheck_fenced() const;
  // The FX check of "mix/fx".
  veltra_support::Status fx_check(const std::string& member) const;
  bool mixer_connected() const { return x32 != nullptr; }

  // ---- Scene backups (scenes.cpp; scenes/api.hpp) ------------------------------------------

  // Every "scene/" path of the app API: the catalog, capture, inspection and the confirmed
  // restore. A JSON answer or a Dutch text.
  veltra_support::Result<nlohmann::json> scene_backup_api(std::string_view path, const nlohmann::json& body);
  // ---- Guided soundcheck (soundcheck.cpp, soundcheck/) ----------------------------------------

  // Every "soundcheck/..." path for `role`; only "soundcheck/status" is open to every role.
  veltra_support::Result<nlohmann::json> soundcheck_api(const std::string& role, std::string_view path,
                                                        nlohmann::json body);
  // The soundcheck status for `role` (the administrator form with the followers for "admin").
  nlohmann::json soundcheck_status(const std::string& role) const;
  // The common check before a run starts: the connected mixer's address, or the refusal.
  veltra_support::Result<osc::Endpoint> soundcheck_start_allowed(const std::string& role);
  // The app window's visibility as the shell reports it; from then on the page's reports count
  // no more.
  void soundcheck_native_visibility(bool visible);
  // Every "soundcheck/v2/..." path after its prefix (`rest`): the advice round's configuration,
  // start, commands and refusals (soundcheck_v2/).
  veltra_support::Result<nlohmann::json> soundcheck_v2_api(const std::string& role, std::string_view rest,
                                                           nlohmann::json body);

  // ---- Soundcheck services to other subsystems (soundcheck.cpp, soundcheck_v2/) -------------

  // The advice round's default configuration: its measuring steps and target settings.
  soundcheck_v2::Config soundcheck_v2_defaults() const;
  // Whether the active soundcheck basis (or the advice round) allows this mixer.
  bool soundcheck_model_permitted(std::string_view model, std::string_view firmware) const;

  // ---- Band soundcheck and reference tone (soundcheck.cpp, soundcheck/, soundcheck_usb/) ----

  // The packet for the band soundcheck exchange, and the relay's answer applied to the
  // members' presence and the band soundcheck view.
  nlohmann::json soundcheck_band_export() const;
  veltra_support::Status soundcheck_band_receive(const nlohmann::json& answer);
  // "soundcheck/v2/reference/status", ".../play" and ".../stop"; `rest` follows "reference/".
  veltra_support::Result<nlohmann::json> soundcheck_reference_api(const std::string& role, std::string_view rest,
                                                                  const nlohmann::json& body);

  // ---- Start mixes (startmix.cpp; startmix_api/api.hpp) ------------------------------------

  // Every "startmix/..." path for `user` ("admin" or a member name).
  veltra_support::Result<nlohmann::json> startmix_api(const std::string& user, std::string_view path,
                                                      const nlohmann::json& body);
  // The member whose start mixes the call means.
  veltra_support::Result<std::string> startmix_member(const std::string& user, const nlohmann::json& body) const;
  // The mixer model code the start mixes are for.
  veltra_support::Result<std::string> startmix_model(const nlohmann::json& body) const;
  // The band-wide start-mix settings: "settings.json", or the defaults while there is none.
  veltra_support::Result<startmix::Config> startmix_config() const;
  // The compact JSON text of the nine values a start-mix confirmation is bound to.
  std::string startmix_context() const;

  // ---- Groups, mix profiles, listening mode, checked recovery (group_change.cpp, -------------
  // ---- mix_profiles.cpp, listening_mode.cpp, checked_recovery.cpp) --------------------------

  // "mix/group": one step for every audible channel of a channel group in the member's mix,
  // by {"delta_db"} (0.5 dB steps, at most 3) or so that the loudest lands on {"level_db"}.
  veltra_support::Result<nlohmann::json> group(const std::string& member, const nlohmann::json& body);
  // "profile/save", "profile/compare" and "profile/load" of slot "A" or "B" of the current song.
  veltra_support::Result<nlohmann::json> profile(const std::string& member, std::string_view path,
                                                 const nlohmann::json& body);
  // The attenuated mixes of all five members (body "duck_db", default -26 dB, -40 to -12).
  veltra_support::Result<Duck> prepare_duck(const nlohmann::json& body);
  // The listening mode on or off ({"active": bool, "duck_db"?}); Beheer only.
  veltra_support::Result<nlohmann::json> duck(const std::string& role, const nlohmann::json& body);
  // Whether "live/recover" may run for `role` on this device.
  bool checked_recovery_available(std::string_view role) const;
  // "live/recover": the confirmed checked recovery of a stored duck over the same mixer.
  veltra_support::Result<nlohmann::json> checked_recovery(const std::string& role, const nlohmann::json& body);
  // Records a failed checked restore (duck kept and marked pending, link blocked); answers `error`.
  std::string recovery_failed(const std::string& error);
  // Removes the band lock (a stored recovery copy becomes the last one) and saves.
  veltra_support::Status release_lock();

  // ---- Local song input (ruvodezoru/, song_input.cpp) ---------------------------------------

  // "ruvodezoru/start", "ruvodezoru/stop" and "ruvodezoru/automatic" with the body's "port".
  veltra_support::Result<nlohmann::json> ruvodezoru_api(std::string_view path, const nlohmann::json& body);
  // The song input's status object (the state snapshot's "ruvodezoru").
  nlohmann::json ruvodezoru_status() const;
  // Binds the song input on 127.0.0.1:`port`; an old socket stays bound when this fails.
  veltra_support::Status bind_song_input(std::uint16_t port);
  // The band tick's step: the automatic bind, then every waiting datagram.
  void ruvodezoru_tick();

  // ---- Band link setup, requests and profile exchange (peer_controller/, band_link.cpp) -----

  // "peer/host", "peer/join" (`role` is then the device owner) and "peer/stop": a new runtime
  // for the new configuration, saved; the status for `role`.
  veltra_support::Result<nlohmann::json> configure_peer(const std::string& role, std::string_view path,
                                                        const nlohmann::json& body);
  // "peer/status": the band link as `role` may see it (band codes for "admin" only).
  nlohmann::json peer_status(const std::string& role) const;
  // A member app's band request on the leading app, its seal already checked: the reply.
  veltra_support::Result<nlohmann::json> receive_peer(nlohmann::json request);
  // The member's part of the band profiles: profile name -> slot -> mix.
  nlohmann::json personal_profiles(const std::string& member) const;
  // Replaces the member's part of the band profiles with a checked package (in memory only).
  veltra_support::Status install_personal(const std::string& member, const nlohmann::json& package);
  // The digest of the band configuration document.
  std::string scene_digest() const;

  // ---- State snapshot, pause and resume, diagnostic snapshot (state.cpp, suspend.cpp, -------
  // ---- diagnostic.cpp) ----------------------------------------------------------------------

  // The state snapshot for `role` showing the mix of `member(role, requested)` (whose error is
  // the only one); drives the label refresh, the scene check and the live read of the shown mix
  // (through its pair's subscription) at most once a second each, and, for "admin", the other
  // members' master reads at most every 3 s.
  veltra_support::Result<nlohmann::json> state(const std::string& role, const std::optional<std::string>& requested);
  // Whether the member's stored mix differs from the active profile slot of the current song.
  bool profile_dirty(const std::string& member) const;
  // Whether the FX panel of the shown member may be controlled from this device.
  bool fx_controllable(const std::string& view_member) const;
  // Sleep (true) lets go of the mixer and the links; waking reconnects to the mixer that was
  // connected unless a stored duck or band lock must be confirmed first. Never fails.
  void suspend(bool asleep);
  // This app's record of the diagnostic report; reads only.
  nlohmann::json diagnostic_snapshot(const std::string& version) const;

  // ---- Owned parts, in order ---------------------------------------------------------------
  // Made in this order and dropped in the reverse; the parts that only the Controller's own
  // members touch are private, the others are read and set by the app's runtime and the tests.

 private:
  nlohmann::json band_config;
  std::uint64_t band_config_revision = 0;  // counts the replacements, for the snapshot's parts
 public:
  Data data;
  std::filesystem::path path;
  std::unique_ptr<osc::X32> x32;  // the mixer client while a mixer is connected
  std::optional<std::string> mixer_host;
  std::optional<std::string> session_token;
  std::optional<std::string> user;
  std::vector<Undo> undo;
  std::shared_ptr<presentation::Refresh> label_refresh;  // the background label read, or none
  std::map<std::string, Instant> live_reads;
 private:
  std::map<std::string, Instant> master_reads;
 public:
  std::optional<std::string> live_error;
  std::optional<std::string> storage_warning;
  peer::Runtime peer;
  std::optional<takeover::Share> recovery_share;
  bandhelper::Input song_input;
  std::optional<discovery::Service> discovery;
  // The mDNS backend a new search uses; empty means the built-in responder (tests plug in fakes).
  discovery::MdnsFactory discovery_mdns;
  std::string connection_id;
  std::string context_key;  // made anew in each process; never stored or shown
  scenes::Catalog scenes;
  std::optional<startmix_api::Ticket> startmix_ticket;
 private:
  std::optional<IemPending> iem_pending;
  std::optional<scenes::RestorePreview> scene_restore;  // the pending restore preview
 public:
  iem::Manager iem;
  recorder::Link recorder;
 private:
  status_lights::Lights lights;
  fx::Runtime fx;
  ReadCache read_cache;
 public:
  ruvo_actions::Actions ruvo_actions;
  soundcheck::Runtime soundcheck;
 private:
  soundcheck_usb::Link usb_link;
 public:
  std::optional<soundcheck::View> soundcheck_view;  // the leading device's soundcheck
 private:
  soundcheck::Band soundcheck_band;                 // presence and the followed run

  // ---- Plain values ------------------------------------------------------------------------

  Instant last_scene_check;
  Instant labels_read_at;
 public:
  std::optional<Endpoint> resume_target;
  bool storage_blocked = false;
  bool band_listening = false;
  bool paused = false;
  bool confirm_pending = false;

  // The clock seam every timer of the Controller reads.
  std::shared_ptr<veltra_support::Clock> clock;

 private:
  Controller(std::shared_ptr<veltra_support::Clock> clock, const std::filesystem::path& path,
             peer::Runtime idle_peer, scenes::Catalog catalog, iem::Manager manager, recorder::Link link,
             soundcheck::Runtime runtime);
  // Reads the data file at start: adopts a usable record, else copies the file aside or
  // blocks storage.
  void load_data_file();

  // App API helpers (api.cpp, users.cpp) and the handlers of the API's path table (api.cpp).
  struct Routes;
  bool token_matches(const std::optional<std::string>& token) const;
  nlohmann::json bootstrap() const;
  veltra_support::Result<nlohmann::json> pair(const nlohmann::json& body);
  veltra_support::Status api_fence(std::string_view path) const;
  veltra_support::Status listen_along_guard() const;
  bool hosts_band_link() const;
  bool follows_leading_app() const;
  // Saves; on failure puts `before` back and answers the save error.
  veltra_support::Status save_or_restore(Data before);
  // A new view: no pending scene restore, no read times, a new connection id.
  void forget_view_state();
  // The snapshot's upkeep (state.cpp).
  void drive_label_refresh();
  void upkeep_live(const std::string& view_member, bool admin_view);
  void iem_observe();
  // Stops and drops a running background label read; its late result is discarded.
  void stop_label_refresh();
  // The last snapshot's display scene and mixes with what each was built from; a snapshot of
  // the same configuration, labels and mixes copies them instead of building them again.
  struct SnapshotParts {
    std::optional<std::pair<std::uint64_t, presentation::Labels>> scene_from;  // config revision, labels
    nlohmann::json scene;
    std::optional<std::pair<Mixes, bool>> mixes_from;  // the stored mixes, connected
    nlohmann::json mixes;
  };
  SnapshotParts snapshot_parts;
  // The two ends of the mixer link (connection.cpp) and the reconnection on waking (suspend.cpp).
  // Every drop lets go of the client and its background label read, clears the listen-along's
  // confirmed routing and the read times and makes a new connection id; its reason decides what
  // else goes.
  enum class LinkDrop {
    kDisconnect,    // "live/disconnect", and the assistant's reconnect that met another mixer
    kBlocked,       // a failed check or read, or an uncertain write (block)
    kReconnect,     // the start of a new connection
    kSuspend,       // falling asleep
    kHandOver,      // a member app released from the band lock
    kSceneRestore,  // after a scene restore attempt
  };
  // drop_link drops the link for `reason`; the live error is then cleared (kDisconnect,
  // kHandOver), `notice` (kBlocked, kSceneRestore) or kept. open_link identifies the mixer at
  // address:port and checks its scene, reads the mixes of `members` and the labels, and only then
  // keeps the client; a failed identification or label read is also the live error.
  void drop_link(LinkDrop reason, std::string notice = {});
  veltra_support::Status open_link(osc::Ipv4 address, std::uint16_t port, const std::vector<std::string>& members);
  void resume_mixer(const Endpoint& target);
  // The contexts given to takeover, global, peer_controller and ruvodezoru.
  class TakeoverHost;
  class ListeningLockHost;
  class BandLinkHost;
  class SongInputHost;
  friend bool peer_tick(veltra_support::Guarded<Controller>& controller);
  // The contexts of listen-along, FX sends, scene backups, start mixes and web requests.
  class IemHost;
  class FxHost;
  class ScenesHost;
  class StartmixReads;
  class StartmixChecks;
  class BrowserHost;
  // The adapters of the assistant and the soundcheck (ruvo_host.cpp, soundcheck_host.cpp).
  class RuvoHost;
  class SoundcheckHost;
};

// One band tick (peer_controller/tick.hpp, band_link.cpp). False when the Controller is poisoned.
bool peer_tick(veltra_support::Guarded<Controller>& controller);

}  // namespace korvala_core
