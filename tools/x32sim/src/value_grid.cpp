#include <x32sim/value_grid.hpp>

#include "address_parts.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace x32sim {
namespace {

using korvala_core::osc::Arg;

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A parameter family, told by the parts of its address, and its grid.
struct Family {
  bool (*matches)(const std::vector<std::string_view>& p);
  ValueGrid grid;
};

// "{source}/{nn}/mix/{bb}/level": the send of a channel, aux input, FX return or bus.
bool send_level(const std::vector<std::string_view>& p) {
  return p.size() == 5 && p[2] == "mix" && p[4] == "level";
}
// A send's pan ("/ch/17/mix/05/pan") and a strip's own pan ("/ch/17/mix/pan").
bool pan(const std::vector<std::string_view>& p) {
  return (p.size() == 5 && p[2] == "mix" && p[4] == "pan") || (p.size() == 4 && p[2] == "mix" && p[3] == "pan");
}
// Every strip's fader ("/ch/17/mix/fader", "/bus/01/mix/fader", "/main/st/mix/fader") and a DCA's.
bool fader(const std::vector<std::string_view>& p) {
  return (p.size() == 4 && p[2] == "mix" && p[3] == "fader") || (p.size() == 3 && p[0] == "dca" && p[2] == "fader");
}
bool on_switch(const std::vector<std::string_view>& p) {
  return (p.size() == 5 && p[2] == "mix" && p[4] == "on") || (p.size() == 4 && p[2] == "mix" && p[3] == "on") ||
         (p.size() == 3 && p[0] == "dca" && p[2] == "on");
}
// "/config/buslink/1-2" and the other stereo links, and the routing block switch.
bool config_switch(const std::vector<std::string_view>& p) {
  if (p.size() != 3 || p[0] != "config") return false;
  return one_of(p[1], {"buslink", "chlink", "auxlink", "fxlink", "mtxlink"}) ||
         (p[1] == "routing" && p[2] == "routswitch");
}
bool color(const std::vector<std::string_view>& p) { return p.size() == 4 && p[2] == "config" && p[3] == "color"; }
// The input map: a channel's trim, source, gate and dynamics switches; a head amplifier's gain
// and phantom power; the head-amplifier link setting.
bool trim(const std::vector<std::string_view>& p) {
  return p.size() == 4 && (p[0] == "ch" || p[0] == "auxin") && p[2] == "preamp" && p[3] == "trim";
}
bool gain(const std::vector<std::string_view>& p) { return p.size() == 3 && p[0] == "headamp" && p[2] == "gain"; }
bool source(const std::vector<std::string_view>& p) {
  return p.size() == 4 && p[0] == "ch" && p[2] == "config" && p[3] == "source";
}
bool input_switch(const std::vector<std::string_view>& p) {
  return (p.size() == 3 && p[0] == "headamp" && p[2] == "phantom") ||
         (p.size() == 4 && p[0] == "ch" && one_of(p[2], {"gate", "dyn"}) && p[3] == "on") ||
         (p.size() == 3 && p[0] == "config" && p[1] == "linkcfg" && p[2] == "hadly");
}

constexpr std::array<Family, 10> kFamilies{{
    {send_level, kSendLevelGrid},
    {pan, kPanGrid},
    {fader, kFaderGrid},
    {on_switch, kSwitchGrid},
    {config_switch, kSwitchGrid},
    {color, kColorGrid},
    {trim, kTrimGrid},
    {gain, kGainGrid},
    {source, kSourceGrid},
    {input_switch, kSwitchGrid},
}};

std::optional<double> number_of(const Arg& arg) {
  if (arg.kind() == Arg::Kind::kInt) return static_cast<double>(arg.as_int());
  if (arg.kind() == Arg::Kind::kFloat && std::isfinite(arg.as_float())) return static_cast<double>(arg.as_float());
  return std::nullopt;
}

}  // namespace

std::optional<ValueGrid> grid_of(std::string_view address) {
  const auto p = address_parts(address);
  for (const auto& family : kFamilies) {
    if (family.matches(p)) return family.grid;
  }
  return std::nullopt;
}

std::optional<std::vector<Arg>> stored_value(std::string_view address, const std::vector<Arg>& args) {
  const auto grid = grid_of(address);
  if (!grid) return args;
  if (args.size() != 1) return std::nullopt;
  const auto number = number_of(args[0]);
  if (!number) return std::nullopt;
  if (grid->kind == ValueGrid::Kind::kWhole) {
    const double whole = std::clamp(std::floor(*number + 0.5), 0.0, static_cast<double>(grid->top));
    return std::vector<Arg>{Arg::Int(static_cast<std::int32_t>(whole))};
  }
  const double intervals = grid->steps - 1;
  const double step = std::floor(std::clamp(*number, 0.0, 1.0) * intervals + 0.5);
  return std::vector<Arg>{Arg::Float(static_cast<float>(step / intervals))};
}

}  // namespace x32sim
