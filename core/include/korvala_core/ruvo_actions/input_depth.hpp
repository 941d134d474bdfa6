// The nesting limit of the assistant's inputs, shared by the member tools and the technical API.
// Pure; any thread.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace korvala_core::ruvo_actions {

// The deepest nesting of arrays and objects in `value` (a scalar is 0, {} or [] is 1), counted
// without recursion, so that a hostile value cannot exhaust the stack while it is measured.
std::size_t nesting_depth(const nlohmann::json& value);
// Assistant inputs nested deeper than this are refused before anything is journalled or kept:
// no tool takes more than a few levels, and the journal's reader refuses text deeper than 256.
inline constexpr std::size_t kMaxInputDepth = 64;
inline constexpr const char* kTooDeep = "Ruvo-opdracht te diep genest";

}  // namespace korvala_core::ruvo_actions
