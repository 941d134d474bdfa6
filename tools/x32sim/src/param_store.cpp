/*
 * Keeps parameter values and node texts in two maps and carries a change on one side over to the
 * other. Setting a value rewrites its word in an existing node text; setting a node updates the
 * values its words stand for. The layout and conversions come from the node field functions, and
 * values read from a node text pass through `stored_value` before they are kept.
 */
#include <x32sim/param_store.hpp>

#include <veltra_support/words.hpp>
#include <x32sim/value_grid.hpp>

#include "node_params.hpp"

namespace x32sim {
namespace {

// `text` with its last word replaced by `word`, everything before it kept as it is (a quoted
// name may hold runs of spaces).
std::string with_last_word(const std::string& text, const std::string& word) {
  const auto words = veltra_support::split_white_space(text);
  if (words.empty()) return text;
  // The words are views into `text`, so the distance between the pointers is the offset of the
  // last word.
  const auto at = static_cast<std::size_t>(words.back().data() - text.data());
  return text.substr(0, at) + word;
}

// `text` with its word `index` replaced by `word`, words joined by single spaces; unchanged
// when it has no such word.
std::string with_word(const std::string& text, std::size_t index, const std::string& word) {
  const auto words = veltra_support::split_white_space(text);
  if (index >= words.size()) return text;
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += i == index ? std::string_view(word) : words[i];
  }
  return out;
}

std::string with_field(const std::string& text, const NodeField& field, const std::string& word) {
  return field.last_word ? with_last_word(text, word) : with_word(text, field.word, word);
}

std::optional<std::string_view> field_word(const std::vector<std::string_view>& words, const NodeField& field) {
  if (words.empty() || (!field.last_word && field.word >= words.size())) return std::nullopt;
  return field.last_word ? words.back() : words[field.word];
}

}  // namespace

void ParamStore::set(std::string address, std::vector<Arg> args) {
  const auto field = node_field_of(address);
  if (field) {
    const auto node = nodes_.find(field->node);
    const auto word = node_word(field->kind, args);
    // A level of 0 turns "ON -10.0 +0" into "ON -oo +0". A value that has no word leaves the text
    // alone but is still stored below.
    if (node != nodes_.end() && word) node->second = with_field(node->second, *field, *word);
  }
  values_[std::move(address)] = std::move(args);
}

void ParamStore::set_node(std::string path, std::string values) {
  const auto words = veltra_support::split_white_space(values);
  for (const auto& field : node_fields(path)) {
    const auto word = field_word(words, field);
    // A node never creates parameters: words for addresses not yet in the store are skipped and
    // remain only in the text.
    if (!word || !has(field.parameter)) continue;
    const auto value = node_value(field.kind, *word);
    if (!value) continue;
    // Written straight to the map: going through `set` would rewrite the old node text, which is
    // replaced below anyway.
    if (auto kept = stored_value(field.parameter, *value)) values_[field.parameter] = std::move(*kept);
  }
  // Must come after the loop, because `words` holds views into `values`.
  nodes_[std::move(path)] = std::move(values);
}

// Works the other way round from `set_node`: values already stored win, and the text is adjusted
// to them.
void ParamStore::add_factory_node(std::string path, std::string values) {
  for (const auto& field : node_fields(path)) {
    const auto stored = get(field.parameter);
    if (!stored) continue;
    if (field.keeps_factory_text) {
      const auto words = veltra_support::split_white_space(values);
      const auto word = field_word(words, field);
      const auto said = word ? node_value(field.kind, *word) : std::nullopt;
      // Both sides are compared in stored form, so a text that says the same value in another
      // spelling, such as "0.0" for "+0.0", keeps its wording.
      if (said && stored_value(field.parameter, *said) == stored) continue;
    }
    if (const auto word = node_word(field.kind, *stored)) values = with_field(values, field, *word);
  }
  nodes_[std::move(path)] = std::move(values);
}

std::optional<std::vector<Arg>> ParamStore::get(std::string_view address) const {
  const auto found = values_.find(address);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

// Removes the value only; a node text that shows it stays unchanged. An unknown address is
// ignored.
void ParamStore::erase(std::string_view address) {
  const auto found = values_.find(address);
  if (found != values_.end()) values_.erase(found);
}

std::optional<std::string> ParamStore::node(std::string_view path) const {
  const auto found = nodes_.find(path);
  if (found == nodes_.end()) return std::nullopt;
  return found->second;
}

}  // namespace x32sim
