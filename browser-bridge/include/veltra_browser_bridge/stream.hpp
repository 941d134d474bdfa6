// One assistant request of a paired browser and the sink through which its stream frames reach
// that browser's session. The session builds both and hands them to the app's Handler; the sink
// is then used by exactly one thread of the app, the session's queue by the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/grants.hpp>

namespace veltra_browser_bridge::stream {

// The largest stream frame, measured as compact JSON text.
inline constexpr std::size_t kMaxFrameBytes = 262'144;
inline constexpr const char* kFrameTooLarge = "Antwoord van Ruvo is te groot.";

struct RuvoRequest {
  grants::Claims claims;
  std::string name;  // the device name of the grant, "Webapparaat" when it is not listed
  std::string path;  // begins with "ruvo/"
  nlohmann::json body;
};

// A session's bounded outbound queue (capacity 256) as the sinks see it. The session owns the
// receiving side; when it ends it closes the queue, which ends every waiting send.
class Outbound {
 public:
  virtual ~Outbound() = default;
  // Puts one frame in the queue, waiting while it is full; false once the queue is closed.
  virtual bool send(nlohmann::json frame) = 0;
  virtual bool closed() const = 0;
};

class RuvoSink {
 public:
  RuvoSink(std::string stream, std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<Outbound> queue);

  // Sends {"type":"ruvo","stream","n","event","data"}; answers whether it was sent. After "end"
  // or "failed", once the session is closed, or for an unknown event name nothing is sent. A
  // frame over 262,144 bytes is replaced by "failed" {"error": "Antwoord van Ruvo is te groot."}.
  bool event(std::string_view name, nlohmann::json data);
  // True once the session's closed flag is set or its queue is closed.
  bool cancelled() const;

  const std::string& stream() const { return stream_; }
  std::uint64_t count() const { return count_; }
  bool finished() const { return finished_; }

 private:
  bool put(std::string_view name, nlohmann::json data);

  std::string stream_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<Outbound> queue_;
  std::uint64_t count_ = 0;
  bool finished_ = false;
};

}  // namespace veltra_browser_bridge::stream
