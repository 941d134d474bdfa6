// The local tools link between the maker's desktop apps on one computer: an app that offers
// assistant tools runs a tools server on 127.0.0.1 behind the encrypted app-to-app wire ("VELTRA
// Ruvo local tools 1") and publishes its port and link key in "ruvo-local.json" (0600, written
// through an exclusive temporary and renamed) in its data folder; a caller reads the other app's
// file and sends one request per connection. The server goes dark (closed, file removed) while
// its guard answers false and serves again on the same port with the same key. Every function
// may be called from any thread; a Server is owned by one. Callers block up to about 12 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_network/request_link.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_ruvo::local {

inline constexpr const char* kEndpointFile = "ruvo-local.json";
inline constexpr const char* kDomain = "VELTRA Ruvo local tools 1";
inline constexpr const char* kReadinessActor = "companion-readiness";
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::size_t kMaxActorBytes = 200;
inline constexpr std::size_t kMaxAnswerBytes = 131'072;
inline constexpr std::size_t kMaxProfileAnswerBytes = 524'288;  // accepted by a caller of a profile read
inline constexpr unsigned kMaxConnections = 4;
inline constexpr const char* kNotRunningText = "De andere VELTRA-app is niet actief; open die op dit toestel";
inline constexpr const char* kNoEndpointText = veltra_network::request_link::kNoEndpointText;

using Key = veltra_network::request_link::Key;

// The endpoint file's record {"port": 0..65535, "key": [32 numbers 0..255]}, nothing else. The
// key is the link's secret: never logged or answered.
struct Endpoint {
  std::uint16_t port = 0;
  Key key{};
};
veltra_support::Result<Endpoint> parse_endpoint(std::string_view text);
std::string endpoint_text(const Endpoint& endpoint);

// The endpoint in a file, or "Open de andere VELTRA-app op dit toestel", "App niet
// beschikbaar", "Lokale koppeling ongeldig".
veltra_support::Result<Endpoint> endpoint_file(const std::filesystem::path& path);
// The tools server of the installed app "tavendro" or "korvala" (its folder under HOME, whatever
// this app's own data folder is).
veltra_support::Result<Endpoint> desktop_endpoint(std::string_view app);

// One tool request to the server at `endpoint` under `actor`: the answer's value or a Dutch text.
// A lost answer to an "execute" is reported as uncertain; nothing is retried.
veltra_support::Result<nlohmann::json> request_as(const Endpoint& endpoint, const std::string& actor,
                                                  const nlohmann::json& request);

// Nothing when the server answers a ping with ready, else a Dutch text.
veltra_support::Status probe(const Endpoint& endpoint);

// Answers one tool request (actor, request) with a value or a Dutch text; runs on the
// connection threads, several at once.
using Handler = std::function<veltra_support::Result<nlohmann::json>(const std::string&, const nlohmann::json&)>;
// True while the server may serve; asked on the accept thread.
using Guard = std::function<bool()>;

// The tools server: the request link server with this link's domain, file, texts and limits
// (path, port, key, connections and the stop on destruction are the link server's).
class Server : public veltra_network::request_link::Server {
 public:
  static veltra_support::Result<Server> start_guarded(const std::filesystem::path& folder, Handler handler,
                                                      Guard guard,
                                                      std::shared_ptr<veltra_support::Clock> clock = nullptr);

 private:
  explicit Server(veltra_network::request_link::Server server)
      : veltra_network::request_link::Server(std::move(server)) {}
};

}  // namespace veltra_ruvo::local
