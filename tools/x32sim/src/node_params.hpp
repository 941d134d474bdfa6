// Where a parameter sits in the scene node texts, as a console keeps both in one store: the
// send "/ch/17/mix/05/level" is the second word of the node "/ch/17/mix/05", a strip's fader
// the second word of "/ch/17/mix". Sends (on, level, pan), strip switches and faders, and the
// input map (source, trim, head-amplifier gain and phantom power, dynamics switch, head-amplifier
// link) are laid out this way; names, colours, links and routing keep node texts of their own.
// Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/osc/message.hpp>

namespace x32sim {

struct NodeField {
  enum class Kind { kOn, kLevel, kPan, kTrim, kGain, kWhole };
  std::string node;       // "/ch/17/mix/05"
  std::size_t word = 0;   // counted from 0 after the node's path
  bool last_word = false; // the node's last word instead (a channel's source follows its name)
  std::string parameter;  // "/ch/17/mix/05/level"
  Kind kind = Kind::kOn;
  // Input-map fields: a factory node text that already says the stored value is kept as it is.
  bool keeps_factory_text = false;
};

// The node word behind a parameter address, or none.
std::optional<NodeField> node_field_of(std::string_view parameter);
// Every parameter laid out in the node at `path`, in word order (none for other nodes).
std::vector<NodeField> node_fields(std::string_view path);

// The node word for a stored value ("ON", "-10.0", "-oo", "+0"), or none when it is not one.
std::optional<std::string> node_word(NodeField::Kind kind, const std::vector<korvala_core::osc::Arg>& value);
// The parameter value a node word stands for, before the console puts it on its grid; none for
// a word that does not read as one.
std::optional<std::vector<korvala_core::osc::Arg>> node_value(NodeField::Kind kind, std::string_view word);

}  // namespace x32sim
