// QR codes with libqrencode, drawn as one SVG path.
#include "qr_svg.hpp"

#include <qrencode.h>

#include <memory>

namespace veltra_browser_bridge::server {
namespace {

// Encodes the text with libqrencode, scales the symbol up by a whole factor and adds one small
// closed square to a single SVG path for every dark module.
constexpr int kQuietZone = 4;
constexpr int kMinimumUnits = 320;

// The library allocates the code, so it must go back through QRcode_free and not through delete.
struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<std::string> qr_svg(std::string_view text) {
  std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M));
  if (code == nullptr) return std::nullopt;
  const int modules = code->width + 2 * kQuietZone;
  // Rounds up to reach the minimum size. A symbol 21 modules wide has 29 with its margins, so the
  // unit is 348 / 29 = 12 and the side 348.
  const int unit = (kMinimumUnits + modules - 1) / modules;
  const std::string size = std::to_string(modules * unit);
  const std::string step = std::to_string(unit);
  std::string svg = R"(<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
                    size + R"(" height=")" + size + R"(" viewBox="0 0 )" + size + " " + size + R"("><rect width=")" +
                    size + R"(" height=")" + size + R"(" fill="#ffffff"/><path fill="#000000" d=")";
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // libqrencode keeps the colour in the lowest bit, 1 for dark; the other bits must be masked
      // off.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      svg += "M" + std::to_string((x + kQuietZone) * unit) + "," + std::to_string((y + kQuietZone) * unit) + "h" +
             step + "v" + step + "h-" + step + "z";
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace veltra_browser_bridge::server
