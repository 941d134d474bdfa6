// The sink of one assistant stream: numbered, size-limited frames into one session's queue.
#include <veltra_browser_bridge/stream.hpp>

#include <algorithm>
#include <array>

namespace veltra_browser_bridge::stream {
namespace {

constexpr std::array<std::string_view, 10> kEvents = {"start", "text",  "wait",  "done",   "status",
                                                      "notice", "result", "error", "failed", "end"};

}  // namespace

RuvoSink::RuvoSink(std::string stream, std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<Outbound> queue)
    : stream_(std::move(stream)), closed_(std::move(closed)), queue_(std::move(queue)) {}

bool RuvoSink::cancelled() const { return (closed_ != nullptr && closed_->load()) || queue_ == nullptr || queue_->closed(); }

bool RuvoSink::event(std::string_view name, nlohmann::json data) {
  if (finished_ || cancelled()) return false;
  if (std::find(kEvents.begin(), kEvents.end(), name) == kEvents.end()) return false;
  return put(name, std::move(data));
}

bool RuvoSink::put(std::string_view name, nlohmann::json data) {
  nlohmann::json frame = {{"data", std::move(data)},
                          {"event", std::string(name)},
                          {"n", count_ + 1},
                          {"stream", stream_},
                          {"type", "ruvo"}};
  std::string text;
  try {
    text = frame.dump();
  } catch (const nlohmann::json::exception&) {
    text.assign(kMaxFrameBytes + 1, ' ');  // text that cannot be written is refused like a large one
  }
  if (text.size() > kMaxFrameBytes) {
    if (name != "failed") put("failed", {{"error", kFrameTooLarge}});
    return false;
  }
  if (!queue_->send(std::move(frame))) return false;
  ++count_;
  if (name == "end" || name == "failed") finished_ = true;
  return true;
}

}  // namespace veltra_browser_bridge::stream
