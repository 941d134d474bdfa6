#include <korvala_core/osc/x32.hpp>

namespace korvala_core::osc {

// Monitor-mix pushes are not filed yet: until the subscription reads exist the client never
// subscribes, so no push can match and every datagram handed here is dropped.
void X32::accept_subscription_packet(const Sender& /*from*/, std::span<const std::uint8_t> /*datagram*/) {}

}  // namespace korvala_core::osc
