// A loopback stand-in for the maker's member-profile service, over TLS signed by a CA made for
// the test: it answers what the test set, after running the test's hook on the service's own
// thread, and is the maker's origin while it lives; and the local access tickets that web
// sessions carry to it. Test code only.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_support/record.hpp>
#include <veltra_network/updates.hpp>

namespace korvala_app_tests {

// A ticket as the bridge hands it over: its payload holds `claims` (an unreadable one without),
// the signature is the bridge's to have checked.
inline veltra_browser_bridge::local_access::LocalAccess ticket_of(
    const std::optional<veltra_browser_bridge::local_access::LocalClaims>& claims) {
  veltra_browser_bridge::local_access::LocalAccess ticket;
  ticket.payload = claims ? veltra_support::record::write_text(*claims).value() : std::string("{\"version\":1}");
  ticket.signature = std::string(86, 'A');
  ticket.certificate = "-----BEGIN CERTIFICATE-----";
  return ticket;
}

inline veltra_browser_bridge::local_access::LocalClaims mix_claims(const std::string& member = "Velko") {
  return {.version = 1,
          .id = "11111111-2222-4333-8444-555555555555",
          .browser = "77777777-2222-4333-8444-555555555555",
          .service = "mix",
          .member = member,
          .writable = true,
          .namespace_ = "veltra",
          .issuer = "66666666-7777-4888-9999-000000000000",
          .issued = 1'765'843'200,
          .expires = 1'765'843'500};
}

class ProfileService {
 public:
  ProfileService() {
    saved_ = veltra_network::updates::origin();
    veltra_network::updates::set_origin_for_tests({server_.origin(), ca_.ca_pem});
  }
  ~ProfileService() { veltra_network::updates::set_origin_for_tests(saved_); }
  ProfileService(const ProfileService&) = delete;
  ProfileService& operator=(const ProfileService&) = delete;

  void answer(veltra_network::testing::Reply reply, std::function<void()> during = nullptr) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    during_ = std::move(during);
  }
  void answer(int status, const nlohmann::json& body, std::function<void()> during = nullptr) {
    answer({.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()}, std::move(during));
  }
  std::string origin() const { return server_.origin(); }
  std::vector<veltra_network::testing::SeenRequest> requests() const { return server_.requests(); }

 private:
  veltra_network::testing::Reply handle() {
    std::function<void()> during;
    veltra_network::testing::Reply reply;
    {
      std::lock_guard lock(mutex_);
      during = during_;
      reply = reply_;
    }
    if (during) during();
    return reply;
  }

  veltra_network::updates::Origin saved_;
  veltra_network::testing::TestCa ca_ = veltra_network::testing::TestCa::make();
  mutable std::mutex mutex_;
  veltra_network::testing::Reply reply_{.status = 404, .body = "{}"};
  std::function<void()> during_;
  veltra_network::testing::FakeHttpsServer server_{ca_, [this](const auto&) { return handle(); }};
};

}  // namespace korvala_app_tests
