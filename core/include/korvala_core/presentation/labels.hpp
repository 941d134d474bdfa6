// The names and colours the mixer shows for input channels 17 to 32 and the monitor buses, as
// stored in the band data ("mixer_labels") and sent to member apps. Plain values; reading them
// from the mixer lives in labels_read.hpp. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::presentation {

struct Label {
  std::string name;        // as the mixer reports it, not trimmed
  std::uint8_t color = 0;  // the mixer's colour index, 0 to 15
  bool operator==(const Label&) const = default;
};

struct Labels {
  std::map<std::uint8_t, Label> channels;  // 17 to 32
  std::map<std::uint8_t, Label> buses;     // 1 to 6 and 9 to 12
  bool operator==(const Labels&) const = default;

  // The range rules: "Ongeldige mixerlabels" when a key, name or colour is out of bounds.
  static veltra_support::Status validate(const Labels& labels);
};

constexpr auto record_fields(veltra_support::record::Tag<Label>) {
  using veltra_support::record::field;
  return std::tuple{field("name", &Label::name), field("color", &Label::color)};
}

constexpr auto record_fields(veltra_support::record::Tag<Labels>) {
  using veltra_support::record::field;
  return std::tuple{field("channels", &Labels::channels), field("buses", &Labels::buses)};
}

}  // namespace korvala_core::presentation
