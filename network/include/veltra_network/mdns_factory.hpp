// How a caller is handed an mDNS responder, without the responder's own declarations, so that
// holders of a factory need not see them. Any thread.
#pragma once

#include <functional>
#include <memory>

#include <veltra_support/result.hpp>

namespace veltra_network::mdns {

class Mdns;

// Starts a responder, or says why none could start.
using MdnsFactory = std::function<veltra_support::Result<std::unique_ptr<Mdns>>()>;

}  // namespace veltra_network::mdns
