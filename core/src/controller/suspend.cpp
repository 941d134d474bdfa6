// Falling asleep after six idle hours and waking again: let go of the mixer and the other links,
// and on waking reconnect to the same mixer with the checks of a new connection, unless a stored
// attenuation or band lock must be confirmed first.
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core {

void Controller::suspend(bool asleep) {
  soundcheck.foreground(!asleep);
  ruvo_actions.confirmations.clear();
  if (paused == asleep) return;

  paused = asleep;
  connection_id = veltra_support::uuid_v4();
  scene_restore.reset();
  startmix_ticket.reset();
  undo.clear();
  live_reads.clear();
  master_reads.clear();

  if (asleep) {
    recorder.pause();
    usb_link.pause();
    lights.reset();
    if (x32) {
      const osc::Endpoint mixer = x32->mixer();
      resume_target = Endpoint{mixer.ip.value, mixer.port};
    } else {
      resume_target.reset();
    }
    drop_link(LinkDrop::kSuspend);
    discovery.reset();
    song_input.socket.reset();
    recovery_share.reset();
    peer = peer::Runtime(*clock);
    return;
  }

  confirm_pending = data.duck.has_value() || data.band_lock.has_value();
  if (confirm_pending) {
    live_error = "Herstelgegevens bewaard; bevestig herstel om verder te gaan";
    return;
  }
  if (auto configured = peer::Runtime::configured(data.peer, *clock); configured.ok()) {
    peer = std::move(configured).value();
  }
  if (!resume_target) return;
  const Endpoint target = *resume_target;
  resume_target.reset();
  resume_mixer(target);
}

void Controller::resume_mixer(const Endpoint& target) {
  std::vector<std::string> to_read;
  if (explicit_beheer()) {
    for (std::string_view name : kRoster) to_read.emplace_back(name);
  } else if (const auto owner = device_owner()) {
    to_read.push_back(*owner);
  }
  // Nobody waits for this answer: every failure shows as the live error.
  if (auto opened = open_link(osc::Ipv4{target.ip}, target.port, to_read); !opened.ok()) {
    live_error = opened.error();
  }
}

}  // namespace korvala_core
