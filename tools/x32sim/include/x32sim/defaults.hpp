// Factory values of the simulated mixer: the identity, a standard stage set-up (inputs from the
// local and card inputs, monitor bus pairs 1-2 to 11-12 linked) and every send, fader and
// configuration parameter the system touches. Pure; fills a store.
#pragma once

#include <string>

#include <x32sim/param_store.hpp>

namespace x32sim {

struct Identity {
  std::string model = "X32RACK";
  std::string firmware = "4.06";
  std::string name = "X32RACK-0A-1B-2C";
  std::string host = "127.0.0.1";  // reported in "/status"
};

// The "/info" answer: server version, network name, model code, firmware.
std::vector<Arg> info_answer(const Identity& identity);

void install_defaults(ParamStore& store, const Identity& identity);

// Two-digit form used in addresses: 1 -> "01".
std::string two_digits(int number);

}  // namespace x32sim
