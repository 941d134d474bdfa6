// What one "ruvo-web" thread owns for its request.
#pragma once

#include <memory>
#include <string>

#include <veltra_browser_bridge/stream.hpp>
#include <veltra_ruvo/web/relay.hpp>

namespace veltra_ruvo::web {

struct Relay::Job {
  std::unique_ptr<Permit> permit;
  veltra_browser_bridge::stream::RuvoSink sink;
  std::string key;
  Target target;
  veltra_browser_bridge::stream::RuvoRequest request;
};

}  // namespace veltra_ruvo::web
