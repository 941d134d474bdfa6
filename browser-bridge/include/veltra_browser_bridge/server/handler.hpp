// The only way the browser bridge reaches the app: twelve operations the app implements once
// and hands to the bridge service as a shared handle. Every operation may be called from several
// bridge threads at once; the bridge holds none of its locks while it calls one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/local_access.hpp>
#include <veltra_browser_bridge/stream.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

// The bearer code for the maker's online service and the role of this device.
struct Provisioning {
  std::string token;
  std::string role;
  bool operator==(const Provisioning&) const = default;
};

// A file the app serves to browsers.
struct Asset {
  std::string content_type;
  std::string bytes;
  bool operator==(const Asset&) const = default;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // A file of the band web app, or none. Asked for "/" once at creation: only an app that
  // answers a file gets the local web server.
  virtual std::optional<Asset> local_asset(std::string_view path) = 0;
  // Feature ids sent to a browser when its session is ready. Must not block.
  virtual std::vector<std::string> features() = 0;
  // Starts an assistant request and returns at once; the work reports through the sink.
  virtual veltra_support::Status ruvo(stream::RuvoRequest request, stream::RuvoSink sink) = 0;
  // The grants that exist now (unexpired, not revoked by this bridge).
  virtual void ruvo_grants(const std::string& bridge, const std::vector<std::string>& grants) = 0;
  virtual void ruvo_revoke(const std::string& issuer, const std::string& grant) = 0;
  virtual void ruvo_pause(bool paused) = 0;
  virtual std::string name() = 0;
  // None: the bridge makes no request to the online service for now.
  virtual std::optional<Provisioning> provisioning() = 0;
  // A text that changes when the app's watched state changes; by default the app has none.
  virtual std::optional<std::string> watch_key() { return std::nullopt; }
  virtual veltra_support::Result<nlohmann::json> member_profile(const grants::Claims& claims,
                                                               const std::optional<local_access::LocalAccess>& ticket,
                                                               const nlohmann::json& request) = 0;
  virtual veltra_support::Result<nlohmann::json> member_profile_lan(
      const grants::Claims& claims, const std::optional<local_access::LocalAccess>& ticket,
      const nlohmann::json& snapshot) = 0;
  // Runs one request of a browser; may block. `path` is shorter than 80 bytes, `body` an object.
  virtual veltra_support::Result<nlohmann::json> call(const grants::Claims& claims, const std::string& path,
                                                     const nlohmann::json& body,
                                                     const std::optional<std::string>& context) = 0;
};

}  // namespace veltra_browser_bridge::server
