// The request links between the maker's desktop apps on one computer (the onboarding hand-off,
// the assistant's tools link): a server on the shared loopback listener behind the encrypted
// app-to-app wire, one request {"actor", "body"} and one answer {"value"} or {"error"} per
// connection, its port and link key published in an endpoint file (0600) in the data folder.
// Each link brings its wire domain, file name, texts, limits, body check and handler. Every
// function may be called from any thread; a Server is owned by one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include <veltra_network/loopback.hpp>
#include <veltra_network/noise.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::request_link {

using Key = noise::Key;

inline constexpr const char* kNoEndpointText = "Open de andere VELTRA-app op dit toestel";
inline constexpr const char* kInvalidEndpointText = "Lokale koppeling ongeldig";

// The endpoint file's record: a JSON object {"port": 0..65535, "key": [32 numbers 0..255]},
// nothing else. The key is the link's secret: never logged or answered.
struct Endpoint {
  std::uint16_t port = 0;
  Key key{};
};
// "Lokale koppeling ongeldig" for anything but that record within `max_bytes`.
veltra_support::Result<Endpoint> parse_endpoint(std::string_view text, std::size_t max_bytes);
std::string endpoint_text(const Endpoint& endpoint);
// The endpoint in a file: "Open de andere VELTRA-app op dit toestel" when there is none, "App
// niet beschikbaar" when it cannot be read, else "Lokale koppeling ongeldig".
veltra_support::Result<Endpoint> endpoint_file(const std::filesystem::path& path, std::size_t max_bytes);
// The link's file of the installed app "tavendro" or "korvala" (its folder under HOME, whatever
// this app's own data folder is).
veltra_support::Result<Endpoint> desktop_endpoint(std::string_view app, std::string_view file_name,
                                                  std::size_t max_bytes);

// The caller's side of one request: the other app's raw answer, or the step that failed with
// its text. Nothing is retried.
enum class Step { kConnect, kBeforeAnswer, kAnswer };
struct Failure {
  Step step = Step::kConnect;
  std::string text;
};
struct Call {
  std::string_view domain;
  std::chrono::milliseconds connect_timeout{800};
  std::chrono::milliseconds io_timeout{12'000};
};
std::variant<nlohmann::json, Failure> exchange(const Endpoint& endpoint, const Call& call, const std::string& actor,
                                               const nlohmann::json& body);
// The compact JSON size by which answers are capped.
std::size_t compact_size(const nlohmann::json& value);

// What one link is: everything in which the links differ.
struct Link {
  std::string domain;         // the wire's domain
  std::string endpoint_file;  // its file name in the data folder
  struct Texts {
    std::string start_failed;     // no listener, or its thread did not start
    std::string unavailable;      // the listener cannot wait without blocking
    std::string no_handler;       // answered when there is no handler
    std::string handler_failed;   // answered when the handler throws
  } texts;
  struct Limits {
    std::size_t max_endpoint_bytes = 2048;
    std::size_t max_actor_bytes = 200;
    std::size_t max_answer_bytes = 131'072;
    unsigned max_connections = 4;
  } limits;
  // Nothing for a body the link carries, else the text answered.
  std::function<veltra_support::Status(const nlohmann::json& body)> validate;
};

// Carries out one request (actor, body) with a value or a Dutch text; runs on the connection
// threads, several at once.
using Handler = std::function<veltra_support::Result<nlohmann::json>(const std::string& actor, const nlohmann::json& body)>;

// The server answers {"op": "ping"} with ready itself; every other valid body goes to the
// handler. A request without an actor, with one over the limit, or after stopping is closed
// without a word; an answer over the limit becomes "Antwoord te groot".
class Server : public loopback::PublishedServer {
 public:
  // While `open` answers false the server is closed and its file withdrawn (asked about every
  // 40 ms while open, 100 ms while closed); it reopens on the same port with the same key.
  static veltra_support::Result<Server> start(const std::filesystem::path& folder, Link link, Handler handler,
                                              std::shared_ptr<const loopback::Listener::OpenPredicate> open,
                                              std::shared_ptr<veltra_support::Clock> clock = nullptr);

 private:
  explicit Server(loopback::PublishedServer running) : loopback::PublishedServer(std::move(running)) {}
};

}  // namespace veltra_network::request_link
