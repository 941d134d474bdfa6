// The member app's side of the band tick: what one contact with the leading app sends and how
// its reply changes this app's data. The planning and the applying run with the app core's lock
// held; the talk in between runs without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/peer_controller/link.hpp>

namespace korvala_core::peer_controller {

struct Contact {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;
  std::string code;
  std::string member;
  std::string scene;
  std::optional<std::string> authenticate_as;  // the leading app's identity, when a probe must come first
  nlohmann::json request;
  std::uint64_t generation = 0;  // of the runtime the contact was planned with
};

// The contact of this tick, or none (paced to one a second, no fixed member, ...).
std::optional<Contact> plan_contact(const Parts& p);
// The request describing this app's state for `member`.
nlohmann::json member_request(const Parts& p, const std::string& member);
// Records the outcome of a contact: its probe (when one was needed) and its exchange. A reply
// that arrives after the configuration or the data it was asked for changed is dropped.
void finish_contact(const Parts& p, MemberHost& host, const Contact& contact,
                    const veltra_support::Status& authenticated, const veltra_support::Result<nlohmann::json>& reply);
// Applies the leading app's reply; on failure the data are as before (but for the notice, the
// start mixes and the soundcheck view).
veltra_support::Status apply_reply(const Parts& p, MemberHost& host, const std::string& member, bool restore,
                                   const std::string& leader_host, std::uint16_t port, const nlohmann::json& reply);

}  // namespace korvala_core::peer_controller
