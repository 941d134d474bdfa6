// A pending start-mix confirmation: the prepared journal with the plans, who prepared it, the
// library generation, the start-mix context and when it was made. The Controller holds at most
// one, in memory only; every change of the pause state drops it.
#pragma once

#include <string>
#include <vector>

#include <korvala_core/startmix/records.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::startmix_api {

struct Ticket {
  startmix::Journal journal;
  std::string id;
  std::string requester;
  std::string generation;
  std::vector<startmix::Plan> plans;
  std::string context;
  veltra_support::Clock::SteadyPoint created;
  bool room_unity = false;
};

}  // namespace korvala_core::startmix_api
