// Fault knobs of the simulated mixer's scene nodes: a node that never answers "/node", an
// identity that changes after a number of node reads, nodes that read back another value than
// the one a "/" write gave them, a parameter that changes after a number of node reads (as when
// somebody turns a knob during a backup). Part of Faults (Faults::scene).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>

namespace x32sim {

struct SceneFaults {
  std::set<std::string> silent_nodes;  // full paths ("/bus/07/eq/3") whose "/node" gets no answer
  // After this many "/node" questions the firmware in "/info" becomes `changed_firmware`.
  std::optional<int> identity_change_after_nodes;
  std::string changed_firmware = "4.99";
  std::set<std::string> diverging_nodes;  // a "/" write stores a value other than the one written
  // After this many "/node" questions the parameter `change_address` takes `change_args`
  // (stored as given, its node text following).
  std::optional<int> change_after_nodes;
  std::string change_address;
  std::vector<korvala_core::osc::Arg> change_args;
  int nodes_asked = 0;                    // "/node" questions so far (counted by the sim)
};

}  // namespace x32sim
