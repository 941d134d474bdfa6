// The simulated mixer's input map: every channel's source ("/ch/{nn}/config/source", 0 to 64),
// trim ("/ch/{nn}/preamp/trim"), gate and dynamics switches; the 128 head amplifiers' gain and
// phantom power ("/headamp/{nnn}/gain", "/phantom": 0-31 local, 32-79 AES50 A, 80-127 AES50 B);
// the head-amplifier link ("/config/linkcfg/hadly"); all on the console's grids and shown in the
// node texts ("/ch/{nn}/config", "/ch/{nn}/preamp", "/headamp/{nnn}", "/config/linkcfg"). The
// routing blocks are the node "/config/routing/IN" (and "/PLAY"). The setters take the state lock.
#pragma once

#include <string>

#include <x32sim/param_store.hpp>

namespace x32sim {

class Simulator;

// Factory values: channel n takes source n, trims and gains at 0 dB, everything switched off.
void install_input_map(ParamStore& store);

// Test set-ups, as a console would hold them (on the grids), node texts following.
void set_routing(Simulator& simulator, std::string blocks);  // "AN1-8 AN9-16 A1-8 A9-16 AUX1-4"
void set_source(Simulator& simulator, unsigned channel, int source);
void set_trim_db(Simulator& simulator, unsigned channel, double trim_db);
void set_gain_db(Simulator& simulator, unsigned headamp, double gain_db);
void set_phantom(Simulator& simulator, unsigned headamp, bool on);

// "/ch/17/preamp/trim" for channel 17, "/headamp/032" for head amplifier 32.
std::string channel_address(unsigned channel, const std::string& tail);
std::string headamp_address(unsigned headamp, const std::string& tail);

}  // namespace x32sim
