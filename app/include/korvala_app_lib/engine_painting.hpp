// How the web engine paints the page: on the GPU through GL, or on the CPU where the only GL at
// hand is a software rasteriser (whose painting threads crash the page process) or none at all.
// Called once on the main thread at start, before the web context and its page process exist.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvala_app_lib::engine_painting {

// The environment variable through which the engine's page process takes CPU painting.
inline constexpr const char* kCpuVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

enum class Painter { kGpu, kCpu };

// The painter for the GL renderer that the driver names (GL_RENDERER), or for no GL at all.
Painter painter_for(const std::optional<std::string>& gl_renderer);

// Sets kCpuVariable to "1" when painter_for(probe()) is kCpu. A value already set (also an empty
// one) is the user's choice: it is kept and the probe is not run. Answers the painter in effect,
// nothing when the user's setting decides.
std::optional<Painter> choose(const std::function<std::optional<std::string>()>& probe);

}  // namespace korvala_app_lib::engine_painting
