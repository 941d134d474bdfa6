// What a web session reads from its browser: one frame as JSON, and the request envelope
// {seq, epoch, id, path, body, context} with its ordering, repeat and size rules. Pure values;
// a RequestLedger belongs to one session and is used from that session's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <veltra_browser_bridge/server/seen_ids.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

// Largest accepted WebSocket message and frame.
inline constexpr std::size_t kMaxFrameBytes = 7'340'032;
// Paths must be shorter than this many bytes.
inline constexpr std::size_t kPathLimitBytes = 80;
inline constexpr std::size_t kReplyCacheSize = 128;
inline constexpr std::size_t kMaxRequestIds = 100'000;

inline constexpr const char* kNotTextText = "Gebruik tekstberichten voor de webbrug";
inline constexpr const char* kBadFrameText = "Webbericht ongeldig";
inline constexpr const char* kAlreadyDoneText = "Deze opdracht is al verwerkt; haal de actuele toestand op.";

enum class FrameKind { kText, kBinary, kPing, kPong, kClose };

// The JSON value of a text frame. Every other kind of frame, and text that is not JSON (or
// repeats a key in any object), end the session with their texts.
veltra_support::Result<nlohmann::json> read_frame(FrameKind kind, std::string_view payload);

// True for a UUID as a browser may write it: 32 hexadecimal digits plain, hyphenated, in braces
// or as "urn:uuid:…", in either letter case.
bool parses_as_request_id(std::string_view text);

// {"type": "reply", "id", "ok": true, "value"} and {"type": "reply", "id", "ok": false, "error"}.
nlohmann::json reply_value(const std::string& id, nlohmann::json value);
nlohmann::json reply_error(const std::string& id, std::string_view error);

struct Request {
  std::string id;
  std::string path;
  nlohmann::json body;     // always an object
  nlohmann::json context;  // null when absent
};

// What the session does with a frame that passed the envelope checks.
struct Admission {
  enum class Kind {
    kRun,       // dispatch `request`
    kResend,    // send `reply` (the cached reply of an earlier request with this id)
    kRepeated,  // send `reply` (the already-processed notice; not cached)
  };
  Kind kind = Kind::kRun;
  Request request;
  nlohmann::json reply;
};

// The request ordering of one socket: its epoch, the last accepted "seq", the replies that can
// be sent again and every id accepted so far.
class RequestLedger {
 public:
  explicit RequestLedger(std::string epoch) : epoch_(std::move(epoch)) {}

  // Checks a request frame in the session's order (seq, epoch and seq growth, id, repeats,
  // path, body). A failure ends the session with its text.
  veltra_support::Result<Admission> admit(const nlohmann::json& frame);

  // Keeps `reply` for a later request under the same id; the oldest of more than 128 goes.
  void cache(const std::string& id, nlohmann::json reply);

  std::size_t seen_count() const { return seen_.size(); }

 private:
  std::string epoch_;
  std::uint64_t last_seq_ = 0;
  std::deque<std::pair<std::string, nlohmann::json>> replies_;
  SeenIds seen_;
};

}  // namespace veltra_browser_bridge::server
