// Shared pieces of the soundcheck record tests: a sealed basis as a measuring run would leave it
// and a run record in the middle of a measurement.
#pragma once

#include <string>
#include <vector>

#include <korvala_core/soundcheck/records.hpp>

namespace korvala_core::testing {

// The other levels follow from the given one: -12.5 gives a peak of -2.75, a p50 of -13.0 and a
// p90 of -10.5. The fractions are exact in binary, so they survive a round trip through JSON and
// can be compared with ==.
inline soundcheck_stats::Measurement reference(double level_db) {
  soundcheck_stats::Measurement m;
  m.level_db = level_db;
  m.peak_db = level_db + 9.75;
  m.p50_db = level_db - 0.5;
  m.p90_db = level_db + 2.0;
  m.noise_db = -71.25;
  m.active_ratio = 0.875;
  m.hits = 0;
  m.bleed.assign(16, -30.0);
  m.quality = "goed";
  return m;
}

// Tests rely on this order, 17, then 29 with 30, then 21. It is deliberately not sorted by
// channel, and one step holds two channels.
inline std::vector<soundcheck::Step> measuring_steps() {
  using soundcheck_stats::Kind;
  return {{{17}, "Kick", "Tolvane", Kind::kSlag, "Speel het ritme van het refrein", 2.0},
          {{29, 30}, "Keys", "Dirvo-Kast", Kind::kContinu, "Speel het intro", 1.5},
          {{21}, "Zang", "Velko", Kind::kLijn, "Zing het eerste couplet", 1.0}};
}

inline soundcheck_map::Snapshot stage_snapshot() {
  soundcheck_map::Snapshot snapshot{"X32", "4.06", "AN1-8 AN9-16 AN17-24 AN25-32", {}};
  for (std::uint8_t channel = 17; channel <= 32; ++channel) {
    soundcheck_map::Channel c;
    c.source = channel;
    c.input = channel <= 24 ? "AN17-24" : "AN25-32";
    // Headamps count from zero: channel 17 uses 16 and channel 32 uses 31.
    c.headamp = static_cast<std::uint8_t>(channel - 1);
    c.gain_db = 27.5;
    // Channel 21 alone has a trim and phantom power, so a mix-up between channels becomes visible.
    c.trim_db = channel == 21 ? -1.25 : 0.0;
    c.phantom = channel == 21;
    c.scale_verified = true;
    c.linked = channel >= 29;
    snapshot.channels[channel] = c;
  }
  return snapshot;
}

inline soundcheck::Basis sealed_basis() {
  soundcheck::Basis basis;
  basis.id = "3f2b8c1e-6a7d-4e5f-9b0a-1c2d3e4f5a6b";
  basis.name = "Repetitie mei";
  basis.created_at = 1714550400123;
  basis.snapshot = stage_snapshot();
  basis.scene_backup = nlohmann::json{{"id", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}, {"sha256", std::string(64, 'a')}};
  basis.meter = soundcheck::Basis::meter_profile();
  basis.steps = measuring_steps();
  basis.channels[17] = reference(-12.5);
  basis.channels[21] = reference(-19.0);
  basis.channels[29] = reference(-20.25);
  basis.channels[30] = reference(-20.5);
  // The checksum comes last because it covers the fields above. A test that changes a field
  // afterwards must compute it again, as basis_for does.
  basis.sha256 = basis.checksum();
  return basis;
}

inline soundcheck::Record measuring_record() {
  soundcheck::Record run;
  run.rev = 1714550400500;
  run.id = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  run.name = "Wekelijkse check";
  run.mode = "check";
  run.phase = "measuring";
  // Fits the data below: the first step, channel 17, has its result and measurement, and the
  // second step, channels 29 and 30, has none yet.
  run.index = 1;
  run.steps = measuring_steps();
  run.results["17"] = nlohmann::json{{"state", "ok"}, {"text", "Binnen de marge"}};
  run.snapshot = stage_snapshot();
  run.measurements[17] = reference(-12.0);
  run.scene_backup = nlohmann::json{{"id", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}, {"sha256", std::string(64, 'b')}};
  run.started_at = 1714550400000;
  run.updated_at = 1714550400400;
  run.foh = true;
  return run;
}

}  // namespace korvala_core::testing
