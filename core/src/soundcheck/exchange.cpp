// The band soundcheck exchange: the outgoing packet, the presence of the members' devices and
// the choice of the leading device to follow when several report a run.
#include <korvala_core/soundcheck/exchange.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include <korvala_core/api_values.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/soundcheck/records.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::fail;

namespace {

constexpr std::size_t kMaxPeers = 16;
constexpr std::uint64_t kMaxSeenMs = 6000;

bool unsigned_integer(const json& value) {
  // The unsigned test goes first: a value above the signed 64-bit range is accepted there and
  // never converted to a signed number. The second half takes non-negative numbers that are held
  // as signed.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// get_ref throws on another type, so the string test must stay in front.
bool uuid_value(const json& value) { return value.is_string() && uuid_text(value.get_ref<const std::string&>()); }

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// A peer whose run status was accepted, kept with the id of its device so that the choice can be
// remembered in followed_run.
struct Candidate {
  std::string peer_id;
  View view;
};

// Gives nothing unless both the run id and the revision are usable. The member still counts as
// present then, only without an acknowledgement.
std::optional<std::pair<std::string, std::uint64_t>> read_ack(const json& ack) {
  const json& run = member_or_null(ack, "run");
  const json& rev = member_or_null(ack, "rev");
  if (!uuid_value(run) || !unsigned_integer(rev)) return std::nullopt;
  return std::pair{run.get<std::string>(), rev.get<std::uint64_t>()};
}

// Picks in this order: the followed run while it is active, the only active run, and, if none is
// active, the followed run in its inactive state. Several active runs without an active followed
// one give null, so no leader is guessed. The pointer refers into `candidates` and lives no longer
// than that vector.
const Candidate* choose(const std::vector<Candidate>& candidates, const Band& band) {
  const Candidate* followed = nullptr;
  if (band.followed_run) {
    for (const Candidate& candidate : candidates) {
      // Device and run must both match: a new run on the same device does not count as the
      // followed one.
      if (candidate.peer_id == band.followed_run->first &&
          candidate.view.packet["run"] == json(band.followed_run->second)) {
        followed = &candidate;
        break;
      }
    }
  }
  std::vector<const Candidate*> active;
  for (const Candidate& candidate : candidates) {
    if (is_true(member_or_null(candidate.view.packet, "active"))) active.push_back(&candidate);
  }
  if (followed && is_true(member_or_null(followed->view.packet, "active"))) return followed;
  if (active.size() == 1) return active.front();
  if (active.empty()) return followed;
  return nullptr;
}

}  // namespace

json band_packet(json own_status, const std::optional<View>& view) {
  json packet{{"protocol", 1}, {"status", nullptr}, {"ack", nullptr}};
  if (member_or_null(own_status, "run").is_string()) {
    // A status that is too large in serialized bytes is sent with an empty "order"; the other
    // fields stay.
    if (own_status.dump().size() > kExportTrimBytes) own_status["order"] = json::array();
    packet["status"] = std::move(own_status);
  }
  if (view) {
    // Echoes the run and revision of the view held here; the receiving side parses this pair with
    // read_ack.
    packet["ack"] = json{{"run", member_or_null(view->packet, "run")}, {"rev", member_or_null(view->packet, "rev")}};
  }
  return packet;
}

// A wrong protocol or peer list rejects the answer before `band` or `view` is touched. A single
// bad entry is only skipped, so one faulty device does not hide the others.
veltra_support::Status band_receive(Band& band, std::optional<View>& view, bool own_run_active, const json& answer,
                                    View::Instant now) {
  const json& protocol = member_or_null(answer, "protocol");
  if (!answer.is_object() || !protocol.is_number_integer() || protocol.get<std::int64_t>() != 1) {
    return fail("Onbekende soundcheckverbinding");
  }
  const json& peers = member_or_null(answer, "peers");
  if (!peers.is_array() || peers.size() > kMaxPeers) return fail("Ongeldige soundcheckaanwezigheid");

  std::map<std::string, Presence> presence;
  std::vector<Candidate> candidates;
  for (const json& entry : peers) {
    const json& seen_ms = member_or_null(entry, "seen_ms");
    const json& member = member_or_null(entry, "member");
    const json& peer_id = member_or_null(entry, "peerid");
    if (!unsigned_integer(seen_ms) || seen_ms.get<std::uint64_t>() > kMaxSeenMs || !member.is_string() ||
        !is_member(member.get_ref<const std::string&>()) || !uuid_value(peer_id)) {
      continue;
    }
    const auto ago = std::chrono::milliseconds(seen_ms.get<std::uint64_t>());
    // The peer's age is turned into a local time: seen_ms 2000 gives a point two seconds before
    // `now`.
    const View::Instant seen = now - ago;
    Presence record{seen, read_ack(member_or_null(entry, "ack"))};
    // A member may report from several devices; the one seen last decides presence and
    // acknowledgement.
    const auto [place, inserted] = presence.try_emplace(member.get<std::string>(), record);
    if (!inserted && place->second.seen < seen) place->second = std::move(record);

    auto accepted = View::accept(std::nullopt, member_or_null(entry, "soundcheck"), now);
    // Presence was recorded above, so a member whose device reports no usable run still counts as
    // present.
    if (!accepted) continue;
    accepted->received = seen;
    const json& remaining = member_or_null(accepted->packet, "remaining_ms");
    if (remaining.is_number()) {
      // The remaining time was true when the peer was seen, so its age is taken off: 5000 ms left
      // and seen 2000 ms ago gives a deadline 3000 ms from now. A result below zero becomes `now`.
      const auto left = std::chrono::milliseconds(remaining.get<std::uint64_t>()) - ago;
      accepted->deadline = now + std::max(left, std::chrono::milliseconds(0));
    }
    candidates.push_back(Candidate{peer_id.get<std::string>(), std::move(*accepted)});
  }
  // The map is replaced as a whole, so members missing from this answer disappear.
  band.peers = std::move(presence);
  // A device with its own active run keeps track of presence but follows nobody.
  if (own_run_active) return {};

  const Candidate* chosen = choose(candidates, band);
  if (!chosen) return {};
  // When the held view supersedes the chosen packet, both the view and the followed run stay as
  // they are.
  if (view && view->supersedes(chosen->view.packet)) return {};
  band.followed_run = std::pair{chosen->peer_id, chosen->view.packet["run"].get<std::string>()};
  view = chosen->view;
  return {};
}

}  // namespace korvala_core::soundcheck
