// The simulated mixer's whole scene: one node text for every address of the scene manifest
// with factory values, "/" writes of whole scene lines that change them, and the scene fault
// knobs. Runs on the simulator's thread under its state lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltra_support/result.hpp>

#include <x32sim/dispatcher.hpp>
#include <x32sim/param_store.hpp>

namespace x32sim {

// The factory values of a scene node (the text after its path).
std::string factory_node_values(std::string_view path);

// Every manifest node that the store does not hold yet gets its factory values.
void install_scene_nodes(ParamStore& store);

// "/" with one text argument (a scene line without its leading slash) sets a known node; the
// "/node" counter behind Faults::scene.identity_change_after_nodes.
void install_scene_handlers(Dispatcher& dispatcher);

class Simulator;
// The scene faults of a scenario line "fault KNOB ..." (words[1] is the knob):
//   silent-node PATH | diverging-node PATH | identity-change-after-nodes N [FIRMWARE]
// Nothing when the knob is not one of them.
std::optional<veltra_support::Status> apply_scene_fault(Simulator& simulator, const std::vector<std::string>& words);

}  // namespace x32sim
