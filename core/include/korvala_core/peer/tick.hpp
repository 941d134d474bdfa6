// The band tick: called every 100 ms by the app's tick thread. It takes the Controller lock for
// its own steps and lets go of it for every network exchange with another copy of the app, so a
// slow or silent peer never holds up the Controller; what it learned is applied only after the
// lock is taken again and only when the band link was not changed in between.
#pragma once

#include <korvala_core/controller.hpp>

namespace korvala_core {

// One band tick. False when the Controller is poisoned (nothing ran).
bool peer_tick(veltra_support::Guarded<Controller>& controller);

}  // namespace korvala_core
