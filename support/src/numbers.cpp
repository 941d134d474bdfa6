#include <veltra_support/numbers.hpp>

#include <charconv>
#include <cmath>

namespace veltra_support {
namespace {

template <class F>
std::string fixed(F value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Wide enough for the largest long double in fixed notation with a few decimals.
  char buffer[5000];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (done.ec != std::errc{}) return "?";
  return std::string(buffer, done.ptr);
}

}  // namespace

std::string fixed_text(double value, int decimals) { return fixed(value, decimals); }
std::string fixed_text(long double value, int decimals) { return fixed(value, decimals); }

}  // namespace veltra_support
