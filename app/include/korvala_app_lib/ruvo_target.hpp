// The online service target the assistant and the personal profile requests talk to: the
// developer service when a build with tests names one (VELTRA_RUVO_DEV_ORIGIN with its
// VELTRA_RUVO_DEV_TOKEN), else the maker's origin with this computer's online device code from
// Tavendro's online settings. Read anew at every call; blocking (one small file), any thread.
// The device code and the developer token are secrets: they leave the native side only as the
// bearer token of the request.
#pragma once

#include <string>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo {

inline constexpr const char* kDevTokenVariable = "VELTRA_RUVO_DEV_TOKEN";

struct Target {
  std::string origin;
  std::string token;   // the device code or the developer token
  std::string client;  // "Korvala", or "Korvala test" for the developer service
};

// The target, or the Dutch reason there is none (Tavendro's settings' text passed on unchanged).
veltra_support::Result<Target> target();

}  // namespace korvala_app_lib::ruvo
