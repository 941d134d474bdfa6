// The order of one band tick: (locked) pause check, mixer search upkeep, the local song input,
// the guided soundcheck's step and the recovery share, then the role's work is planned;
// (unlocked) the exchanges with the other copies; (locked) their outcome, and on the leading app
// the listening lock's step.
#include <korvala_core/peer_controller/tick.hpp>

#include <korvala_core/peer/exchange.hpp>

#include "lock_step.hpp"
#include "member.hpp"

namespace korvala_core::peer_controller {

using nlohmann::json;

namespace {

// Requests that reach the app core per tick; refused ones do not count.
constexpr int kServedPerTick = 4;
// How long a tick waits for a request whose hello it has just sent, so that a member app's
// exchange usually ends in the tick that accepted it.
constexpr std::chrono::milliseconds kRequestWait{20};

struct Serving {
  std::vector<peer::Accepted> accepted;
  peer::Reception reception;
  std::map<std::string, std::string> codes;
  std::string coordinator;
  std::uint64_t generation = 0;
};

struct Plan {
  std::optional<ShareServing> share;
  std::optional<Serving> serving;
  std::optional<Contact> contact;
};

// The leading app keeps its band port bound (a retry at most every 2 s) and takes the
// connections already waiting (as many as its reception holds); the reception goes with them.
std::optional<Serving> plan_serving(const Parts& p) {
  const auto& host = std::get<peer::Host>(p.data.peer->mode);
  if (!p.band_link.listening()) {
    const auto now = p.clock.steady_now();
    if (now - p.band_link.last_attempt < std::chrono::seconds(2)) return std::nullopt;
    p.band_link.last_attempt = now;
    auto configured = peer::Runtime::configured(p.data.peer, p.clock);
    if (!configured) {
      // Nothing to serve, but the lock still takes its step in a tick that tried to bind.
      p.band_link.last_error = configured.error();
      return Serving{{}, {}, host.codes, p.data.device_id, p.band_link.generation};
    }
    p.band_link = std::move(configured).value();
  }
  auto arrivals = peer::accept_arrivals(p.band_link.listener);
  if (arrivals.error) p.band_link.last_error = std::move(arrivals.error);
  Serving serving{std::move(arrivals.connections), std::move(p.band_link.reception), host.codes, p.data.device_id,
                  p.band_link.generation};
  p.band_link.reception = peer::Reception();
  return serving;
}

Plan plan(const Parts& p, Host& host) {
  if (p.paused || p.confirm_pending) return {};
  if (p.discovery) {
    p.discovery->poll();
    std::optional<std::pair<std::string, std::uint16_t>> announced;
    if (p.data.peer && p.data.peer->is_host() && p.band_link.listening()) {
      announced.emplace(p.data.device_id, std::get<peer::Host>(p.data.peer->mode).port);
    }
    (void)p.discovery->advertise(announced);
  }
  host.song_input_step();
  host.soundcheck_step();
  Plan planned;
  planned.share = plan_share(p);
  if (!p.data.peer) return planned;
  if (p.data.peer->is_follow()) {
    planned.contact = plan_contact(p);
  } else {
    planned.serving = plan_serving(p);
  }
  return planned;
}

// Every waiting connection is read side by side, so none waits for another one's bytes; at most
// four requests a tick reach the app core.
void serve(Core& core, Serving& serving) {
  const auto generation = serving.generation;
  const peer::Handler handler = [&core, generation](json request) -> veltra_support::Result<json> {
    veltra_support::Result<json> reply = veltra_support::fail("Bandverbinding onderbroken");
    const bool ran = core.locked([&](const Parts& p, Host& host) {
      if (p.band_link.generation != generation || !p.data.peer || !p.data.peer->is_host()) return;
      reply = host.answer_request(std::move(request));
    });
    if (!ran) return veltra_support::fail("De bediening moet opnieuw worden gestart");
    return reply;
  };
  // The wire's time limits run on the real clock, as those of every band connection do.
  serving.reception.serve(std::move(serving.accepted), serving.codes, serving.coordinator, handler, kServedPerTick,
                          *veltra_support::system_clock(), kRequestWait);
}

}  // namespace

bool tick(Core& core) {
  Plan work;
  if (!core.locked([&](const Parts& p, Host& host) { work = plan(p, host); })) return false;
  if (work.share) serve_share(core, *work.share);
  if (work.serving) {
    serve(core, *work.serving);
    const bool ran = core.locked([&](const Parts& p, Host& host) {
      // Only while the band link the connections were served for is still the one in force.
      if (p.band_link.generation == work.serving->generation && p.data.peer && p.data.peer->is_host()) {
        p.band_link.reception = std::move(work.serving->reception);
        lock_step(p, host);
      }
    });
    if (!ran) return false;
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
    if (!core.locked([&](const Parts& p, Host& host) { finish_contact(p, host, contact, authenticated, reply); })) {
      return false;
    }
  }
  return true;
}

}  // namespace korvala_core::peer_controller
