// Reading the endpoint table that the mDNS browse keeps.
#include <veltra_browser_bridge/server/endpoints.hpp>

#include <veltra_browser_bridge/server/service.hpp>

namespace veltra_browser_bridge::server {

veltra_support::Result<std::vector<Endpoint>> endpoints(Inner& inner, std::string_view root,
                                                        std::string_view namespace_, std::string_view service) {
  // The matches are copied under the lock, so the caller can use them while the browse changes the
  // table.
  VELTRA_ASSIGN(auto held, lock(inner.endpoints));
  std::vector<Endpoint> out;
  for (const auto& [id, endpoint] : *held) {
    // The cap counts matches, not entries looked at, so foreign endpoints do not use it up.
    if (out.size() >= kMaxEndpoints) break;
    if (endpoint.root == root && endpoint.namespace_ == namespace_ && endpoint.service == service) {
      out.push_back(endpoint);
    }
  }
  return out;
}

}  // namespace veltra_browser_bridge::server
