/*
 * Translates between action kinds and their text names through a single table, and holds small
 * checks for values that arrive as JSON. An unknown name or kind gives an empty result and no
 * error, so the caller decides how to refuse it. The JSON checks only inspect their input and
 * leave it unchanged.
 */
#include <korvala_core/ruvo_actions/actions.hpp>
#include <korvala_core/ruvo_actions/input_depth.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <veltra_support/text.hpp>

namespace korvala_core::ruvo_actions {

namespace {

// Both lookups read this table; a new kind needs an entry here and a larger array size.
constexpr std::array<std::pair<Kind, std::string_view>, 5> kNames{{{Kind::kMyVolume, "my_volume"},
                                                                   {Kind::kSendLevel, "send_level"},
                                                                   {Kind::kPan, "pan"},
                                                                   {Kind::kChannelOn, "channel_on"},
                                                                   {Kind::kFxLevel, "fx_level"}}};

}  // namespace

std::optional<Kind> kind_named(std::string_view name) {
  for (const auto& [kind, text] : kNames) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::string_view kind_name(Kind kind) {
  for (const auto& [known, text] : kNames) {
    if (known == kind) return text;
  }
  return {};
}

bool is_level(Kind kind) { return kind == Kind::kMyVolume || kind == Kind::kSendLevel || kind == Kind::kFxLevel; }

// The limit counts characters, not bytes. Text that is blank after trimming is refused too.
bool clean_text(const nlohmann::json& value, std::size_t max_chars) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  const auto count = veltra_support::char_count(text);
  if (!count || *count > max_chars) return false;
  if (veltra_support::has_control(text)) return false;
  return !veltra_support::trim(text).empty();
}

// Walks with its own stack instead of recursion, so deeply nested input cannot exhaust the call
// stack. The value 5 gives 0, [] gives 1 and {"a":[1]} gives 2.
std::size_t nesting_depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    const auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const nlohmann::json& item : *at) {
      if (item.is_structured()) open.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

}  // namespace korvala_core::ruvo_actions
