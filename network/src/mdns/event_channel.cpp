// The browse events of one responder, handed over in order to whoever reads them.
#include <veltra_network/mdns.hpp>

namespace veltra_network::mdns {

namespace {
// At 4096 waiting events push() drops the newcomer and keeps the older ones, so a slow reader
// cannot make the queue grow without limit.
constexpr std::size_t kMaxWaitingEvents = 4096;
}  // namespace

void EventChannel::push(MdnsEvent event) {
  {
    std::lock_guard held(mutex_);
    if (closed_ || events_.size() >= kMaxWaitingEvents) return;
    events_.push_back(std::move(event));
  }
  // Signalled after the lock is released, so the woken reader does not stall on the mutex.
  arrived_.notify_one();
}

std::vector<MdnsEvent> EventChannel::take(std::size_t max) {
  std::lock_guard held(mutex_);
  std::vector<MdnsEvent> taken;
  while (!events_.empty() && taken.size() < max) {
    taken.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  return taken;
}

veltra_support::Result<MdnsEvent, WaitEnd> EventChannel::next(std::chrono::milliseconds timeout) {
  std::unique_lock held(mutex_);
  if (!arrived_.wait_for(held, timeout, [this] { return closed_ || !events_.empty(); }))
    return veltra_support::Failure<WaitEnd>{WaitEnd::kTimedOut};
  // Must come before front(): close() empties the queue, so a wait ended by closing may find
  // nothing there.
  if (closed_) return veltra_support::Failure<WaitEnd>{WaitEnd::kClosed};
  MdnsEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventChannel::close() {
  {
    std::lock_guard held(mutex_);
    closed_ = true;
    events_.clear();
  }
  // Closing concerns every waiting reader, while one event needs only one.
  arrived_.notify_all();
}

}  // namespace veltra_network::mdns
