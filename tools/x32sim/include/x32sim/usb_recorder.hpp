// The mixer's USB recorder as the status lights read it: "/-stat/usbmounted" (0 or 1) and
// "/-stat/tape/state" (0 stop, 1 pause of playback, 2 play, 3 pause of recording, 4 record,
// 5 and 6 fast wind), answered from the parameter store. Runs under the simulator's state lock.
#pragma once

#include <x32sim/param_store.hpp>

namespace x32sim {

class Simulator;

// No stick, recorder stopped.
void install_usb_recorder_defaults(ParamStore& store);

// Sets both values as a stick and the recorder would; any integers, so tests can give the
// answers a console never gives.
void set_usb_recorder(Simulator& simulator, int mounted, int tape_state);

}  // namespace x32sim
