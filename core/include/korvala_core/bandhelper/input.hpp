// The local song input (song titles sent over loopback OSC). The Controller holds it idle from
// construction; the band tick opens it. Used only under the Controller lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <veltra_support/files.hpp>

namespace korvala_core::bandhelper {

struct Input {
  veltra_support::UniqueFd socket;  // none while idle
  std::uint64_t received = 0;
  std::uint64_t refused = 0;
  std::optional<std::string> last_song;
  std::optional<std::string> last_error;
};

}  // namespace korvala_core::bandhelper
