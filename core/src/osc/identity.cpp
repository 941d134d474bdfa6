/*
 * Decides whether a mixer's info reply describes a supported model with new enough firmware.
 * validate_identity takes the model from the third argument and the firmware from the fourth, and
 * returns the error of the first check that fails.
 */
#include <korvala_core/osc/subscriptions.hpp>

#include <veltra_network/mixer_model.hpp>

#include <charconv>
#include <optional>

namespace korvala_core::osc::subscriptions {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The whole text must be consumed and fit in 32 bits: "4294967296" passes all_digits but gives
// nullopt here.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  std::uint32_t value = 0;
  const auto done = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (done.ec != std::errc() || done.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool firmware_supported(std::string_view firmware) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = firmware.find('.', start);
    parts.push_back(firmware.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The split keeps empty parts, so "1.14." has three and is refused by all_digits below. A third
  // part must be digits but is not compared.
  if (parts.size() < 2 || parts.size() > 3) return false;
  for (const auto part : parts) {
    if (!all_digits(part)) return false;
  }
  const auto major = read_u32(parts[0]);
  const auto minor = read_u32(parts[1]);
  if (!major || !minor) return false;
  // Parts compare as numbers: 1.9 is refused because 9 is below 14, while 2.0 passes.
  return *major >= 2 || (*major == 1 && *minor >= 14);
}

}  // namespace

Status validate_identity(const std::vector<Arg>& info) {
  if (info.size() < 4 || info[2].kind() != Arg::Kind::kText || info[3].kind() != Arg::Kind::kText) {
    return fail("Mixeridentiteit onvolledig");
  }
  if (!veltra_network::mixer_model::supported(info[2].as_text())) {
    return fail("Dit apparaat is geen ondersteunde X32/M32");
  }
  if (!firmware_supported(info[3].as_text())) return fail("Niet-ondersteunde mixerfirmware; minimaal 1.14 vereist");
  return {};
}

}  // namespace korvala_core::osc::subscriptions
