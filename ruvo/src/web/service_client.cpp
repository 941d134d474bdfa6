// The relay's way to the assistant service: the service client's web operations.
#include <veltra_ruvo/web/relay.hpp>

namespace veltra_ruvo::web {

Service service_client() {
  const auto unavailable = nlohmann::json{{"error", "Ruvo is in deze versie nog niet beschikbaar"}};
  return Service{
      [unavailable](const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::optional<nlohmann::json>&) -> CallResult {
        return veltra_support::fail(unavailable);
      },
      [](const std::string&, const std::string&, const std::string&, const std::string&, const nlohmann::json&,
         const EventSink&) -> veltra_support::Status {
        return veltra_support::fail("Ruvo is in deze versie nog niet beschikbaar");
      }};
}

}  // namespace veltra_ruvo::web
