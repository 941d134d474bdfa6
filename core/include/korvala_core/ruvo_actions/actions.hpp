// The assistant's action state, empty at construction; its first member is the mixer the
// assistant acts on, set by every successful mixer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvala_core::ruvo_actions {

struct Mixer {
  std::string address;  // dotted text
  std::uint16_t port = 0;
  nlohmann::json identity;
};

struct Actions {
  std::optional<Mixer> mixer;
};

}  // namespace korvala_core::ruvo_actions
