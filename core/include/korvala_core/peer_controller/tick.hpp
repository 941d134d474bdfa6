// The band tick: called every 100 ms by the app's tick thread. It takes the app core's lock for
// its own steps and lets go of it for every network exchange with another copy of the app, so a
// slow or silent peer never holds up the core; what it learned is applied only after the lock is
// taken again and only when the band link was not changed in between.
#pragma once

#include <functional>

#include <korvala_core/peer_controller/link.hpp>

namespace korvala_core::peer_controller {

// The app core as the band tick reaches it.
class Core {
 public:
  virtual ~Core() = default;
  // Takes the core's lock, runs `step` with the core's parts and operations, and lets go again;
  // false (nothing ran) when the core is poisoned.
  virtual bool locked(const std::function<void(const Parts&, Host&)>& step) = 0;
};

// One band tick. False when the core is poisoned.
bool tick(Core& core);

}  // namespace korvala_core::peer_controller
