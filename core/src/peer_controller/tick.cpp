// The order of one band tick: (locked) pause check, mixer search upkeep, the local song input,
// the guided soundcheck's step and the recovery share, then the role's work is planned;
// (unlocked) the exchanges with the other copies; (locked) their outcome, and on the leading app
// the listening lock's step.
#include <korvala_core/peer/tick.hpp>

#include <korvala_core/peer/exchange.hpp>

#include "lock_step.hpp"
#include "member.hpp"

namespace korvala_core {

using nlohmann::json;

namespace {

// Requests that reach the Controller per tick; refused ones do not count.
constexpr int kServedPerTick = 4;
// How long a tick waits for a request whose hello it has just sent, so that a member app's
// exchange usually ends in the tick that accepted it.
constexpr std::chrono::milliseconds kRequestWait{20};

struct Serving {
  std::vector<peer::Stream> accepted;
  peer::Reception reception;
  std::map<std::string, std::string> codes;
  std::string coordinator;
  std::uint64_t generation = 0;
};

struct Plan {
  std::optional<peer_controller::ShareServing> share;
  std::optional<Serving> serving;
  std::optional<peer_controller::Contact> contact;
};

// The leading app keeps its band port bound (a retry at most every 2 s) and takes the
// connections already waiting (as many as its reception holds); the reception goes with them.
std::optional<Serving> plan_serving(Controller& c) {
  const auto& host = std::get<peer::Host>(c.data.peer->mode);
  if (!c.peer.listening()) {
    const auto now = c.clock->steady_now();
    if (now - c.peer.last_attempt < std::chrono::seconds(2)) return std::nullopt;
    c.peer.last_attempt = now;
    auto configured = peer::Runtime::configured(c.data.peer, *c.clock);
    if (!configured) {
      // Nothing to serve, but the lock still takes its step in a tick that tried to bind.
      c.peer.last_error = configured.error();
      return Serving{{}, {}, host.codes, c.data.device_id, c.peer.generation};
    }
    c.peer = std::move(configured).value();
  }
  auto arrivals = peer::accept_arrivals(c.peer.listener);
  if (arrivals.error) c.peer.last_error = std::move(arrivals.error);
  Serving serving{std::move(arrivals.streams), std::move(c.peer.reception), host.codes, c.data.device_id,
                  c.peer.generation};
  c.peer.reception = peer::Reception();
  return serving;
}

Plan plan(Controller& c) {
  if (c.paused || c.confirm_pending) return {};
  if (c.discovery) {
    c.discovery->poll();
    std::optional<std::pair<std::string, std::uint16_t>> announced;
    if (c.data.peer && c.data.peer->is_host() && c.peer.listening()) {
      announced.emplace(c.data.device_id, std::get<peer::Host>(c.data.peer->mode).port);
    }
    (void)c.discovery->advertise(announced);
  }
  c.ruvodezoru_tick();
  c.soundcheck.tick(c.scenes);
  Plan planned;
  planned.share = peer_controller::plan_share(c);
  if (!c.data.peer) return planned;
  if (c.data.peer->is_follow()) {
    planned.contact = peer_controller::plan_contact(c);
  } else {
    planned.serving = plan_serving(c);
  }
  return planned;
}

// Every waiting connection is read side by side, so none waits for another one's bytes; at most
// four requests a tick reach the Controller.
void serve(veltra_support::Guarded<Controller>& guarded, Serving& serving) {
  const auto generation = serving.generation;
  const peer::Handler handler = [&guarded, generation](json request) -> veltra_support::Result<json> {
    auto lock = guarded.lock();
    if (!lock) return veltra_support::fail("De bediening moet opnieuw worden gestart");
    Controller& c = **lock;
    if (c.peer.generation != generation || !c.data.peer || !c.data.peer->is_host()) {
      return veltra_support::fail("Bandverbinding onderbroken");
    }
    return c.receive_peer(std::move(request));
  };
  // The wire's time limits run on the real clock, as those of every band connection do.
  serving.reception.serve(std::move(serving.accepted), serving.codes, serving.coordinator, handler, kServedPerTick,
                          *veltra_support::system_clock(), kRequestWait);
}

}  // namespace

bool peer_tick(veltra_support::Guarded<Controller>& guarded) {
  Plan work;
  {
    auto lock = guarded.lock();
    if (!lock) return false;
    work = plan(**lock);
  }
  if (work.share) peer_controller::serve_share(guarded, *work.share);
  if (work.serving) {
    serve(guarded, *work.serving);
    auto lock = guarded.lock();
    if (!lock) return false;
    Controller& c = **lock;
    // Only while the band link the connections were served for is still the one in force.
    if (c.peer.generation == work.serving->generation && c.data.peer && c.data.peer->is_host()) {
      c.peer.reception = std::move(work.serving->reception);
      peer_controller::lock_step(c);
    }
  }
  if (work.contact) {
    const auto& contact = *work.contact;
    veltra_support::Status authenticated;
    veltra_support::Result<json> reply = json(nullptr);
    if (contact.authenticate_as) {
      authenticated = peer::authenticate(contact.ip, contact.port, contact.code, contact.member, contact.scene,
                                         *contact.authenticate_as);
    }
    if (authenticated) reply = peer::exchange(contact.ip, contact.port, contact.code, contact.request);
    auto lock = guarded.lock();
    if (!lock) return false;
    peer_controller::finish_contact(**lock, contact, authenticated, reply);
  }
  return true;
}

}  // namespace korvala_core
