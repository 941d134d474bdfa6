// Fault knobs of the simulated mixer, each one a way a real mixer or network misbehaves. Set
// them through Simulator::set_faults / update_faults (or a scenario file); they apply to every
// answer sent after the change.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <korvala_core/osc/message.hpp>
#include <x32sim/scene_faults.hpp>

namespace x32sim {

enum class OtherPort {
  kNever,   // answers come from the mixer's own port only
  kBefore,  // each answer is preceded by a stray one from a second port
  kOnly,    // answers come from the second port only
};

struct Faults {
  bool silent = false;                         // answer nothing at all
  std::set<std::string> silent_addresses;      // never answer these addresses
  int drop_answers = 0;                        // drop the next N answers (counts down)
  std::chrono::milliseconds answer_delay{0};   // every answer leaves this much later
  OtherPort other_port = OtherPort::kNever;
  // Arguments of the stray answer from the second port (same address as the real answer).
  std::vector<korvala_core::osc::Arg> stray_args{korvala_core::osc::Arg::Text("vreemde afzender")};
  bool stale_answer_first = false;             // resend the previous answer before each answer
  bool node_address_without_slash = false;     // "/node" answers at the address "node"
  bool node_text_without_slash = false;        // node lines without their leading "/"
  std::vector<korvala_core::osc::Bytes> garbage_before_answer;  // raw datagrams before each answer
  // Every received and every sent datagram is lost with this probability (0 to 1), as on a
  // congested network: a lost write never reaches the store, a lost answer never leaves.
  double loss_ratio = 0.0;
  // Only received writes (messages with arguments) are lost; queries and answers all arrive.
  bool loss_writes_only = false;
  SceneFaults scene;  // scene nodes (scene_faults.hpp)
};

}  // namespace x32sim
