// The manual certificate path of the desktop page. This build has no certificate worker yet, so
// both operations say so instead of pretending to work.
#include <veltra_browser_bridge/server/service.hpp>

namespace veltra_browser_bridge::server {

veltra_support::Result<nlohmann::json> Service::certificate_request() {
  return veltra_support::fail("Brugcertificaat aanvragen is in deze versie nog niet beschikbaar");
}

veltra_support::Status Service::install_certificate(identity::Bundle) {
  return veltra_support::fail("Brugcertificaat installeren is in deze versie nog niet beschikbaar");
}

}  // namespace veltra_browser_bridge::server
