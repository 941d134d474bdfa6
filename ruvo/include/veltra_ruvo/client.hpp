// The one client of the online assistant service: route allow-lists, the origin check, one
// fresh HTTP client per request, capped replies, Dutch failure texts and the reader of a
// streamed turn's server-sent events. Every operation blocks on the caller's thread and keeps
// no state, so any number may run at once on different threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_network/https.hpp>
#include <veltra_support/result.hpp>

namespace veltra_ruvo {

inline constexpr const char* kUserAgent = "VELTRA-Tavendro-Ruvo/0.1.0";
inline constexpr const char* kServicePrefix = "/api/grupelo/v1/assistant";
inline constexpr const char* kDevOriginVariable = "VELTRA_RUVO_DEV_ORIGIN";

inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr std::size_t kMaxStreamBytes = 8'388'608;
inline constexpr std::size_t kMaxLineBytes = 524'288;
inline constexpr std::size_t kMaxEventNameChars = 32;
inline constexpr std::size_t kMaxServiceErrorChars = 300;

inline constexpr const char* kRefusedText = "Deze Ruvo-aanvraag is niet toegestaan";
inline constexpr const char* kWebRefusedText = "Deze Ruvo-webaanvraag is niet toegestaan";
inline constexpr const char* kBadWebClientText = "Ongeldige Ruvo-webkoppeling";
inline constexpr const char* kUnknownConversationText = "Onbekend gesprek";
inline constexpr const char* kClientFailedText = "Ruvo-netwerkclient kon niet starten";
inline constexpr const char* kBadMethodText = "Ongeldige methode";
inline constexpr const char* kReplyBrokenText = "Antwoord van Ruvo onderbroken";
inline constexpr const char* kReplyTooLargeText = "Antwoord van Ruvo is te groot";
inline constexpr const char* kReplyUnreadableText = "Antwoord van Ruvo is onleesbaar";
inline constexpr const char* kStreamBrokenText = "Verbinding met Ruvo onderbroken";
inline constexpr const char* kNotReachableText = "Ruvo niet bereikbaar";

// The client's error: one Dutch text.
using CallError = std::string;

// Receives one streamed event (name, JSON data); true reads on, false ends the turn.
using Sink = std::function<bool(const std::string& event, const nlohmann::json& data)>;

// "Ruvo is niet bereikbaar: geen internet of geen brug. De storingskaart werkt ook offline."
std::string offline();

// Exactly 36 characters, "-" at 8, 13, 18 and 23, a hexadecimal digit of either case elsewhere.
bool uuid(std::string_view text);

// Exactly 64 lower-case hexadecimal characters: the key of one web member.
bool web_client_key(std::string_view text);

// "http://127.0.0.1:" and a decimal port from 1024 to 65535 (an optional leading "+").
bool loopback(std::string_view origin);

// The developer origin from VELTRA_RUVO_DEV_ORIGIN when it passes `loopback`. Builds without the
// tests option have none, whatever the environment says.
std::optional<std::string> dev_origin();

// The maker's service origin (a build setting; tests point it at a loopback double).
std::string maker_origin();

// "Ruvo praat alleen met " and the host of the maker's origin.
std::string origin_refusal();

// The desktop's and the web members' route allow-lists. `path` is empty or begins with "/".
bool allowed(std::string_view method, std::string_view path);
bool web_allowed(std::string_view method, std::string_view path);

// The HTTP client of one request to `origin`: through the internet route for the maker's
// origin (with the assistant marker for a streamed turn), direct for the developer origin.
veltra_support::Result<veltra_network::https::Client, CallError> client(std::string_view origin, bool streaming);

// The error object of a non-2xx reply: the service's JSON object (or {}) with "error" and
// "status" set.
nlohmann::json failure(long status, std::string_view body);

// One request to origin + "/api/grupelo/v1/assistant" + path. The error is an object with at
// least a text "error" (see `failure` for a non-2xx reply).
veltra_support::Result<nlohmann::json, nlohmann::json> call_inner(std::string_view origin, std::string_view token,
                                                                  std::string_view method, std::string_view path,
                                                                  const std::optional<nlohmann::json>& body,
                                                                  const std::optional<std::string>& client_key);

// A desktop request: the reply or the error object's text.
veltra_support::Result<nlohmann::json, CallError> call(std::string_view origin, std::string_view token,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<nlohmann::json>& body = std::nullopt);

// A web member's request: the reply or the whole error object (the relay keeps its members).
veltra_support::Result<nlohmann::json, nlohmann::json> call_web(std::string_view origin, std::string_view token,
                                                                std::string_view client_key, std::string_view method,
                                                                std::string_view path,
                                                                const std::optional<nlohmann::json>& body = std::nullopt);

// One streamed turn of `conversation`; events go to `sink` as they arrive.
veltra_support::Result<void, CallError> turn_inner(std::string_view origin, std::string_view token,
                                                   std::string_view conversation, const nlohmann::json& body,
                                                   const std::optional<std::string>& client_key, const Sink& sink);

// The same turn on behalf of a web member; the key is always sent.
veltra_support::Result<void, CallError> turn_web(std::string_view origin, std::string_view token,
                                                 std::string_view client_key, std::string_view conversation,
                                                 const nlohmann::json& body, const Sink& sink);

// The reader of a server-sent event stream, fed with the bytes as they arrive. Pure; one
// thread at a time.
class EventReader {
 public:
  explicit EventReader(Sink sink) : sink_(std::move(sink)) {}

  enum class State { kReading, kEnded, kFailed };

  // Takes the next bytes; kEnded once the sink ended the turn or the stream cap was reached,
  // kFailed on text that is no valid UTF-8. Later calls change nothing.
  State feed(std::string_view bytes);
  // The end of the stream: a last line without its line feed still counts; an event whose
  // closing empty line never came is dropped.
  State finish();
  State state() const { return state_; }

 private:
  void line_done();
  void handle(std::string_view line);

  Sink sink_;
  State state_ = State::kReading;
  std::size_t total_bytes_ = 0;
  std::string line_;
  std::string event_;
  std::string data_;
};

}  // namespace veltra_ruvo
