/*
 * Checks how the app picks a painter from the OpenGL renderer name. The table test feeds names
 * straight to painter_for. The other test runs choose with a probe that counts its calls, then
 * reads kCpuVariable back from the process environment, because choose reports its decision there
 * as well as in its return value.
 */
#include <korvala_app_lib/engine_painting.hpp>

#include <gtest/gtest.h>

#include <veltra_support/files.hpp>

#include "fakes.hpp"

namespace {

namespace painting = korvala_app_lib::engine_painting;
using painting::Painter;

TEST(EnginePaintingTest, SoftwareOrMissingGlPaintsOnTheCpu) {
  struct Case {
    std::optional<std::string> renderer;
    Painter painter;
  };
  // The llvmpipe rows differ in case, so matching has to ignore it; no renderer and an empty name
  // both count as software.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", Painter::kCpu},
      {"softpipe", Painter::kCpu},
      {"Software Rasterizer", Painter::kCpu},
      {"Mesa X11 swrast", Painter::kCpu},
      {"D3D12 (Microsoft Basic Render Driver)", Painter::kCpu},
      {"LLVMPIPE (LLVM 14.0.6, 128 bits)", Painter::kCpu},
      {std::nullopt, Painter::kCpu},
      {"", Painter::kCpu},
      // A hardware driver built with LLVM is no software rasteriser.
      {"AMD Radeon RX 580 Series (radeonsi, polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", Painter::kGpu},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Painter::kGpu},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", Painter::kGpu},
      {"virgl (ANGLE (Apple, Apple M1, OpenGL 4.1))", Painter::kGpu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(painting::painter_for(c.renderer), c.painter) << c.renderer.value_or("(no GL)");
  }
}

TEST(EnginePaintingTest, SetsCpuPaintingOnlyForSoftwareAndKeepsTheUsersSetting) {
  korvala_app_tests::Env env;
  int probes = 0;
  // The inner lambda copies renderer, since the parameter is gone by the time choose calls it, but
  // shares probes so the count runs on across cases.
  auto probe_answering = [&probes](std::optional<std::string> renderer) {
    return [&probes, renderer] {
      ++probes;
      return renderer;
    };
  };

  env.unset(painting::kCpuVariable);
  EXPECT_EQ(painting::choose(probe_answering("llvmpipe (LLVM 15.0.6, 256 bits)")), Painter::kCpu);
  EXPECT_EQ(veltra_support::env(painting::kCpuVariable), std::optional<std::string>("1"));

  // Cleared again because the previous choose left "1" behind, which would now pass for the user's
  // own setting and skip the probe.
  env.unset(painting::kCpuVariable);
  EXPECT_EQ(painting::choose(probe_answering(std::nullopt)), Painter::kCpu);
  EXPECT_EQ(veltra_support::env(painting::kCpuVariable), std::optional<std::string>("1"));

  env.unset(painting::kCpuVariable);
  EXPECT_EQ(painting::choose(probe_answering("Mesa Intel(R) UHD Graphics 620 (KBL GT2)")), Painter::kGpu);
  EXPECT_EQ(veltra_support::env(painting::kCpuVariable), std::nullopt);
  EXPECT_EQ(probes, 3);

  // The user's own value, also "0" or empty, stands, and the probe is not run.
  for (const char* users : {"0", "", "1"}) {
    env.set(painting::kCpuVariable, users);
    // The probe would name a software renderer, so nullopt rather than kCpu shows that it was not
    // consulted.
    EXPECT_EQ(painting::choose(probe_answering("llvmpipe (LLVM 15.0.6, 256 bits)")), std::nullopt) << users;
    EXPECT_EQ(veltra_support::env(painting::kCpuVariable), std::optional<std::string>(users));
  }
  EXPECT_EQ(probes, 3);
}

}  // namespace
