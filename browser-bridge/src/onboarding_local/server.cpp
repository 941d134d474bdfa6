// The hand-off listener: the request link server of the network library with this link's
// domain, file, texts and limits. It follows the open predicate (closed, with its endpoint file
// removed, while the app sleeps) and serves at most four connections, one request each.
#include <veltra_browser_bridge/onboarding_local.hpp>

namespace veltra_browser_bridge::onboarding_local {

namespace request_link = veltra_network::request_link;

namespace {

request_link::Link handoff_link() {
  return {.domain = kDomain,
          .endpoint_file = kEndpointFile,
          .texts = {.start_failed = "Lokale onboardingkoppeling kon niet starten",
                    .unavailable = "Lokale onboardingkoppeling niet beschikbaar",
                    .no_handler = "Onboarding niet beschikbaar",
                    .handler_failed = "Interne fout in de onboardingkoppeling"},
          .limits = {.max_endpoint_bytes = kMaxEndpointBytes,
                     .max_actor_bytes = kMaxActorBytes,
                     .max_answer_bytes = kMaxAnswerBytes,
                     .max_connections = kMaxConnections},
          .validate = validate};
}

}  // namespace

veltra_support::Result<Server> Server::start_guarded(const std::filesystem::path& folder,
                                                     std::shared_ptr<const Handler> handler,
                                                     std::shared_ptr<const OpenPredicate> open,
                                                     std::shared_ptr<veltra_support::Clock> clock) {
  request_link::Handler serve;
  if (handler && *handler) {
    serve = [handler](const std::string& actor, const nlohmann::json& body) { return (*handler)(actor, body); };
  }
  VELTRA_ASSIGN(auto server, request_link::Server::start(folder, handoff_link(), std::move(serve), std::move(open),
                                                         std::move(clock)));
  return Server(std::move(server));
}

}  // namespace veltra_browser_bridge::onboarding_local
