// The "pair" step of an online web session. The browser signs its proof over the grant it is
// offered, so the grant is made before the proof; it is recorded, and the code used up, only
// once the proof holds, so a browser that cannot prove its key leaves nothing behind.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

struct PairingOffer {
  grants::Grant grant;
  std::string token_hash;  // of the code the grant was offered for
  std::string name;        // the device name to record
  bool fresh = false;      // made for this answer; false: the grant the code already gave this browser
};

// Checks the code and the browser of a "pair" frame and makes the grant to prove the key with
// (or gives the one the code already gave this browser). Nothing is saved.
veltra_support::Result<PairingOffer> offer_pairing(Inner& inner, const nlohmann::json& frame);

// After the proof: records a fresh grant in the configuration (saved) and in the pairing, whose
// code is then used up. Fails when the code expired, was replaced or was used up meanwhile, when
// the grants are full, or when the save fails; nothing is changed then.
veltra_support::Status settle_pairing(Inner& inner, const PairingOffer& offer);

}  // namespace veltra_browser_bridge::server
