// The tools server: the request link server of the network library with this link's domain,
// file, texts and limits. It follows its guard (dark, with its endpoint file removed, while the
// guard says no) and serves at most four connections, one request each.
#include <veltra_ruvo/local/link.hpp>

#include <veltra_ruvo/local/validate.hpp>

namespace veltra_ruvo::local {

namespace request_link = veltra_network::request_link;

namespace {

request_link::Link tools_link() {
  return {.domain = kDomain,
          .endpoint_file = kEndpointFile,
          .texts = {.start_failed = "Lokale Ruvo-koppeling kon niet starten",
                    .unavailable = "Lokale Ruvo-koppeling niet beschikbaar",
                    .no_handler = "Ruvo-functie niet beschikbaar",
                    .handler_failed = "Interne fout in de Ruvo-koppeling"},
          .limits = {.max_endpoint_bytes = kMaxEndpointBytes,
                     .max_actor_bytes = kMaxActorBytes,
                     .max_answer_bytes = kMaxAnswerBytes,
                     .max_connections = kMaxConnections},
          .validate = validate};
}

}  // namespace

veltra_support::Result<Server> Server::start_guarded(const std::filesystem::path& folder, Handler handler, Guard guard,
                                                     std::shared_ptr<veltra_support::Clock> clock) {
  std::shared_ptr<const veltra_network::loopback::Listener::OpenPredicate> open;
  if (guard) open = std::make_shared<const veltra_network::loopback::Listener::OpenPredicate>(std::move(guard));
  VELTRA_ASSIGN(auto server,
                request_link::Server::start(folder, tools_link(), std::move(handler), std::move(open), std::move(clock)));
  return Server(std::move(server));
}

}  // namespace veltra_ruvo::local
