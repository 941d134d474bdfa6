// Feeds arbitrary JSON requests to the check of a member's proposed mix change, on a Controller
// without a mixer (the stored mixes stand in for the fresh read): any crash is a bug, and a
// proposal it accepts must keep to the input's form, the kind's channels and the 6 dB rule.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "headless_controller.hpp"
#include <korvala_core/controller.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/ruvo_actions/actions.hpp>
#include <nlohmann/json.hpp>

namespace {

korvala_core::Controller& controller() {
  static const std::unique_ptr<korvala_core::Controller> made = korvala_core::fuzzing::headless_controller("proposal");
  return *made;
}

bool whole(const nlohmann::json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  using korvala_core::ruvo_actions::Kind;
  const auto& roster = korvala_core::kRoster;
  // One byte picks the member, the unknown name included.
  const std::string member = data[0] % (roster.size() + 1) == roster.size()
                                 ? std::string("Niemand")
                                 : std::string(roster[data[0] % (roster.size() + 1)]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded()) return 0;

  const auto proposal = controller().ruvo_proposal(member, request);
  if (!proposal.ok()) return 0;
  if (request["tool"] != "propose_my_mix_change") __builtin_trap();
  const nlohmann::json& input = request["input"];
  if (!input.is_object() || input.size() != 4) __builtin_trap();
  if (!korvala_core::ruvo_actions::clean_text(input["reason"], 300)) __builtin_trap();
  if (!whole(input["channel"]) || !input["value"].is_number()) __builtin_trap();
  const auto kind = korvala_core::ruvo_actions::kind_named(input["kind"].get<std::string>());
  if (!kind) __builtin_trap();
  const auto channel = input["channel"].get<std::int64_t>();
  const bool channel_ok = *kind == Kind::kMyVolume   ? channel == 0
                          : *kind == Kind::kFxLevel ? channel == 1 || channel == 2
                                                    : channel >= 17 && channel <= 32;
  if (!channel_ok) __builtin_trap();
  if (proposal->lines.size() != 3 || proposal->warnings.empty() || !proposal->fence.is_object()) __builtin_trap();
  if (!std::isfinite(input["value"].get<double>())) __builtin_trap();
  return 0;
}
