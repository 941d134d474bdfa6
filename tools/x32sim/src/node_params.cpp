#include "node_params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "address_parts.hpp"

namespace x32sim {
namespace {

using korvala_core::osc::Arg;

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const auto candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

bool two_digit_number(std::string_view part) {
  return part.size() == 2 && part[0] >= '0' && part[0] <= '9' && part[1] >= '0' && part[1] <= '9';
}

std::optional<double> number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string signed_text(double value, int decimals) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
  std::string text(digits, end);
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);  // -0.0
  return text.starts_with('-') ? text : "+" + text;
}

}  // namespace

std::optional<NodeField> node_field_of(std::string_view parameter) {
  const auto p = address_parts(parameter);
  const auto strip_source = [&] { return one_of(p[0], {"ch", "auxin", "fxrtn", "bus"}) && two_digit_number(p[1]); };
  const std::string address(parameter);
  // "{source}/{nn}/mix/{bb}/{on|level|pan}": a send.
  if (p.size() == 5 && p[2] == "mix" && one_of(p[0], {"ch", "auxin", "fxrtn"}) && two_digit_number(p[1]) &&
      two_digit_number(p[3])) {
    const std::string node = address.substr(0, address.rfind('/'));
    if (p[4] == "on") return NodeField{node, 0, address, NodeField::Kind::kOn};
    if (p[4] == "level") return NodeField{node, 1, address, NodeField::Kind::kLevel};
    if (p[4] == "pan") return NodeField{node, 2, address, NodeField::Kind::kPan};
    return std::nullopt;
  }
  // "{strip}/mix/{on|fader}": a strip's own switch and fader, the main bus's too.
  const bool strip = (p.size() == 4 && strip_source()) || (p.size() == 4 && p[0] == "main" && one_of(p[1], {"st", "m"}));
  if (strip && p[2] == "mix") {
    const std::string node = address.substr(0, address.rfind('/'));
    if (p[3] == "on") return NodeField{node, 0, address, NodeField::Kind::kOn};
    if (p[3] == "fader") return NodeField{node, 1, address, NodeField::Kind::kLevel};
  }
  return std::nullopt;
}

std::vector<NodeField> node_fields(std::string_view path) {
  std::vector<NodeField> fields;
  for (const char* last : {"/on", "/level", "/pan", "/fader"}) {
    if (auto field = node_field_of(std::string(path) + last); field && field->node == path) {
      fields.push_back(std::move(*field));
    }
  }
  return fields;
}

std::optional<std::string> node_word(NodeField::Kind kind, const std::vector<Arg>& value) {
  if (value.size() != 1) return std::nullopt;
  const auto position = value[0].number();
  if (!position.ok()) return std::nullopt;
  switch (kind) {
    case NodeField::Kind::kOn:
      return *position == 0.0 ? "OFF" : "ON";
    case NodeField::Kind::kLevel: {
      if (*position <= 0.0) return "-oo";
      const auto level_db = korvala_core::osc::level_to_db(std::min(*position, 1.0));
      if (!level_db.ok()) return std::nullopt;
      return signed_text(*level_db, 1);
    }
    case NodeField::Kind::kPan:
      return signed_text(std::round(korvala_core::osc::position_to_pan(*position)), 0);
  }
  return std::nullopt;
}

std::optional<std::vector<Arg>> node_value(NodeField::Kind kind, std::string_view word) {
  switch (kind) {
    case NodeField::Kind::kOn:
      if (word == "ON") return std::vector<Arg>{Arg::Int(1)};
      if (word == "OFF") return std::vector<Arg>{Arg::Int(0)};
      return std::nullopt;
    case NodeField::Kind::kLevel: {
      if (word == "-oo") return std::vector<Arg>{Arg::Float(0.0f)};
      const auto level_db = number(word);
      if (!level_db) return std::nullopt;
      return std::vector<Arg>{Arg::Float(static_cast<float>(korvala_core::osc::db_to_level(*level_db)))};
    }
    case NodeField::Kind::kPan: {
      const auto pan = number(word);
      if (!pan) return std::nullopt;
      const double clamped = std::clamp(*pan, -100.0, 100.0);
      return std::vector<Arg>{Arg::Float(static_cast<float>(korvala_core::osc::pan_to_position(clamped)))};
    }
  }
  return std::nullopt;
}

}  // namespace x32sim
