// The onboarding hand-off between the maker's desktop apps on one computer: each app runs a
// listener on 127.0.0.1 behind the encrypted app-to-app wire ("VELTRA onboarding local 1") and
// publishes its port and link key in "onboarding-local.json" (0600) in its data folder; another
// app sends one request per connection and reads one answer. The listener closes, and removes
// its file, while its open predicate answers false (the app sleeps) and reopens on the same port
// with the same key. Every function may be called from any thread; a Server is owned by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/activity.hpp>
#include <veltra_network/request_link.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::onboarding_local {

inline constexpr const char* kEndpointFile = "onboarding-local.json";
inline constexpr const char* kDomain = "VELTRA onboarding local 1";
inline constexpr const char* kKorvalaActor = "native-korvala-identity";
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::size_t kMaxBodyBytes = 48'000;
inline constexpr std::size_t kMaxActorBytes = 200;
inline constexpr std::size_t kMaxAnswerBytes = 131'072;
inline constexpr unsigned kMaxConnections = 4;

using Key = veltra_network::request_link::Key;

// The endpoint file's record: {"port": 0..65535, "key": [32 numbers 0..255]}, nothing else.
// The key is the link's secret: never logged or answered.
struct Endpoint {
  std::uint16_t port = 0;
  std::vector<std::uint8_t> key;  // exactly 32 bytes
};
veltra_support::Result<Endpoint> parse_endpoint(std::string_view text);
std::string endpoint_text(const Endpoint& endpoint);

// The endpoint in a file; "Open de andere VELTRA-app op dit toestel" when there is none.
veltra_support::Result<Endpoint> endpoint_file(const std::filesystem::path& path);
// The listener of the installed app "tavendro" or "korvala" (its folder under HOME).
veltra_support::Result<Endpoint> desktop_endpoint(std::string_view app_id);

// A body the link carries: {"op": one of the seven operations, "input": object}, at most
// 48,000 bytes of compact JSON; else "Ongeldige onboardingfunctie".
veltra_support::Status validate(const nlohmann::json& body);

// One request to the listener at `endpoint`: its value, or how it failed (before contact,
// refused by the other app, or uncertain once a connection was tried). Nothing is retried.
std::variant<nlohmann::json, activity::HandoffError> request_as_handoff(const Endpoint& endpoint, const std::string& actor,
                                                                       const nlohmann::json& body);

// Sends a name change to the Tavendro app (started first when needed), fenced by the activity
// epoch: the operation that the band access command runs through `Activity::handoff`.
std::variant<nlohmann::json, activity::HandoffError> identity_change_handoff(activity::Activity& tracker,
                                                                            std::uint64_t epoch,
                                                                            const nlohmann::json& input);

// Carries out one operation for an actor; called from up to four threads at once.
using Handler = std::function<veltra_support::Result<nlohmann::json>(const std::string& actor, const nlohmann::json& body)>;
// Whether the listener may be open now; asked about every 40 ms while open, 100 ms while closed.
using OpenPredicate = std::function<bool()>;

// The hand-off listener: the request link server with this link's domain, file, texts and
// limits (path, port, key, connections and the stop on destruction are the link server's).
class Server : public veltra_network::request_link::Server {
 public:
  static veltra_support::Result<Server> start_guarded(const std::filesystem::path& folder,
                                                      std::shared_ptr<const Handler> handler,
                                                      std::shared_ptr<const OpenPredicate> open,
                                                      std::shared_ptr<veltra_support::Clock> clock = nullptr);

 private:
  explicit Server(veltra_network::request_link::Server server)
      : veltra_network::request_link::Server(std::move(server)) {}
};

}  // namespace veltra_browser_bridge::onboarding_local
