/*
 * Sets both USB recorder status values to 0 at setup and lets callers change them later through
 * the simulator's locking set().
 */
#include <x32sim/simulator.hpp>
#include <x32sim/usb_recorder.hpp>

namespace x32sim {

void install_usb_recorder_defaults(ParamStore& store) {
  store.set("/-stat/usbmounted", {Arg::Int(0)});
  store.set("/-stat/tape/state", {Arg::Int(0)});
}

void set_usb_recorder(Simulator& simulator, int mounted, int tape_state) {
  simulator.set("/-stat/usbmounted", {Arg::Int(mounted)});
  simulator.set("/-stat/tape/state", {Arg::Int(tape_state)});
}

}  // namespace x32sim
