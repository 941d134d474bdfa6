// The built-in band configuration: the scene the band plays with, the monitored channels, the
// members' monitor bus pairs and microphones, the bus links, the default mixes and the groups,
// and the display scene made from it.
#include <korvala_core/controller.hpp>

#include <korvala_core/presentation/display_scene.hpp>

namespace korvala_core {

// Supplies the built-in configuration as one constant JSON text, replaces the configuration in use
// and builds the display scene from it. Nothing here parses the text: the configuration in use is
// the JSON value band_config, a separate object that replace_config overwrites and display_scene
// reads. The checked mixer connection and the scene digest of the band link read the same
// band_config, so one replacement changes what they work with from then on. The display scene also
// takes data.mixer_labels, which are renewed when a mixer link opens.
const char* band_config_text() {
  // Several parts repeat the same numbers and must change together. Channels 17 to 32 return as
  // the send keys of all five mixes and in the groups, where each channel stands in exactly one
  // group. A member's bus pair stands in three places: Velko's 5 and 6 are left and right in
  // buses, bus and right_bus in mixes, and the key 5-6 in buslinks, which is true. Send keys are
  // strings because JSON object keys must be, while buses and groups hold numbers.
  return R"json({
  "name": "veltra_onstage_config_master.scn",
  "routing_mode": "REC",
  "channels": [
    {"channel": 17, "name": "Kick", "display_name": "Kick", "kind": "drum"},
    {"channel": 18, "name": "Snare", "display_name": "Snare", "kind": "drum"},
    {"channel": 19, "name": "Hihat", "display_name": "Hihat", "kind": "drum"},
    {"channel": 20, "name": "Tom 1", "display_name": "Tom 1", "kind": "drum"},
    {"channel": 21, "name": "Tom 2", "display_name": "Tom 2", "kind": "drum"},
    {"channel": 22, "name": "Floor Tom", "display_name": "Floor Tom", "kind": "drum"},
    {"channel": 23, "name": "OV L", "display_name": "OV L", "kind": "drum"},
    {"channel": 24, "name": "OV R", "display_name": "OV R", "kind": "drum"},
    {"channel": 25, "name": "Vocal Zeft", "display_name": "Zeft 1", "kind": "strings"},
    {"channel": 26, "name": "Zeft FX", "display_name": "Zeft 2", "kind": "strings"},
    {"channel": 27, "name": "Git velko fx", "display_name": "Velko 1", "kind": "strings"},
    {"channel": 28, "name": "Git velko CM", "display_name": "Velko 2", "kind": "strings"},
    {"channel": 29, "name": "Vocal QV", "display_name": "Zang QV", "kind": "mic"},
    {"channel": 30, "name": "Vocal Velko", "display_name": "Zang Velko", "kind": "mic"},
    {"channel": 31, "name": "Bass QV", "display_name": "Bas QV", "kind": "strings"},
    {"channel": 32, "name": "Vocal Vrosk", "display_name": "Zang Vrosk", "kind": "mic"}
  ],
  "member_mics": {"Vrosk": 32, "Dirvo-Kast": 29, "Velko": 30, "Zeft": null, "Tolvane": null},
  "buses": [
    {"member": "Tolvane", "left": 1, "right": 2, "name": "Tolvane", "right_name": "Tolvane"},
    {"member": "Dirvo-Kast", "left": 3, "right": 4, "name": "QV L", "right_name": "QV R"},
    {"member": "Velko", "left": 5, "right": 6, "name": "Velko L", "right_name": "Velko R"},
    {"member": "Vrosk", "left": 9, "right": 10, "name": "Vrosk L", "right_name": "Vrosk R"},
    {"member": "Zeft", "left": 11, "right": 12, "name": "Zeft L", "right_name": "Zeft R"}
  ],
  "buslinks": {"1-2": true, "3-4": true, "5-6": true, "7-8": true, "9-10": true, "11-12": true, "13-14": false, "15-16": false},
  "mixes": {
    "Tolvane": {
      "bus": 1, "right_bus": 2, "master_db": -6.0, "on": true,
      "sends": {
        "17": {"level_db": -1.3, "pan": 0.0, "on": true},
        "18": {"level_db": -3.5, "pan": 0.0, "on": true},
        "19": {"level_db": -12.5, "pan": 0.0, "on": true},
        "20": {"level_db": -3.5, "pan": 0.0, "on": true},
        "21": {"level_db": 0.5, "pan": 0.0, "on": true},
        "22": {"level_db": 6.5, "pan": 0.0, "on": true},
        "23": {"level_db": -29.0, "pan": 0.0, "on": true},
        "24": {"level_db": -21.5, "pan": 0.0, "on": true},
        "25": {"level_db": -32.0, "pan": -100.0, "on": true},
        "26": {"level_db": -14.5, "pan": -100.0, "on": true},
        "27": {"level_db": -30.0, "pan": 100.0, "on": true},
        "28": {"level_db": -19.5, "pan": 100.0, "on": true},
        "29": {"level_db": -8.3, "pan": 0.0, "on": true},
        "30": {"level_db": -8.0, "pan": 0.0, "on": true},
        "31": {"level_db": -13.5, "pan": 0.0, "on": true},
        "32": {"level_db": 1.5, "pan": 0.0, "on": true}
      }
    },
    "Dirvo-Kast": {
      "bus": 3, "right_bus": 4, "master_db": -8.0, "on": true,
      "sends": {
        "17": {"level_db": 0.8, "pan": 0.0, "on": true},
        "18": {"level_db": -0.8, "pan": 0.0, "on": true},
        "19": {"level_db": -39.0, "pan": 0.0, "on": true},
        "20": {"level_db": -2.8, "pan": 0.0, "on": true},
        "21": {"level_db": -1.8, "pan": 0.0, "on": true},
        "22": {"level_db": -1.3, "pan": 0.0, "on": true},
        "23": {"level_db": -2.8, "pan": 0.0, "on": true},
        "24": {"level_db": -5.0, "pan": 0.0, "on": true},
        "25": {"level_db": -8.0, "pan": 0.0, "on": true},
        "26": {"level_db": -6.3, "pan": 0.0, "on": true},
        "27": {"level_db": -53.0, "pan": -2.0, "on": true},
        "28": {"level_db": -3.0, "pan": 16.0, "on": true},
        "29": {"level_db": 7.8, "pan": 0.0, "on": true},
        "30": {"level_db": -0.3, "pan": 0.0, "on": true},
        "31": {"level_db": 6.5, "pan": 0.0, "on": true},
        "32": {"level_db": 2.0, "pan": 0.0, "on": true}
      }
    },
    "Velko": {
      "bus": 5, "right_bus": 6, "master_db": -27.2, "on": true,
      "sends": {
        "17": {"level_db": -3.8, "pan": 0.0, "on": true},
        "18": {"level_db": -8.0, "pan": 0.0, "on": true},
        "19": {"level_db": -11.0, "pan": 0.0, "on": true},
        "20": {"level_db": -2.0, "pan": 0.0, "on": true},
        "21": {"level_db": -8.0, "pan": 0.0, "on": true},
        "22": {"level_db": 0.0, "pan": 0.0, "on": true},
        "23": {"level_db": -78.0, "pan": 0.0, "on": true},
        "24": {"level_db": -90.0, "pan": 0.0, "on": true},
        "25": {"level_db": -10.0, "pan": 100.0, "on": true},
        "26": {"level_db": -8.3, "pan": 50.0, "on": true},
        "27": {"level_db": -90.0, "pan": -100.0, "on": true},
        "28": {"level_db": -9.8, "pan": -100.0, "on": true},
        "29": {"level_db": -8.3, "pan": -42.0, "on": true},
        "30": {"level_db": 8.3, "pan": 100.0, "on": true},
        "31": {"level_db": -0.8, "pan": 72.0, "on": true},
        "32": {"level_db": -1.0, "pan": 92.0, "on": true}
      }
    },
    "Vrosk": {
      "bus": 9, "right_bus": 10, "master_db": -6.3, "on": true,
      "sends": {
        "17": {"level_db": -31.0, "pan": 0.0, "on": true},
        "18": {"level_db": -28.0, "pan": 0.0, "on": true},
        "19": {"level_db": -13.0, "pan": 0.0, "on": true},
        "20": {"level_db": -27.5, "pan": 0.0, "on": true},
        "21": {"level_db": -29.0, "pan": 0.0, "on": true},
        "22": {"level_db": -24.0, "pan": 8.0, "on": true},
        "23": {"level_db": -27.0, "pan": 0.0, "on": true},
        "24": {"level_db": -28.0, "pan": 0.0, "on": true},
        "25": {"level_db": -39.0, "pan": -50.0, "on": true},
        "26": {"level_db": -18.0, "pan": -70.0, "on": true},
        "27": {"level_db": -7.8, "pan": 64.0, "on": true},
        "28": {"level_db": -13.5, "pan": 44.0, "on": true},
        "29": {"level_db": -5.0, "pan": -22.0, "on": true},
        "30": {"level_db": -7.8, "pan": 10.0, "on": true},
        "31": {"level_db": -22.0, "pan": -42.0, "on": true},
        "32": {"level_db": 10.0, "pan": -10.0, "on": true}
      }
    },
    "Zeft": {
      "bus": 11, "right_bus": 12, "master_db": 3.5, "on": true,
      "sends": {
        "17": {"level_db": -90.0, "pan": 0.0, "on": true},
        "18": {"level_db": -90.0, "pan": 0.0, "on": true},
        "19": {"level_db": -90.0, "pan": 0.0, "on": true},
        "20": {"level_db": -90.0, "pan": 0.0, "on": true},
        "21": {"level_db": -90.0, "pan": 0.0, "on": true},
        "22": {"level_db": -90.0, "pan": 0.0, "on": true},
        "23": {"level_db": -75.0, "pan": 0.0, "on": true},
        "24": {"level_db": -90.0, "pan": 0.0, "on": true},
        "25": {"level_db": -90.0, "pan": 0.0, "on": true},
        "26": {"level_db": -90.0, "pan": 0.0, "on": true},
        "27": {"level_db": -90.0, "pan": 0.0, "on": true},
        "28": {"level_db": -90.0, "pan": 0.0, "on": true},
        "29": {"level_db": -17.5, "pan": 0.0, "on": true},
        "30": {"level_db": -24.0, "pan": 0.0, "on": true},
        "31": {"level_db": -45.0, "pan": 0.0, "on": true},
        "32": {"level_db": 3.0, "pan": 0.0, "on": true}
      }
    }
  },
  "groups": {"Drums": [17, 18, 19, 20, 21, 22, 23, 24], "Band": [25, 26, 27, 28, 31], "Zang": [29, 30, 32], "FX": []},
  "aux_outputs": {"5": "8 POST OFF", "6": "9 POST OFF"}
})json";
}

// Installs a whole configuration; no part of the old one is merged in. The contents are stored as
// they come, with no check and no save at this point, so both are up to the caller. data.mixes and
// an open mixer link are not touched: open_link gave the client the configuration of that moment,
// so a link opened earlier was accepted against the old contents.
void Controller::replace_config(nlohmann::json other) {
  // The move takes over the new tree without a deep copy and releases the old one. References to
  // band_config itself stay good, but a reference or iterator to a value inside the old tree does
  // not survive this line.
  band_config = std::move(other);
  // Counts replacements, not differences: it goes up even when the new contents equal the old.
  // From revision 4, a swap to another configuration and back gives 6, so something derived from
  // band_config is renewed once too often rather than left out of date.
  ++band_config_revision;
}

// Keeps no result between calls, so nothing has to be refreshed here after replace_config or a new
// label read. When a label read fails, open_link returns before it assigns data.mixer_labels, and
// the scene goes on with the earlier labels. The presentation prefix is needed: inside this member
// the bare name would find the member itself, which takes no arguments.
nlohmann::json Controller::display_scene() const { return presentation::display_scene(band_config, data.mixer_labels); }

}  // namespace korvala_core
