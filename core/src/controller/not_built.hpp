// The answer of an app API path whose subsystem this version does not have yet: a clear
// refusal, never a pretended success.
#pragma once

#include <string>
#include <string_view>

#include <veltra_support/result.hpp>

namespace korvala_core {

inline veltra_support::Failure<std::string> not_built(std::string_view what) {
  return veltra_support::fail(std::string(what) + " is in deze versie nog niet beschikbaar");
}

}  // namespace korvala_core
