// Feeds arbitrary JSON bodies to the assistant's read request reader and plans every request it
// accepts for each monitor bus, as a member and as Beheer: any crash is a bug, and whatever passes
// must keep to the reader's and the plan's own rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <korvala_core/ruvo_read/read.hpp>
#include <korvala_core/scenes/backup.hpp>
#include <nlohmann/json.hpp>

namespace {

// The form the reader accepts: {section, channel} and nothing else, or [section, channel].
bool request_form(const nlohmann::json& body) {
  if (body.is_object()) return body.size() == 2 && body.contains("section") && body.contains("channel");
  return body.is_array() && body.size() == 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace read = korvala_core::ruvo_read;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  const auto request = read::read_request(body);
  if (!request.ok()) return 0;
  if (!request_form(body)) __builtin_trap();
  const nlohmann::json& section = body.is_object() ? body["section"] : body[0];
  if (!section.is_string() || section.get<std::string>() != request->section) __builtin_trap();

  for (unsigned bus = 0; bus <= 17; ++bus) {
    for (const bool beheer : {false, true}) {
      const auto nodes = read::plan(*request, bus, beheer);
      if (!nodes.ok()) continue;
      if (bus < 1 || bus > 16) __builtin_trap();
      if (request->section == "routing" && !beheer) __builtin_trap();
      if (nodes->size() > read::kMaxNodes) __builtin_trap();
      for (const auto& node : *nodes) {
        if (node.empty() || node[0] != '/' || !korvala_core::scenes::in_manifest(node)) __builtin_trap();
      }
    }
  }
  return 0;
}
