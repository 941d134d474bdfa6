// The online service target the assistant link and the personal profile requests talk to: the
// maker's origin and this computer's online device code from Tavendro's online settings. Read
// anew at every call; blocking (one small file), any thread. The device code is a secret: it
// leaves the native side only as the bearer token to the maker's origin.
#pragma once

#include <string>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::ruvo {

struct Target {
  std::string origin;
  std::string token;   // the device code
  std::string client;  // the client name the service is told
};

// The target, or the Dutch reason Tavendro's settings give none (passed on unchanged).
veltra_support::Result<Target> target();

}  // namespace korvala_app_lib::ruvo
