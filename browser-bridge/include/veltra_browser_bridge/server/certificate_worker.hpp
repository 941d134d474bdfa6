// The certificate worker: obtains the bridge's first certificate bundle from the online service,
// renews it 90 days before it ends or when the LAN addresses change, and publishes the ids of the
// grants this bridge revoked. One thread; it copies the configuration and holds no lock while it
// talks to the network or the Handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/server/config.hpp>
#include <veltra_browser_bridge/server/handler.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

struct Inner;

inline constexpr std::string_view kCertificatePath = "/api/grupelo/v1/browser/certificate";
inline constexpr std::string_view kOwnRevocationsPath = "/api/grupelo/v1/browser/revocations";
inline constexpr std::size_t kMaxBundleBytes = 32'768;
// A bundle is renewed once it ends within this time.
inline constexpr std::uint64_t kRenewBeforeS = 7'776'000;

// The request body {"id", "service", "role", "csr"} for `identity`, without "role" when none is
// given; the CSR's error text when it cannot be made.
veltra_support::Result<nlohmann::json> certificate_body(const identity::Identity& identity,
                                                        const std::optional<std::string>& role);

// The certificate worker's state for the life of its thread.
class CertificateWorker {
 public:
  explicit CertificateWorker(const veltra_support::Clock& clock);

  enum class Next { kContinue, kEnd };
  // One pass: publishes new own revocations, then requests a certificate when one is due.
  // kEnd once the service is closing or its configuration lock is poisoned.
  Next cycle(Inner& inner);

 private:
  void publish(Inner& inner, const Config& config);
  void renew(Inner& inner, const Config& config);
  void install(Inner& inner, identity::Bundle bundle, std::optional<std::vector<std::string>> addresses);

  veltra_support::Clock::SteadyPoint last_certificate_;
  veltra_support::Clock::SteadyPoint last_publication_;
  std::string published_;
  std::optional<std::vector<std::string>> certified_;
};

// Body of the certificate worker thread: one pass a second while the service exists.
void certificate_worker(std::weak_ptr<Inner> weak);

}  // namespace veltra_browser_bridge::server
