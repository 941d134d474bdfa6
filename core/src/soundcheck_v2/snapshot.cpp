/*
 * Compares two mixer snapshots on the parts that matter to the given steps, lists the mixer
 * queries those steps need, and turns aux replies into a trim value checked against the mixer's
 * own text. Channels up to 32 live in the main snapshot, and 17-32 bring along the channel 16
 * lower. Higher numbers are aux inputs with their own addresses. A separate check refuses a
 * virtual test whose headamp channels take certain sources.
 */
#include <korvala_core/soundcheck_v2/snapshot.hpp>

#include <charconv>
#include <cmath>

#include <veltra_support/words.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

// A decimal number filling the whole piece, an optional sign in front.
std::optional<double> decimal(std::string_view piece) {
  // std::from_chars takes a minus but no plus, so the plus is stripped here; without the second
  // test "+-3" would be read as -3.
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
    if (piece.starts_with('-')) return std::nullopt;
  }
  if (piece.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Trailing characters, as in "3.5dB", and the spellings "inf" and "nan", which std::from_chars
  // parses, are refused.
  if (error != std::errc() || end != piece.data() + piece.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool channel_equal(const soundcheck_map::Snapshot& a, const soundcheck_map::Snapshot& b, std::uint8_t channel) {
  const auto in_a = a.channels.find(channel);
  const auto in_b = b.channels.find(channel);
  if (in_a == a.channels.end() || in_b == b.channels.end()) {
    return in_a == a.channels.end() && in_b == b.channels.end();
  }
  return in_a->second == in_b->second;
}

}  // namespace

bool selected_equal(const Snapshot& a, const Snapshot& b, const std::vector<Step>& steps) {
  if (a.play != b.play) return false;
  if (a.main.model != b.main.model || a.main.firmware != b.main.firmware || a.main.routing != b.main.routing) {
    return false;
  }
  if (a.aux != b.aux) return false;
  for (const Step& step : steps) {
    for (const std::uint8_t channel : step.channels) {
      // Aux inputs were already compared as a whole above, whatever the steps select.
      if (channel > 32) continue;
      if (!channel_equal(a.main, b.main, channel)) return false;
      // A step with channel 20 also compares channel 4.
      if (channel > 16 && !channel_equal(a.main, b.main, static_cast<std::uint8_t>(channel - 16))) return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> selected_inputs(const std::vector<Step>& steps) {
  std::vector<std::uint8_t> inputs;
  for (const Step& step : steps) {
    for (const std::uint8_t channel : step.channels) {
      if (channel > 32) continue;
      inputs.push_back(channel);
      // Validated steps hold 17-32 here; the input on the same local socket pairs with it.
      if (channel > 16) inputs.push_back(static_cast<std::uint8_t>(channel - 16));
    }
  }
  return inputs;
}

// Channel 33 becomes "/auxin/01" and 40 becomes "/auxin/08"; the number must be above 32, as the
// caller ensures.
std::string aux_base(std::uint8_t channel) { return "/auxin/0" + std::to_string(channel - 32); }

std::vector<Exchange> exchanges_after_map(const std::vector<Step>& steps) {
  std::vector<Exchange> exchanges{{Exchange::Kind::kScalar, std::string(kRoutingSwitch), 0}};
  for (const Step& step : steps) {
    for (const std::uint8_t channel : step.channels) {
      if (channel <= 32) continue;
      const std::string base = aux_base(channel);
      exchanges.push_back({Exchange::Kind::kScalar, base + "/preamp/trim", channel});
      exchanges.push_back({Exchange::Kind::kNode, base + "/preamp", channel});
      exchanges.push_back({Exchange::Kind::kNode, base + "/config", channel});
    }
  }
  return exchanges;
}

bool play_from(double routing_switch) { return routing_switch == 1.0; }

Aux aux_from_replies(double trim_value, std::string_view preamp_line, std::string config_line) {
  Aux aux;
  // Maps 0..1 linearly to -18..+18 dB, so 0.5 is 0 dB and 0.75 is 9 dB.
  aux.trim_db = 36.0 * trim_value - 18.0;
  aux.config = std::move(config_line);
  const auto words = veltra_support::split_white_space(preamp_line);
  if (words.size() >= 2) {
    const auto shown = decimal(words[1]);
    // With a computed 9.0 dB, a shown "+9.2" verifies the scale and "+9.3" does not.
    aux.scale_verified = shown && std::fabs(*shown - aux.trim_db) <= 0.26;
  }
  return aux;
}

veltra_support::Status virtual_trim_sources(const soundcheck_map::Snapshot& main) {
  for (const auto& [number, channel] : main.channels) {
    const std::string_view source = channel.input;
    // "A1" is refused while "AN1" passes, and a channel without a headamp is not looked at.
    if (channel.headamp && source.starts_with("A") && !source.starts_with("AN")) {
      return veltra_support::fail("Virtuele test: gebruik kaartingangen, niet een FOH-/AES50-bron");
    }
  }
  return {};
}

}  // namespace korvala_core::soundcheck_v2
