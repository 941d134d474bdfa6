// The input-meter packet rules of Freshness::view, as a table of packets and the reason each gets.
#include <gtest/gtest.h>

#include <functional>

#include <korvala_core/reaper_meters/freshness.hpp>

namespace korvala_core::reaper_meters {
namespace {

using nlohmann::json;
using Point = veltra_support::Clock::SteadyPoint;

// Builds a packet that passes all the checks, so a test can change one thing and know what caused
// the refusal.
json packet(std::uint64_t sequence = 10, const std::string& instance = "run-1") {
  json tracks = json::array();
  for (std::size_t k = 0; k < 32; ++k) {
    // The first 16 inputs sit on the odd tracks 1 to 31 (k = 15 gives 2 x 15 + 1 = 31), the other
    // 16 on the consecutive tracks 33 to 48 (k = 16 gives 16 + 17 = 33).
    const std::uint64_t track = k < 16 ? 2 * k + 1 : k + 17;
    tracks.push_back(json{{"track", track},
                          {"input", k + 1},
                          {"group", k < 16 ? "raw" : (k < 24 ? "samples" : "wet")},
                          {"available", true},
                          {"complete", true},
                          {"peak_dbfs_estimate", -12.5},
                          {"average_dbfs_estimate", -20},
                          {"coverage_ms", 1000},
                          {"samples", 20}});
  }
  return json{{"protocol", "veltra-reaper-input-levels-1"},
              {"available", true},
              {"source", "GetInputActivityLevel"},
              {"approximate", true},
              {"calibration_verified", false},
              {"sample_rate", 48000},
              {"instance", instance},
              {"sequence", sequence},
              {"tracks", tracks}};
}

// Gives an empty string for an available view. An unavailable view without a reason gives "?",
// which matches no expected text, so it cannot pass unnoticed.
std::string reason(const json& view) { return view.value("available", false) ? "" : view.value("reason", "?"); }

TEST(Freshness, PacketRules) {
  const Point now{};
  // The JSON number type counts as well as the value: 48000.0, 5.0 and 48.0 are refused where an
  // integer is required, while levels may be integers or fractions. Cases on both sides of a limit
  // fix where it lies: a peak of -120 passes and -120.5 fails, a coverage of 1100 passes and 1101
  // fails.
  const struct {
    const char* name;
    std::function<void(json&)> change;
    const char* reason;
  } cases[] = {
      {"accepted", [](json&) {}, ""},
      {"no packet", [](json& p) { p = nullptr; }, "Werk het Quenmar-script op de Mac bij voor ingangsmeters"},
      {"other protocol", [](json& p) { p["protocol"] = "x"; }, "Werk het Quenmar-script op de Mac bij voor ingangsmeters"},
      {"script reason", [](json& p) { p["available"] = false; p["reason"] = "Geen project"; }, "Geen project"},
      {"no reason", [](json& p) { p["available"] = "ja"; }, "Ingangsmeters niet beschikbaar"},
      {"fractional rate", [](json& p) { p["sample_rate"] = 48000.0; }, "Ongeldig meterformaat"},
      {"calibrated", [](json& p) { p["calibration_verified"] = true; }, "Ongeldig meterformaat"},
      {"instance 100 bytes", [](json& p) { p["instance"] = std::string(100, 'i'); }, "Meterinstantie ontbreekt"},
      {"instance 99 bytes", [](json& p) { p["instance"] = std::string(99, 'i'); }, ""},
      {"fractional sequence", [](json& p) { p["sequence"] = 5.0; }, "Metervolgnummer ontbreekt"},
      {"31 tracks", [](json& p) { p["tracks"].erase(31); }, "Er zijn geen 32 ingangsmeters"},
      {"track 33 raw", [](json& p) { p["tracks"][16]["group"] = "raw"; }, "Reaper-spoor/USB-indeling wijkt af"},
      {"track 48 as float", [](json& p) { p["tracks"][31]["track"] = 48.0; }, "Reaper-spoor/USB-indeling wijkt af"},
      {"peak -120", [](json& p) { p["tracks"][0]["peak_dbfs_estimate"] = -120; }, ""},
      {"peak -120.5", [](json& p) { p["tracks"][0]["peak_dbfs_estimate"] = -120.5; }, "Ongeldige ingangsniveaus"},
      {"peak +25", [](json& p) { p["tracks"][5]["peak_dbfs_estimate"] = 25; }, "Ongeldige ingangsniveaus"},
      {"unavailable without peak",
       [](json& p) {
         // Anything but a true boolean makes the track unavailable, and its missing peak is then
         // no error.
         p["tracks"][0]["available"] = "ja";
         p["tracks"][0].erase("peak_dbfs_estimate");
       },
       ""},
      {"coverage 1100", [](json& p) { p["tracks"][0]["coverage_ms"] = 1100; }, ""},
      {"coverage 1101", [](json& p) { p["tracks"][0]["coverage_ms"] = 1101; }, "Ongeldig meetvenster"},
      {"samples 33", [](json& p) { p["tracks"][0]["samples"] = 33; }, "Ongeldig meetvenster"},
  };
  std::uint64_t sequence = 1;
  for (const auto& test : cases) {
    // A new object for each case, because Freshness remembers the newest packet and one case could
    // otherwise affect the next.
    Freshness freshness;
    json changed = packet(sequence++);
    test.change(changed);
    EXPECT_EQ(reason(freshness.view(changed, true, now)), test.reason) << test.name;
  }
  // A good packet is still refused when the connection flag is false.
  Freshness offline;
  EXPECT_EQ(reason(offline.view(packet(), false, now)), "Geen verbinding met de opname-Mac");
}

// One Freshness runs through the whole test, so each step relies on the instance, sequence and
// arrival time left by the steps before it; reordering them changes the results.
TEST(Freshness, OrderAgeAndTheShownTracks) {
  Freshness freshness;
  const Point start{};
  const json shown = freshness.view(packet(10), true, start);
  ASSERT_EQ(shown["available"], true);
  // The shown track leaves out the packet's "samples" field.
  EXPECT_EQ(shown["tracks"][0], json::parse(R"({"track":1,"input":1,"group":"raw","available":true,"complete":true,
      "peak_dbfs_estimate":-12.5,"average_dbfs_estimate":-20,"coverage_ms":1000})"));
  EXPECT_EQ(shown["tracks"][15]["track"], 31);
  EXPECT_EQ(shown["tracks"][16]["track"], 33);
  EXPECT_EQ(shown["tracks"][31]["group"], "wet");

  // The refused packet does not replace the newest one: number 10 is still accepted on the next
  // call.
  EXPECT_EQ(reason(freshness.view(packet(9), true, start)), "Oud meterpakket geweigerd");
  // The same packet again keeps its first arrival and turns stale after 2 s.
  EXPECT_EQ(reason(freshness.view(packet(10), true, start + std::chrono::seconds(2))), "");
  // Had the repeat at 2 s renewed the arrival time, this packet would be only 0.5 s old and would
  // pass.
  EXPECT_EQ(reason(freshness.view(packet(10), true, start + std::chrono::milliseconds(2500))),
            "Reaper-ingangsmeters zijn verouderd");
  // A new run of the script is taken whatever its number.
  EXPECT_EQ(reason(freshness.view(packet(9, "run-2"), true, start + std::chrono::seconds(3))), "");

  // A packet that fails its tracks still counts as the newest one.
  json broken = packet(20, "run-2");
  // Only the tracks are spoiled; instance and sequence stay valid, so number 20 is recorded before
  // the track check fails.
  broken["tracks"] = json::array();
  EXPECT_EQ(reason(freshness.view(broken, true, start + std::chrono::seconds(3))), "Er zijn geen 32 ingangsmeters");
  // Number 19 is newer than 9, the last packet shown for this run, so it can only be refused
  // because the broken 20 was counted.
  EXPECT_EQ(reason(freshness.view(packet(19, "run-2"), true, start + std::chrono::seconds(3))),
            "Oud meterpakket geweigerd");
}

}  // namespace
}  // namespace korvala_core::reaper_meters
