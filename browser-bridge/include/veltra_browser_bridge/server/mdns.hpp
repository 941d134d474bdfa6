// This bridge's mDNS announcement and the browse that keeps the endpoint table of the band's
// other bridges. The online server starts it while it serves and drops the returned responder
// when it stops; the browse thread holds only a weak reference to the shared state and ends
// with the responder, the service or its closing. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/records.hpp>
#include <veltra_network/mdns.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

struct Inner;

inline constexpr const char* kWebServiceType = "_veltra-web._tcp.local.";
inline constexpr std::size_t kMaxEndpointAddresses = 8;
inline constexpr std::uint16_t kMinEndpointPort = 1024;

// What `bridge` announces on `port`: instance "{service}-{id}", host "{id}.{service}.veltra.local."
// and TXT id, service, root, namespace in this order. "Brugcertificaat ontbreekt" without a bundle.
veltra_support::Result<veltra_network::mdns::ServiceRegistration> announcement(const identity::Identity& bridge,
                                                                               std::uint16_t port);

// The bridge a resolved announcement describes, or none when it is not a valid announcement of
// a "mix" or "tavendro" bridge; only its LAN addresses are kept, at most 8.
std::optional<Endpoint> read_announcement(const veltra_network::mdns::ResolvedService& service);

// One browse event on the endpoint table: a removal drops every endpoint whose id occurs in the
// removed service's name; a valid announcement adds or replaces its bridge (at most 64 bridges).
// A poisoned table lock skips the event.
void apply_browse_event(Inner& inner, const veltra_network::mdns::MdnsEvent& event);

// Starts a responder from the service's factory, announces `bridge` on `port`, browses for the
// band's bridges and starts the browse thread. Answers the running responder, or a Dutch text
// with nothing left running.
veltra_support::Result<std::unique_ptr<veltra_network::mdns::Mdns>> advertise(const std::shared_ptr<Inner>& inner,
                                                                              const identity::Identity& bridge,
                                                                              std::uint16_t port);

}  // namespace veltra_browser_bridge::server
