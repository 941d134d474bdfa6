// A band-form soundcheck status as a leading device sends it while a player measures, and a
// helper that pads a status to an exact length of compact JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace korvala_core::testing {

inline constexpr const char* kRun = "6f1c2a52-8d8e-4c3b-9a37-0d5c1e2b7a10";
inline constexpr const char* kOtherRun = "0b9d4e7f-1a2c-4d3e-8f60-7a1b2c3d4e5f";

inline nlohmann::json diagnostics(int channel) {
  return nlohmann::json{{"channel", channel},   {"kind", "continu"},  {"level_db", -30.0},   {"peak_db", -12.5},
                        {"noise_db", -80.0},    {"threshold_db", -60.0}, {"active_ms", 7000}, {"observed_ms", 8000},
                        {"window_ms", 8000},    {"frames", 154},      {"active_frames", 150}, {"required_frames", 77},
                        {"hits", 0},            {"required_hits", 0}, {"missing_ms", 0}};
}

inline nlohmann::json band_status() {
  return nlohmann::json{
      {"v", 1},
      {"run", kRun},
      {"rev", 42},
      {"active", true},
      {"mode", "check"},
      {"phase", "measuring"},
      {"remaining_ms", 4000},
      {"fence", true},
      {"order", nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({17}), "Zang", "Velko"})})},
      {"results", {{"17", {{"text", "Referentiestuk gemeten"}, {"state", "ok"}, {"diagnostics", diagnostics(17)}}}}},
      {"current", {{"channels", {17}}, {"name", "Zang"}, {"player", "Velko"}, {"instruction", "Zing het couplet"}}},
      {"next", nullptr},
      {"message", "Velko: speel nu je referentiestuk"}};
}

// `status` with a key "pad" whose text makes the compact JSON text exactly `bytes` long.
inline nlohmann::json padded(nlohmann::json status, std::size_t bytes) {
  status["pad"] = "";
  const std::size_t base = status.dump().size();
  EXPECT_LE(base, bytes);
  status["pad"] = std::string(bytes - base, 'x');
  EXPECT_EQ(status.dump().size(), bytes);
  return status;
}

}  // namespace korvala_core::testing
