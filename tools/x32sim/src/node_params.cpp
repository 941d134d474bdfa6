/*
 * Ties parameter addresses to words in node texts and converts between stored values and those
 * words. `node_field_of` holds the layout, and `node_fields` goes the other way by trying known
 * endings on a node path and asking `node_field_of` about each. `node_word` and `node_value` are
 * opposite conversions for each kind, exact only up to the decimals the text keeps. Nothing here
 * holds state, so the caller decides when to convert and what to store.
 */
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

// The whole word must be a finite number. `from_chars` takes no leading plus, so it is removed
// first: "+3.5" reads as 3.5, while "3.5dB", "inf" and "nan" give none.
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
  // Rounding -0.04 to one decimal gives "-0.0". With no digit from 1 to 9 in the text the minus is
  // dropped, and the result becomes "+0.0".
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);  // -0.0
  return text.starts_with('-') ? text : "+" + text;
}

}  // namespace

std::optional<NodeField> node_field_of(std::string_view parameter) {
  const auto p = address_parts(parameter);
  // Reads the first two parts, so it may be called only once the number of parts is known.
  const auto strip_source = [&] { return one_of(p[0], {"ch", "auxin", "fxrtn", "bus"}) && two_digit_number(p[1]); };
  const std::string address(parameter);
  // "{source}/{nn}/mix/{bb}/{on|level|pan}": a send.
  if (p.size() == 5 && p[2] == "mix" && one_of(p[0], {"ch", "auxin", "fxrtn"}) && two_digit_number(p[1]) &&
      two_digit_number(p[3])) {
    const std::string node = address.substr(0, address.rfind('/'));
    if (p[4] == "on") return NodeField{node, 0, false, address, NodeField::Kind::kOn};
    if (p[4] == "level") return NodeField{node, 1, false, address, NodeField::Kind::kLevel};
    if (p[4] == "pan") return NodeField{node, 2, false, address, NodeField::Kind::kPan};
    return std::nullopt;
  }
  // The input map: "/ch/{nn}/config/source", "/ch/{nn}/preamp/trim", "/ch/{nn}/dyn/on",
  // "/headamp/{nnn}/{gain|phantom}" and "/config/linkcfg/hadly".
  if (p.size() == 4 && p[0] == "ch" && two_digit_number(p[1])) {
    // These checks return only on a match. A channel's "mix" address also has four parts and must
    // fall through to the strip check further down.
    const std::string node = address.substr(0, address.rfind('/'));
    // Taken from the end of the text, because a name with spaces in front of it would shift a
    // position counted from the start; the word index is ignored here.
    if (p[2] == "config" && p[3] == "source") return NodeField{node, 0, true, address, NodeField::Kind::kWhole, true};
    if (p[2] == "preamp" && p[3] == "trim") return NodeField{node, 0, false, address, NodeField::Kind::kTrim, true};
    if (p[2] == "dyn" && p[3] == "on") return NodeField{node, 0, false, address, NodeField::Kind::kOn, true};
  }
  // "/auxin/{nn}/preamp/trim": an aux input's trim, the first value of its "preamp" node.
  if (p.size() == 4 && p[0] == "auxin" && two_digit_number(p[1]) && p[2] == "preamp" && p[3] == "trim") {
    return NodeField{address.substr(0, address.rfind('/')), 0, false, address, NodeField::Kind::kTrim, true};
  }
  // Head amplifiers have three digits: the last two go through the shared check, the first is
  // tested on its own.
  if (p.size() == 3 && p[0] == "headamp" && p[1].size() == 3 && two_digit_number(p[1].substr(1)) &&
      p[1][0] >= '0' && p[1][0] <= '9') {
    const std::string node = address.substr(0, address.rfind('/'));
    if (p[2] == "gain") return NodeField{node, 0, false, address, NodeField::Kind::kGain, true};
    if (p[2] == "phantom") return NodeField{node, 1, false, address, NodeField::Kind::kOn, true};
  }
  if (address == "/config/linkcfg/hadly") return NodeField{"/config/linkcfg", 0, false, address, NodeField::Kind::kOn, true};
  // "{strip}/mix/{on|fader}": a strip's own switch and fader, the main bus's too.
  const bool strip = (p.size() == 4 && strip_source()) || (p.size() == 4 && p[0] == "main" && one_of(p[1], {"st", "m"}));
  if (strip && p[2] == "mix") {
    const std::string node = address.substr(0, address.rfind('/'));
    if (p[3] == "on") return NodeField{node, 0, false, address, NodeField::Kind::kOn};
    if (p[3] == "fader") return NodeField{node, 1, false, address, NodeField::Kind::kLevel};
  }
  return std::nullopt;
}

std::vector<NodeField> node_fields(std::string_view path) {
  std::vector<NodeField> fields;
  // An ending added to `node_field_of` must be listed here too, or setting the node would never
  // reach that parameter. The order follows the word order within a node: on, level, pan.
  for (const char* last : {"/on", "/level", "/pan", "/fader", "/source", "/trim", "/gain", "/phantom", "/hadly"}) {
    if (auto field = node_field_of(std::string(path) + last); field && field->node == path) {
      fields.push_back(std::move(*field));
    }
  }
  return fields;
}

// Only a single numeric argument has a word. None tells the caller to leave the node text as it
// is.
std::optional<std::string> node_word(NodeField::Kind kind, const std::vector<Arg>& value) {
  if (value.size() != 1) return std::nullopt;
  const auto position = value[0].number();
  if (!position.ok()) return std::nullopt;
  switch (kind) {
    case NodeField::Kind::kOn:
      // Any nonzero number reads as ON, though `node_value` gives only 0 or 1 back.
      return *position == 0.0 ? "OFF" : "ON";
    case NodeField::Kind::kLevel: {
      // Zero and below get the word "-oo" without a conversion, and a position above 1 is treated
      // as 1.
      if (*position <= 0.0) return "-oo";
      const auto level_db = korvala_core::osc::level_to_db(std::min(*position, 1.0));
      if (!level_db.ok()) return std::nullopt;
      return signed_text(*level_db, 1);
    }
    case NodeField::Kind::kPan:
      // Rounded before formatting, so halves go away from zero: a pan of 2.5 becomes "+3".
      return signed_text(std::round(korvala_core::osc::position_to_pan(*position)), 0);
    case NodeField::Kind::kTrim:
      // Positions 0, 0.5 and 1 give "-18.0", "+0.0" and "+18.0".
      return signed_text(*position * 36.0 - 18.0, 1);
    case NodeField::Kind::kGain:
      // Positions 0, 0.5 and 1 give "-12.0", "+24.0" and "+60.0".
      return signed_text(*position * 72.0 - 12.0, 1);
    case NodeField::Kind::kWhole:
      return std::to_string(static_cast<long long>(*position));
  }
  return std::nullopt;
}

std::optional<std::vector<Arg>> node_value(NodeField::Kind kind, std::string_view word) {
  switch (kind) {
    case NodeField::Kind::kOn:
      // Matched exactly, so "on" or "1" gives none.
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
      // A pan outside the range is accepted and held at the nearest end: "+120" counts as 100.
      const double clamped = std::clamp(*pan, -100.0, 100.0);
      return std::vector<Arg>{Arg::Float(static_cast<float>(korvala_core::osc::pan_to_position(clamped)))};
    }
    case NodeField::Kind::kTrim:
    case NodeField::Kind::kGain: {
      const auto level_db = number(word);
      if (!level_db) return std::nullopt;
      // The inverse of the formulas in `node_word`: a trim of "+9.0" gives 27 / 36 = 0.75 and a
      // gain of "+24.0" gives 36 / 72 = 0.5. Decibels beyond the range end at 0 or 1.
      const double position = kind == NodeField::Kind::kTrim ? (*level_db + 18.0) / 36.0 : (*level_db + 12.0) / 72.0;
      return std::vector<Arg>{Arg::Float(static_cast<float>(std::clamp(position, 0.0, 1.0)))};
    }
    case NodeField::Kind::kWhole: {
      if (word.starts_with('+')) word.remove_prefix(1);
      int whole = 0;
      // Reads an integer only: "12.5" stops at the dot, leaves characters over and gives none.
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), whole);
      if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
      return std::vector<Arg>{Arg::Int(whole)};
    }
  }
  return std::nullopt;
}

}  // namespace x32sim
