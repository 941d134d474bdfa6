#include <korvala_app_lib/engine_painting.hpp>

#include <cstdlib>
#include <string_view>

#include <veltra_support/files.hpp>

namespace korvala_app_lib::engine_painting {

namespace {

// Mesa's software rasterisers (llvmpipe, softpipe, the classic swrast reporting "Software
// Rasterizer") and the software adapter of Windows' GL-on-D3D12 layer under WSL.
constexpr std::string_view kSoftwareNames[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                               "basic render driver"};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Painter painter_for(const std::optional<std::string>& gl_renderer) {
  if (!gl_renderer || gl_renderer->empty()) return Painter::kCpu;
  const std::string name = lowered(*gl_renderer);
  for (std::string_view software : kSoftwareNames) {
    if (name.find(software) != std::string::npos) return Painter::kCpu;
  }
  return Painter::kGpu;
}

std::optional<Painter> choose(const std::function<std::optional<std::string>()>& probe) {
  if (veltra_support::env(kCpuVariable)) return std::nullopt;
  const Painter painter = painter_for(probe());
  if (painter == Painter::kCpu) ::setenv(kCpuVariable, "1", 0);
  return painter;
}

}  // namespace korvala_app_lib::engine_painting
