// The display scene: the band configuration's channels and buses with the names and colours
// the mixer shows, or the built-in display labels where none has been read.
#include <cmath>

#include <korvala_core/presentation/display_scene.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::presentation {
namespace {

// Fallback labels for channels 17 to 32 and buses 1 to 6 and 9 to 12, the same numbers that
// Labels::validate accepts. The keys are text because JSON requires it; reading turns them into
// the numeric keys of Labels.
constexpr const char* kBuiltInLabels = R"json({
  "channels": {
    "17": {"name": "Kick", "color": 15}, "18": {"name": "Snare", "color": 15},
    "19": {"name": "Hihat", "color": 15}, "20": {"name": "Tom 1", "color": 15},
    "21": {"name": "Tom 2", "color": 15}, "22": {"name": "Floor Tom", "color": 15},
    "23": {"name": "OV L", "color": 15}, "24": {"name": "OV R", "color": 15},
    "25": {"name": "Vocal Zeft", "color": 10}, "26": {"name": "Zeft FX", "color": 10},
    "27": {"name": "Git velko fx", "color": 9}, "28": {"name": "Git velko CM", "color": 9},
    "29": {"name": "Vocal QV", "color": 13}, "30": {"name": "Vocal Velko", "color": 9},
    "31": {"name": "Bass QV", "color": 13}, "32": {"name": "Vocal Vrosk", "color": 11}
  },
  "buses": {
    "1": {"name": "Tolvane", "color": 7}, "2": {"name": "Tolvane", "color": 7},
    "3": {"name": "QV L", "color": 5}, "4": {"name": "QV R", "color": 5},
    "5": {"name": "Velko L", "color": 1}, "6": {"name": "Velko R", "color": 1},
    "9": {"name": "Vrosk L", "color": 3}, "10": {"name": "Vrosk R", "color": 3},
    "11": {"name": "Zeft L", "color": 2}, "12": {"name": "Zeft R", "color": 2}
  }
})json";

// A whole non-negative number that fits a label key.
std::optional<std::uint8_t> label_key(const nlohmann::json& value) {
  // The key must be a JSON number, so "17" as text gives no key, while 17 and 17.0 both give 17.
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  // The range test is written as a negation so that a NaN, for which both comparisons are false,
  // is refused too. 17.5 and 256 also end here, which keeps the cast below within the range of its
  // type.
  if (!(number >= 0.0 && number <= 255.0) || std::floor(number) != number) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

// An absent key and an unknown key both give null, so callers can chain the stored and the
// built-in labels without checking the number first. The pointer refers into the map and is valid
// only as long as that entry exists.
const Label* find(const std::map<std::uint8_t, Label>& labels,
                                std::optional<std::uint8_t> key) {
  if (!key) return nullptr;
  const auto it = labels.find(*key);
  return it == labels.end() ? nullptr : &it->second;
}

bool blank(const std::string& name) { return veltra_support::trim(name).empty(); }

// The built-in labels, read once (the snapshot shows them many times a second). Never
// destroyed, so nothing that still runs while the process ends can find them gone.
const Labels& built_in_labels() {
  static const auto* labels =
      new Labels(veltra_support::record::read_text<Labels>(kBuiltInLabels).value_or(Labels{}));
  return *labels;
}

}  // namespace

nlohmann::json display_scene(const nlohmann::json& config, const Labels& stored) {
  const auto& built_in = built_in_labels();
  // Work on a copy: the caller's configuration stays as it was, and fields that are not touched
  // below pass through.
  nlohmann::json scene = config;

  if (auto channels = scene.find("channels"); channels != scene.end() && channels->is_array()) {
    for (auto& element : *channels) {
      if (!element.is_object()) continue;
      const auto number = element.contains("channel") ? label_key(element["channel"]) : std::nullopt;
      // Each channel object gets a display_name, at first its configured name or null, so the
      // field exists even when no label is found.
      element["display_name"] = element.contains("name") ? element["name"] : nlohmann::json();
      // The choice is made per channel: one stored label replaces only its own number, and the
      // others still fall back to the built-in set.
      const Label* label = find(stored.channels, number);
      if (label == nullptr) label = find(built_in.channels, number);
      if (label == nullptr) continue;
      element["name"] = label->name;
      // A label that is empty or only spaces still replaces the name, but the display name becomes
      // "CH 17" for channel 17. Reading the number is allowed here because a label is found only
      // when there was a key.
      element["display_name"] = blank(label->name) ? "CH " + std::to_string(*number) : label->name;
      element["color"] = label->color;
    }
  }

  if (auto buses = scene.find("buses"); buses != scene.end() && buses->is_array()) {
    for (auto& element : *buses) {
      if (!element.is_object()) continue;
      if (element.contains("left")) {
        // The left bus alone decides the colour and the name of the whole element.
        const auto left = label_key(element["left"]);
        const Label* label = find(stored.buses, left);
        if (label == nullptr) label = find(built_in.buses, left);
        if (label != nullptr) {
          element["color"] = label->color;
          element["name"] = label->name;
          element["display_name"] = blank(label->name) ? "Bus " + element["left"].dump() : label->name;
        }
      }
      if (element.contains("right")) {
        // The right side uses stored labels only, without the built-in fallback, so right_name and
        // right_color are added only when a stored label exists.
        if (const auto* label = find(stored.buses, label_key(element["right"]))) {
          element["right_name"] = label->name;
          element["right_color"] = label->color;
        }
      }
    }
  }
  return scene;
}

}  // namespace korvala_core::presentation
