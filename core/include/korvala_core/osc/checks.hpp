// The pure parts of the mixer checks and scene node reads of X32 (check_scene, require_stage and
// read_scene_node are members of X32): which node paths may be asked for and which "/node"
// answers count as the line of a path. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/osc/message.hpp>

namespace korvala_core::osc {

inline constexpr std::size_t kMaxNodePathBytes = 160;
inline constexpr std::size_t kMaxNodeLineBytes = 8192;

// Non-empty, at most 160 bytes, starting with "/", valid UTF-8 without any white space.
bool valid_node_path(std::string_view path);

// One "/node" answer's text as a line: trailing CR/LF removed, a missing leading "/" added.
std::string node_answer_line(std::string_view answer_text);

// The node line of `path` in one "/node" answer's text: trailing CR/LF removed, a missing leading
// "/" added; accepted only when its first word is `path` and it is at most 8,192 bytes without
// control characters (tab allowed).
std::optional<std::string> node_line_for(std::string_view path, std::string_view answer_text);

// Rewrites an answer at the address "node" (no slash) into "/node" so that it decodes.
void fix_node_address(std::span<std::uint8_t> datagram);

// The bus pairs of a band configuration's "buslinks" object, in ascending key order.
struct Buslink {
  std::string key;  // "1-2"
  bool linked = false;
};
Result<std::vector<Buslink>> configured_buslinks(const nlohmann::json& band_config);

}  // namespace korvala_core::osc
