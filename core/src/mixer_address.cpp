/*
 * Parses dotted IPv4 text strictly into a 32-bit number and tests whether such a number lies in a
 * private or link-local range.
 */
#include <korvala_core/mixer_address.hpp>

namespace korvala_core {

std::optional<osc::Ipv4> parse_strict_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint32_t value = 0;
  std::size_t position = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (position >= text.size() || text[position] != '.') return std::nullopt;
      ++position;
    }
    const std::size_t start = position;
    unsigned number = 0;
    // Stops after three digits, so a fourth one meets the check for a dot or for the end of the
    // text and is refused.
    while (position < text.size() && text[position] >= '0' && text[position] <= '9' && position - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[position] - '0');
      ++position;
    }
    const std::size_t digits = position - start;
    if (digits == 0 || number > 255) return std::nullopt;
    // "0" is fine, but "01" is refused.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    value = (value << 8) | number;
  }
  if (position != text.size()) return std::nullopt;
  return osc::Ipv4{value};
}

bool is_local_mixer_address(osc::Ipv4 address) {
  const std::uint32_t ip = address.value;
  // The second test compares the top 12 bits, so 172 is accepted with a second group from 16 to
  // 31.
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u) ||
         (ip >> 16) == ((169u << 8) | 254u);
}

}  // namespace korvala_core
