// Feeds arbitrary node paths and answer texts to the scene-node acceptance and the input-routing
// guard; any crash, out-of-bounds read or an accepted line that breaks its own rules is a bug.
#include <korvala_core/osc/checks.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view path = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  (void)veltra_network::mixer_model::require_stage_routing(input);
  if (!korvala_core::osc::valid_node_path(path)) return 0;
  if (!veltra_support::valid_utf8(text)) return 0;  // answers reach this only as decoded OSC text
  const auto line = korvala_core::osc::node_line_for(path, text);
  if (line) {
    if (line->size() > korvala_core::osc::kMaxNodeLineBytes || !line->starts_with(path)) __builtin_trap();
    (void)veltra_network::mixer_model::require_stage_routing(*line);
  }
  return 0;
}
