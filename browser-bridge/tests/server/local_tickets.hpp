// Local access tickets for the tests of the local web server and its sessions: an issuing
// bridge of the test band with its certificate, and tickets it signs for a member.
#pragma once

#include <cstdint>
#include <string>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/random.hpp>

namespace bridge_test {

struct TicketMint {
  std::int64_t now_s = 0;
  veltra_browser_bridge::identity::Identity issuer;

  // An issuer of `role` certified by `pki` for 30 days around `now_s`.
  static TicketMint make(const veltra_browser_bridge::testing::TestPki& pki, std::int64_t now_s,
                         const char* role = "Velko") {
    return TicketMint{now_s, pki.bridge("mix", role, now_s, 30)};
  }

  // Claims of a writable "mix" ticket for `member`, valid for an hour.
  veltra_browser_bridge::local_access::LocalClaims claims_for(std::string member,
                                                             std::string browser = veltra_support::uuid_v4()) const {
    return veltra_browser_bridge::testing::ticket_claims(issuer, std::move(browser), std::move(member),
                                                         static_cast<std::uint64_t>(now_s), 3'600);
  }

  veltra_browser_bridge::local_access::LocalAccess ticket(const veltra_browser_bridge::local_access::LocalClaims& claims) const {
    return veltra_browser_bridge::testing::signed_ticket(issuer, claims);
  }
};

}  // namespace bridge_test
