// Resolving a channel source to its routing block and head amplifier, and the dB value of a
// node text.
#include <korvala_core/soundcheck_map/read.hpp>

#include <array>
#include <charconv>
#include <cmath>

#include <veltra_network/mixer_model.hpp>
#include <veltra_support/words.hpp>

#include "soundcheck_map/numbers.hpp"

namespace korvala_core::soundcheck_map {
namespace {

using veltra_support::fail;

struct Family {
  std::string_view prefix;
  unsigned offset;   // head-amplifier index of the family's first input
  unsigned highest;  // the family's highest input number
};

// In the order they are tried: "A" would also match an "AN" block's prefix.
constexpr std::array<Family, 3> kFamilies = {{{"AN", 0, 32}, {"A", 32, 48}, {"B", 80, 48}}};

// Both ends of a block text such as "A9-16", as written there; headamp checks that they form a
// valid block of eight.
struct Block {
  unsigned low = 0;
  unsigned high = 0;
};

// Takes the text after the prefix apart at its first dash, so "AN9-16" with prefix "AN" gives 9
// and 16. A different prefix, a missing dash or a part that parse_u8 refuses gives nullopt, which
// headamp takes as "not this family" and goes on to the next one.
std::optional<Block> block_numbers(std::string_view block, std::string_view prefix) {
  if (!block.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = block.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto low = parse_u8(rest.substr(0, dash));
  const auto high = parse_u8(rest.substr(dash + 1));
  if (!low || !high) return std::nullopt;
  return Block{*low, *high};
}

}  // namespace

// Accepts decimal digits after at most one plus sign. The limit is tested after each digit, so
// value never gets past 2559 and cannot wrap, however long the text is.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // std::from_chars takes a minus but no plus, so the plus is removed by hand; without this test
    // "+-3" would then pass as -3.
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "3.5dB" is refused. The finite test is needed because
  // from_chars also reads "inf" and "nan".
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Each routing word covers eight sources. Source 10 with "AN1-8 A1-8 ..." uses word 1 at position
// 1, so block "A1-8" gives n = 1 and index 32 + 1 = 33.
veltra_support::Result<SourceInput> headamp(std::uint8_t source, std::string_view routing, std::string_view model) {
  if (source == 0 || source > 32) return SourceInput{"digital:" + std::to_string(source), std::nullopt};
  const auto words = veltra_support::split_white_space(routing);
  if (words.size() < 4) return fail("Onvolledige ingangsrouting");
  const std::size_t word = (source - 1) / 8u;
  const unsigned position = (source - 1) % 8u;
  if (word >= words.size()) return fail("Onvolledige ingangsrouting");
  const std::string_view block = words[word];
  for (const Family& family : kFamilies) {
    const auto numbers = block_numbers(block, family.prefix);
    if (!numbers) continue;
    // A block must start at 1, 9, 17 and so on and span eight inputs within its family. This also
    // refuses a low of 0, which would make the unsigned low - 1 below wrap around.
    if (numbers->low % 8 != 1 || numbers->high != numbers->low + 7 || numbers->high > family.highest) {
      return fail("Onbekend ingangsblok");
    }
    const unsigned n = numbers->low - 1 + position;
    std::optional<std::uint8_t> index;
    // An "AN" input beyond the model's local preamps keeps its block name but gets no index. The
    // other families don't depend on the model.
    if (family.prefix == "AN") {
      if (n < veltra_network::mixer_model::local_preamps(model)) index = static_cast<std::uint8_t>(n);
    } else {
      index = static_cast<std::uint8_t>(family.offset + n);
    }
    return SourceInput{std::string(block), index};
  }
  if (block.starts_with("CARD")) return SourceInput{std::string(block), std::nullopt};
  return fail("Niet ondersteunde ingangsrouting; alleen handmatig controleren");
}

std::optional<double> node_db(std::string_view node_text) {
  const auto words = veltra_support::split_white_space(node_text);
  if (words.size() < 2) return std::nullopt;
  return parse_decimal(words[1]);
}

}  // namespace korvala_core::soundcheck_map
