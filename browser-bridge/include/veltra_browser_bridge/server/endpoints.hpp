// The table of the band's other bridges that the mDNS browse fills, as the sessions, the band
// onboarding and the revocation worker read it. Any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <veltra_browser_bridge/server/records.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

struct Inner;

inline constexpr std::size_t kMaxEndpoints = 64;

// The known bridges of this root, namespace and service, in id order, at most 64; "Herstart de
// lokale brug" when the table's lock is poisoned.
veltra_support::Result<std::vector<Endpoint>> endpoints(Inner& inner, std::string_view root,
                                                        std::string_view namespace_, std::string_view service);

}  // namespace veltra_browser_bridge::server
