// Scenario files for the x32sim program: one command a line, applied in order at start.
//   set ADDRESS [TAG VALUE]...   store a parameter as given (TAG i, f or s; s takes one word or
//                                "quoted text"), past the value grids, so a fault state can be set
//   answer ADDRESS [TAG VALUE]...queue one scripted answer for the next query of ADDRESS
//   node PATH VALUES...           the text after PATH in that node's line
//   fault silent|stale-first|node-address-without-slash|node-text-without-slash [on|off]
//   fault silent-address ADDRESS | drop-answers N | delay-ms N | other-port never|before|only
//   fault right-bus-frozen|corrupt-push-header|short-push|push-retired|no-push [on|off]
//     (no-push: subscriptions are taken and renewed, and nothing is ever pushed)
//   fault right-bus-lag-ms N | push-ms N (subscription pushes every N ms; 0 stops them)
//   fault max-subscriptions N (a client's subscription beyond N replaces its oldest; 0: no limit)
//   fault loss-percent N (each datagram in either direction lost with N % probability)
//   fault silent-node PATH | diverging-node PATH | identity-change-after-nodes N [FIRMWARE]
//   fault change-after-write TRIGGER ADDRESS VALUE | silent-after-write TRIGGER (once, right after
//     the first write to TRIGGER: ADDRESS becomes the integer VALUE, or the mixer stops answering)
//   fault hold ADDRESS (the parameter keeps its present value whatever is written or linked to it)
// Blank lines and lines starting with "#" are skipped. Thread-safe (goes through Simulator).
#pragma once

#include <filesystem>
#include <string_view>

#include <veltra_support/result.hpp>
#include <x32sim/simulator.hpp>

namespace x32sim {

// Applies one line; the error names what was wrong with it.
veltra_support::Status apply_scenario_line(Simulator& simulator, std::string_view line);

// Applies every line of a file; the error carries the line number.
veltra_support::Status apply_scenario_file(Simulator& simulator, const std::filesystem::path& path);

}  // namespace x32sim
