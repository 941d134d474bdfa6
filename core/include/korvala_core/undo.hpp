// One entry of the in-memory undo list: a member's whole mix just before a confirmed change.
#pragma once

#include <optional>
#include <string>

#include <korvala_core/mix.hpp>

namespace korvala_core {

struct Undo {
  std::string member;
  std::string song;                 // the current song when the change was made
  std::optional<std::string> slot;  // the active profile slot just before, "A" or "B"
  Mix mix;
};

}  // namespace korvala_core
