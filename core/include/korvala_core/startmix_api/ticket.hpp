// A pending start-mix confirmation; the Controller starts without one and every change of the
// pause state drops it.
#pragma once

#include <string>

namespace korvala_core::startmix_api {

struct Ticket {
  std::string id;
};

}  // namespace korvala_core::startmix_api
