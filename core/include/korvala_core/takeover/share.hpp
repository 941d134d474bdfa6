// An offered recovery share of this app. The Controller starts without one and a pause drops
// it; offering one belongs to the hand-over of the lead, which is not built yet.
#pragma once

#include <cstdint>

namespace korvala_core::takeover {

struct Share {
  std::uint16_t port = 0;
};

}  // namespace korvala_core::takeover
