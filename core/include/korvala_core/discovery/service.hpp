// The automatic search for mixers and leading apps. The Controller starts without one and
// makes it on demand; the search itself is not built yet, so starting one fails plainly.
#pragma once

#include <veltra_support/result.hpp>

namespace korvala_core::discovery {

class Service {
 public:
  static veltra_support::Result<Service> start() {
    return veltra_support::fail("Automatisch zoeken kon niet starten");
  }

 private:
  Service() = default;
};

}  // namespace korvala_core::discovery
