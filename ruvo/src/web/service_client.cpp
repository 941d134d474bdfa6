// The relay's way to the assistant service: the service client's web operations.
#include <veltra_ruvo/client.hpp>
#include <veltra_ruvo/web/relay.hpp>

namespace veltra_ruvo::web {

// Bundles the two web operations as plain callables without state of their own, so the relay
// reaches the service only through its options and can be given other ones.
Service service_client() {
  return Service{
      [](const std::string& origin, const std::string& token, const std::string& key, const std::string& method,
         const std::string& path, const std::optional<nlohmann::json>& body) -> CallResult {
        return call_web(origin, token, key, method, path, body);
      },
      [](const std::string& origin, const std::string& token, const std::string& key, const std::string& conversation,
         const nlohmann::json& body, const EventSink& sink) -> veltra_support::Status {
        // The wrapper refers to the caller's sink without copying it and hands its return value
        // back to turn_web.
        auto outcome = turn_web(origin, token, key, conversation, body,
                                [&sink](const std::string& name, const nlohmann::json& data) { return sink(name, data); });
        // Only the error is kept; what a successful turn returns is dropped.
        if (!outcome.ok()) return veltra_support::fail(std::move(outcome).error());
        return {};
      }};
}

}  // namespace veltra_ruvo::web
