// The copy of the band data fields a hand-over takes before it changes them, to put them back
// when the change cannot be saved, or to check a changed whole before it is put in place.
#pragma once

#include <utility>

#include <korvala_core/takeover/handover.hpp>

namespace korvala_core::takeover {

inline BandCopy copy(const BandView& band) {
  BandCopy out;
  each_field(out, band, [](auto& to, const auto& from) { to = from; });
  return out;
}

inline void put(const Band& band, BandCopy fields) {
  each_field(band, fields, [](auto& to, auto& from) { to = std::move(from); });
}

}  // namespace korvala_core::takeover
