// The recording link as the Controller sees it: the state JSON, the four API paths and the
// pause. Every operation runs under the Controller lock and takes the view's mutex second.
#include <korvala_core/recorder/link.hpp>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::recorder {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kStale = "Lees eerst de actuele Quenmar-status; deze bediening is vervallen";

// Null for a missing key and also for a value that is not an object, so an empty status can be
// queried like a full one.
json member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

bool headless() {
  const char* value = std::getenv("KORVALA_HEADLESS");
  return value && std::string_view(value) == "1";
}

// The caller must hold the view's mutex. An uncertain command counts as busy, and the last known
// recording state counts even when the connection is gone.
bool busy_or_recording(const View& view) {
  return view.busy || view.uncertain || member(view.status, "state") == json("recording");
}

bool connected_now(const View& view, veltra_support::Clock::SteadyPoint now) {
  return view.connected && view.status_at && now - *view.status_at < std::chrono::seconds(3);
}

}  // namespace

Link Link::create(const std::filesystem::path& settings, std::shared_ptr<veltra_support::Clock> clock) {
  Link link;
  link.path_ = settings;
  link.clock_ = std::move(clock);
  Loaded loaded = load(settings);
  link.config_ = std::move(loaded.config);
  if (loaded.damaged) link.view_->view.error = kDamaged;
  // A blocked link gets no worker from state() and refuses searching and control. No thread starts
  // here in any case; that waits for the first call to state().
  link.blocked_ = loaded.damaged || headless();
  return link;
}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    // The own worker must be told to stop before stop_ is replaced, because it is detached and
    // that flag is the only way to reach it.
    pause();
    sender_ = std::move(other.sender_);
    path_ = std::move(other.path_);
    config_ = std::move(other.config_);
    meters_ = std::move(other.meters_);
    view_ = std::move(other.view_);
    stop_ = std::move(other.stop_);
    port_ = other.port_;
    blocked_ = other.blocked_;
    searched_ = other.searched_;
    clock_ = std::move(other.clock_);
  }
  return *this;
}

Link::~Link() {
  // Only signals and does not wait, since a detached thread cannot be joined. The worker has its
  // own shared references, so it does not need the Link to finish.
  if (stop_) stop_->store(true);
}

void Link::pause() {
  if (!stop_) return;
  // The flag goes first, then the sender is dropped and the view replaced. The old worker keeps
  // the old view, so anything it still writes there cannot show up in the new state. The empty
  // sender_ makes the next state() start a new worker.
  stop_->store(true, std::memory_order_seq_cst);
  sender_.reset();
  view_ = std::make_shared<SharedView>();
}

// Takes over the address found by a search. While a command is busy or uncertain or a recording
// runs, the address stays in the view and is tried again at the next call.
void Link::adopt_found_mac() {
  std::optional<std::string> found;
  std::string name;
  {
    std::lock_guard lock(view_->mutex);
    View& view = view_->view;
    if (!view.busy && !view.uncertain && member(view.status, "state") != json("recording")) {
      found = std::move(view.found_host);
      view.found_host.reset();
      // Copied out now because pause() may replace the view that holds it.
      name = view.mac_name;
    }
  }
  if (!found || *found == config_.host) return;
  Config next = config_;
  next.host = *found;
  // Saved before anything changes: if this fails, the current host and its worker stay in use and
  // only an error is shown.
  if (auto saved = save(path_, next); !saved.ok()) {
    std::lock_guard lock(view_->mutex);
    view_->view.discovery_error = "Gevonden Mac niet opgeslagen: " + saved.error();
    return;
  }
  pause();
  config_ = std::move(next);
  view_->view.mac_name = std::move(name);
}

void Link::start_worker() {
  // The automatic search runs at most once per Link, and only on the standard port.
  if (!searched_ && port_ == kWebPort) {
    searched_ = true;
    find_mac(false);
  }
  // A new flag is needed for each worker, because the old one stays set after a pause.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<Channel>();
  try {
    // The thread receives copies of the settings and of the shared pointers, so it does not refer
    // to the Link itself. sender_ is set only after the start succeeds; if it fails, the next
    // state() tries again.
    std::thread(worker, config_, port_, view_, channel, stop_, clock_).detach();
    sender_ = std::move(channel);
  } catch (const std::system_error& error) {
    std::lock_guard lock(view_->mutex);
    view_->view.error = error.what();
  }
}

// More than a read: it may switch to a found host and start the worker. Adopting comes first, so a
// new worker starts with the new address. It takes the view's mutex itself, so a caller must not
// hold that already.
json Link::state() {
  adopt_found_mac();
  if (!blocked_ && !sender_) start_worker();
  std::lock_guard lock(view_->mutex);
  const View& view = view_->view;
  const bool connected = connected_now(view, clock_->steady_now());
  const json& status = view.status;
  const bool recording = connected && member(status, "state") == json("recording");
  const bool can_start = connected && !view.busy && !view.uncertain && member(status, "state") == json("ready") &&
                         member(status, "project_available") == json(true) &&
                         member(status, "project_selected") == json(true) && member(status, "device_ok") == json(true);
  return json{{"busy", view.busy},
              {"can_start", can_start},
              {"can_stop", (recording || view.uncertain) && !view.busy},
              {"connected", connected},
              {"context", view.context},
              {"discovery_error", view.discovery_error},
              {"elapsed", member(status, "elapsed")},
              {"error", view.link_error.empty() ? view.error : view.link_error},
              {"finding", view.finding},
              {"host", config_.host},
              {"input_meters", meters_.view(member(status, "input_meters"), connected, clock_->steady_now())},
              {"mac_name", view.mac_name},
              {"recording", recording},
              {"remote_state", member(status, "state")},
              {"song", member(status, "song")},
              {"uncertain", view.uncertain}};
}

// Paths and field names are checked before anything is done. The state and find paths allow no
// fields at all, so their body must be an empty object.
Result<json> Link::api(std::string_view path, const json& body, const std::string& song, std::uint64_t index) {
  if (!body.is_object()) return fail("Ongeldige Quenmar-opdracht");
  std::vector<std::string_view> keys;
  if (path == "recorder/host") {
    keys = {"host"};
  } else if (path == "recorder/control") {
    keys = {"action", "context", "song"};
  } else if (path != "recorder/state" && path != "recorder/find") {
    return fail("Onbekende Quenmar-functie");
  }
  for (const auto& [key, value] : body.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return fail("Onbekend veld in Quenmar-opdracht");
  }

  if (path == "recorder/state") return state();
  if (path == "recorder/find") {
    {
      // Held only for this check, since state() below locks the same mutex.
      std::lock_guard lock(view_->mutex);
      if (busy_or_recording(view_->view)) return fail("Zoek de opname-Mac na de lopende opname of opdracht");
    }
    if (blocked_) return fail("Mac-zoeken is uitgeschakeld in deze testomgeving");
    find_mac(true);
    return state();
  }
  if (path == "recorder/host") {
    {
      std::lock_guard lock(view_->mutex);
      if (busy_or_recording(view_->view)) {
        return fail("Stop de opname en wacht op bevestiging voordat je het Quenmar-adres wijzigt");
      }
    }
    const json given = member(body, "host");
    VELTRA_ASSIGN(std::string address, host(given.is_string() ? given.get<std::string>() : std::string()));
    Config next = config_;
    next.host = std::move(address);
    // Saving comes first, so a failure leaves the running worker and the old host untouched.
    VELTRA_TRY(save(path_, next));
    pause();
    config_ = std::move(next);
    return state();
  }

  // "recorder/control"
  const json shown = state();
  const json action = member(body, "action");
  if (!action.is_string()) return fail("Kies starten of stoppen");
  // The caller must name the song that is current now, so a request made for an earlier song is
  // refused.
  if (member(body, "song") != json(song)) return fail("Het nummer is veranderd; lees de weergave opnieuw");
  const bool start = action == "start";
  if (!start && action != "stop") return fail("Alleen opname starten en stoppen is hier beschikbaar");

  json command;
  {
    std::lock_guard lock(view_->mutex);
    View& view = view_->view;
    const json context = member(body, "context");
    // The context ties the request to the status it was based on. It is cleared once a command is
    // accepted, so repeating the same request fails here instead of sending a second command.
    if (blocked_ || shown.at("connected") != json(true) || view.busy || !context.is_string() ||
        context.get<std::string>().empty() || context.get<std::string>() != view.context) {
      return fail(kStale);
    }
    if (start) {
      if (shown.at("can_start") != json(true)) {
        return fail("Zet eerst een avond klaar in Quenmar; er wordt geen tweede take gestart");
      }
      const std::string trimmed = veltra_support::trim(song);
      if (song.size() > 320 || trimmed.empty() || !veltra_support::valid_utf8(song) ||
          veltra_support::has_control(song) || index < 1 || index > 9'999) {
        return fail("Kies eerst een geldig nummer");
      }
    } else if (shown.at("can_stop") != json(true)) {
      return fail("Er loopt geen bevestigde opname om te stoppen");
    }
    if (config_.seq > kMaxSeq) return fail("Quenmar-volgnummers op");
    Config next = config_;
    next.seq += 1;
    // The new number is on disk before the command can leave. After 41, the file holds 42 before
    // command 42 is queued, so a crash may skip a number but does not use one twice.
    VELTRA_TRY(save(path_, next));
    // Start and stop have the same shape. The expected field carries the status values on which
    // this command was based, read under the same lock as the context.
    command = json{{"action", start ? "song_start" : "song_stop"},
                   {"client", next.client},
                   {"seq", next.seq},
                   {"session", veltra_support::uuid_v4()},
                   {"title", song},
                   {"index", index},
                   {"duration_s", 0},
                   {"expected", fingerprint(view.status)}};
    // Busy is set before the command is queued, so this write cannot undo what the worker reports
    // about it.
    view.busy = true;
    view.error.clear();
    view.context.clear();
    config_ = std::move(next);
  }
  bool delivered = false;
  if (sender_) {
    std::lock_guard lock(sender_->mutex);
    if (!sender_->receiver_gone) {
      sender_->commands.push_back(std::move(command));
      delivered = true;
    }
  }
  // With no worker to take the command, busy is cleared again, or it would block later requests.
  // The sequence number stays used, and the context stays empty.
  if (!delivered) {
    std::lock_guard lock(view_->mutex);
    view_->view.busy = false;
    return fail("Quenmar gestopt; opdracht niet verstuurd");
  }
  return state();
}

// Judges a command by the identity from command_identity: the connected status must carry the same
// client and sequence. If the command was 42 and the status still shows 41, the outcome is
// uncertain. On a match, an empty last_error means verified and any text means rejected.
json Link::confirmation(const json& identity) {
  const json shown = state();
  std::lock_guard lock(view_->mutex);
  const json& status = view_->view.status;
  const bool confirmed = shown.at("connected") == json(true) && member(status, "client") == member(identity, "client") &&
                         member(status, "seq") == member(identity, "seq");
  const json last_error = member(status, "last_error");
  const std::string error = last_error.is_string() ? last_error.get<std::string>() : std::string();
  if (!confirmed) {
    return json{{"state", "uncertain"},
                {"is_error", true},
                {"content", "Quenmar-uitkomst nog niet bevestigd. Controleer de status; er is niets opnieuw verstuurd."}};
  }
  if (error.empty()) {
    return json{{"state", "verified"}, {"is_error", false}, {"content", "Quenmar heeft de opdracht bevestigd. Geen herhaling."}};
  }
  return json{{"state", "rejected"}, {"is_error", true}, {"content", error}};
}

// Names the most recently saved command, so it has to be read before another command raises the
// sequence.
json Link::command_identity() const { return json{{"client", config_.client}, {"seq", config_.seq}}; }

// Unlike state(), this changes nothing: it adopts no host and starts no worker. Prepared reflects
// the last known status, even when connected is false.
json Link::diagnostic_status() const {
  std::lock_guard lock(view_->mutex);
  const View& view = view_->view;
  return json{{"connected", connected_now(view, clock_->steady_now())},
              {"prepared", member(view.status, "state") == json("ready")},
              {"last_error", view.link_error.empty() ? view.error : view.link_error}};
}

}  // namespace korvala_core::recorder
