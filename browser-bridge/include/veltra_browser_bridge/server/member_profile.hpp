// The check of a web session's "member-profile/cloud" request: its body, the local access
// ticket it carries and that ticket's match with the session. Pure; the session calls it on its
// own task with a copy of the bridge identity.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>
#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

inline constexpr std::size_t kMaxProfileRequestBytes = 307'200;

struct ProfileRequest {
  local_access::LocalAccess ticket;
  nlohmann::json request;  // {"method": "GET"} or {"method": "PUT", "body", ["if_match"]}
};

// Checks `body` against the bridge identity at `now_s` and the session's claims.
veltra_support::Result<ProfileRequest> member_profile_request_at(const identity::Identity& bridge,
                                                                 const grants::Claims& session,
                                                                 const nlohmann::json& body, std::uint64_t now_s);
veltra_support::Result<ProfileRequest> member_profile_request(const identity::Identity& bridge,
                                                              const grants::Claims& session,
                                                              const nlohmann::json& body);

}  // namespace veltra_browser_bridge::server
