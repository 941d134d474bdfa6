// The worker thread: reads the script's status about twice a second, judges whether it is
// alive, confirms the last command, sends each new command exactly once and, while a confirmed
// take records, a heartbeat at most every 2 s. It writes only the shared view.
#include <pthread.h>

#include <chrono>

#include <korvala_core/recorder/link.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::recorder {

using nlohmann::json;

namespace {

using SteadyPoint = veltra_support::Clock::SteadyPoint;

// How long controller_time may stand still before the script counts as not responding.
constexpr auto kAlive = std::chrono::seconds(3);
constexpr auto kUnconfirmed = std::chrono::seconds(15);
constexpr auto kHeartbeat = std::chrono::seconds(2);
// Ten slices of 50 ms make the half-second pause between passes; the split lets a stop request be
// noticed within about one slice.
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr int kSlices = 10;

// The status value of REAPER's "EXTSTATE\tVELTRA\tstatus\t{value}" answer.
veltra_support::Result<json> parse_status(std::string body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  // Skips exactly three tabs and keeps the rest whole, so a tab inside the value does no harm. In
  // "EXTSTATE\tVELTRA\tstatus\t{}" the value starts at index 23.
  std::size_t at = 0;
  for (int tab = 0; tab < 3; ++tab) {
    const std::size_t found = body.find('\t', at);
    if (found == std::string::npos) return veltra_support::fail("Quenmar-script ontbreekt");
    at = found + 1;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  const json status = json::parse(body.substr(at), nullptr, false);
  if (status.is_discarded()) return veltra_support::fail("Quenmar-script geeft geen geldige status");
  // The object test comes first because value() throws on other types. A status that passes has a
  // numeric controller_time, which update relies on when it calls at().
  if (!status.is_object() || status.value("version", json()) != json("0.1.0") ||
      !status.value("controller_time", json()).is_number()) {
    return veltra_support::fail("Quenmar-script ontbreekt of heeft een andere versie");
  }
  return status;
}

// Gives null for a missing key or a non-object, so the comparisons with script data cannot throw
// on an incomplete status.
json member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

// The command that awaits confirmation, without its "expected" member, and the moment just before
// its request went out.
struct Pending {
  json command;
  SteadyPoint sent;
};

// Lives on one thread, so its own fields need no lock. The view and the command channel are
// shared; their mutexes are held only briefly and never during a web request.
class Worker {
 public:
  Worker(Config config, std::uint16_t port, std::shared_ptr<SharedView> view, std::shared_ptr<Channel> commands,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<veltra_support::Clock> clock)
      : base_(config.host + ":" + std::to_string(port)),
        view_(std::move(view)),
        commands_(std::move(commands)),
        stop_(std::move(stop)),
        clock_(std::move(clock)),
        last_change_(clock_->steady_now()),
        last_heartbeat_(clock_->steady_now()) {}

  // The status is read and stored before a command is taken, so each command is checked against
  // the reading of the same pass. The stop flag is tested again after the read because that
  // request can block.
  void run() {
    while (!stopped()) {
      const auto read = get(base_, "GET/EXTSTATE/VELTRA/status");
      auto status = read.ok() ? parse_status(*read) : veltra_support::Result<json>(veltra_support::fail(read.error()));
      update(status);
      if (stopped()) return;
      take_command(status);
      heartbeat();
      for (int slice = 0; slice < kSlices; ++slice) {
        if (stopped()) return;
        clock_->sleep_for(kSlice);
      }
    }
  }

 private:
  bool stopped() const { return stop_->load(); }

  // Stores one reading in the view. A failed read clears the connection and the context but leaves
  // the last status and the pending command as they were.
  void update(const veltra_support::Result<json>& read) {
    const SteadyPoint now = clock_->steady_now();
    std::lock_guard lock(view_->mutex);
    View& view = view_->view;
    if (!read.ok()) {
      view.connected = false;
      view.context.clear();
      view.link_error = read.error();
      return;
    }
    const json& status = *read;
    // Any change counts as a sign of life, also a jump backwards after a script restart. With the
    // last change at 10 s, a reading at 12.9 s is fresh and one at 13 s is not.
    if (status.at("controller_time") != last_controller_time_) {
      last_controller_time_ = status.at("controller_time");
      last_change_ = now;
    }
    const bool fresh = now - last_change_ < kAlive;
    // Must run before the new status and connected flag are stored, since it compares them with
    // the previous ones. A difference in either gives the view a new context id.
    if (fingerprint(view.status) != fingerprint(status) || fresh != view.connected) {
      view.context = veltra_support::uuid_v4();
    }
    view.status = status;
    view.connected = fresh;
    view.status_at = now;
    judge(view, status, fresh, now);
    if (fresh) {
      if (!view.busy && view.context.empty()) view.context = veltra_support::uuid_v4();
      view.link_error.clear();
    } else {
      view.link_error = "Quenmar-script reageert niet. Controleer of er in Reaper een venster op bevestiging wacht";
    }
    // Once the status leaves "recording" the take is forgotten, which also ends the heartbeats.
    // This follows judge, which sets a take only while the state is recording.
    if (member(status, "state") != json("recording")) active_take_.reset();
  }

  // Settles the pending command under the view lock that update already holds; locking again here
  // would deadlock. Commands must carry client, seq and action, and song_start also session,
  // because at() throws on a missing key.
  void judge(View& view, const json& status, bool fresh, SteadyPoint now) {
    if (!pending_) return;
    const json& command = pending_->command;
    // Client and seq together identify the command, so another client's command with the same
    // number confirms nothing. A stale status confirms nothing either.
    if (fresh && member(status, "client") == command.at("client") && member(status, "seq") == command.at("seq")) {
      view.busy = false;
      view.uncertain = false;
      const json last_error = member(status, "last_error");
      view.error = last_error.is_string() ? last_error.get<std::string>() : std::string();
      // Heartbeats need a take that was confirmed without an error and is really recording; a
      // confirmed song_start alone is not enough.
      if (command.at("action") == "song_start" && view.error.empty() && member(status, "state") == json("recording")) {
        active_take_ = json{{"client", command.at("client")}, {"session", command.at("session")}};
      }
      pending_.reset();
    } else if (now - pending_->sent > kUnconfirmed) {
      // The pending command is kept after the timeout, so a late matching status can still confirm
      // it and clear the uncertainty.
      view.busy = false;
      view.uncertain = true;
      view.error = "Opdracht niet bevestigd; niet herhaald. Controleer Quenmar";
    }
  }

  // Handles at most one command per pass. It leaves the queue before the check, so a refused
  // command is dropped and not tried again.
  void take_command(const veltra_support::Result<json>& read) {
    json command;
    {
      std::lock_guard lock(commands_->mutex);
      if (commands_->commands.empty()) return;
      command = std::move(commands_->commands.front());
      commands_->commands.pop_front();
    }
    bool send = false;
    {
      std::lock_guard lock(view_->mutex);
      // The command names the fingerprint of the status it was based on; any change since then
      // refuses it. The read.ok() test must stay first, as it guards the dereference.
      send = read.ok() && member(command, "expected") == fingerprint(*read) && view_->view.connected;
      if (!send) {
        view_->view.busy = false;
        view_->view.error = "Quenmar-status is veranderd; opdracht niet verstuurd";
        return;
      }
    }
    // Serves only the check above and is not part of what the script receives.
    command.erase("expected");
    // Recorded before the request, because a request that reports failure may still have reached
    // the script. The next readings can then confirm it without a second send.
    pending_ = Pending{command, clock_->steady_now()};
    const auto sent = get(base_, "SET/EXTSTATE/VELTRA/cmd/" + encode(command));
    if (!sent.ok()) {
      std::lock_guard lock(view_->mutex);
      view_->view.error = sent.error() + "; bevestiging wordt nagevraagd, niet opnieuw verstuurd";
      view_->view.uncertain = true;
    }
  }

  // Sends only for an active take and a connected script. The timer restarts after the request
  // whatever its result, so a failed beat is not repeated early.
  void heartbeat() {
    if (!active_take_ || clock_->steady_now() - last_heartbeat_ < kHeartbeat) return;
    {
      std::lock_guard lock(view_->mutex);
      if (!view_->view.connected) return;
    }
    json beat = *active_take_;
    // A new tick makes each heartbeat value differ from the previous one, even within the same
    // take.
    beat["tick"] = veltra_support::uuid_v4();
    (void)get(base_, "SET/EXTSTATE/VELTRA/heartbeat/" + encode(beat));
    last_heartbeat_ = clock_->steady_now();
  }

  std::string base_;
  std::shared_ptr<SharedView> view_;
  std::shared_ptr<Channel> commands_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<veltra_support::Clock> clock_;
  // Starts as null, so the first valid status counts as a change.
  json last_controller_time_;
  SteadyPoint last_change_;
  std::optional<Pending> pending_;
  std::optional<json> active_take_;
  SteadyPoint last_heartbeat_;
};

}  // namespace

void worker(Config config, std::uint16_t port, std::shared_ptr<SharedView> view, std::shared_ptr<Channel> commands,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<veltra_support::Clock> clock) {
  (void)pthread_setname_np(pthread_self(), "korvala-recorde");  // Linux keeps 15 bytes of a name
  {
    // The inner scope destroys the worker before the channel is marked. The channel pointer is
    // copied and not moved, because it is needed again below.
    Worker running(std::move(config), port, std::move(view), commands, std::move(stop), std::move(clock));
    running.run();
  }
  std::lock_guard lock(commands->mutex);
  commands->receiver_gone = true;
}

}  // namespace korvala_core::recorder
