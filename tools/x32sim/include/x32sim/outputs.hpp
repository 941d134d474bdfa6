// Output routing of the simulated mixer: the source, tap position and phase of the XLR
// (/outputs/main/01..16) and Aux (/outputs/aux/01..06) outputs, the XLR block routing
// (/config/routing/OUT/1-4, /5-8), the "/xinfo" identity, and one-shot changes made behind the
// client's back right after it writes a given address (a routing changed by someone else, a
// mixer that stops answering). Runs on the simulator's thread under its state lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <veltra_support/result.hpp>
#include <x32sim/defaults.hpp>
#include <x32sim/dispatcher.hpp>

namespace x32sim {

class Simulator;

// The band's stage wiring: each member's in-ear transmitter on its own bus pair (Tolvane XLR
// 1/2 on buses 1-2, Dirvo-Kast XLR 3/4 on 3-4, Vrosk Aux 1/2 on 9-10, Zeft Aux 3/4 on 11-12,
// Velko Aux 5/6 on 5-6), tapped post fader (8), not inverted; XLR blocks on 20.
void install_output_defaults(ParamStore& store, const Identity& identity);

// "/xinfo": the mixer's address, network name, model and firmware.
std::vector<Arg> xinfo_answer(const Identity& identity);

// Runs `action` once, right after the first write to `trigger` was stored.
void after_write(Simulator& simulator, std::string trigger, std::function<void(Context&)> action);
// Someone changes `address` to `value` right after the client wrote `trigger`.
void change_after_write(Simulator& simulator, std::string trigger, std::string address, std::int32_t value);
// The mixer stops answering right after the client wrote `trigger`.
void silence_after_write(Simulator& simulator, std::string trigger);

// `address` keeps the value it has now, whatever is written or linked to it from now on (a
// linked side that stops following).
void hold_value(Simulator& simulator, std::string address);

// The scenario words "fault change-after-write TRIGGER ADDRESS VALUE",
// "fault silent-after-write TRIGGER" and "fault hold ADDRESS"; none for any other fault name.
std::optional<veltra_support::Status> apply_output_fault(Simulator& simulator, const std::vector<std::string>& words);

}  // namespace x32sim
