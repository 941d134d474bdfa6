// The pairing link as a QR code in an SVG document. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltra_browser_bridge::server {

// Error-correction level M over the bytes of `text`, black modules on white with a quiet zone of
// four modules, at least 320 by 320 units. None when the text does not fit into a QR code.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace veltra_browser_bridge::server
