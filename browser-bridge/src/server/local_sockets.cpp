#include "server/local_sockets.hpp"

namespace veltra_browser_bridge::server {

struct LocalSockets::Turn::Line {
  veltra_support::FairMutex running;
  std::size_t users = 0;  // holders and waiters; guarded by the owner's mutex
};

LocalSockets::Place::~Place() { owner_.leave(session_, id_); }

LocalSockets::Turn::~Turn() { owner_.done(session_, line_); }

std::unique_ptr<LocalSockets::Place> LocalSockets::enter(const std::string& session_hash,
                                                          std::function<void()> replaced) {
  std::function<void()> oldest;
  std::unique_ptr<Place> place;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto& open = sockets_[session_hash];
    const std::uint64_t id = next_id_++;
    open.push_back(Socket{id, std::move(replaced)});
    place.reset(new Place(*this, session_hash, id));
    if (open.size() > kPerSession) {
      oldest = std::move(open.front().replaced);
      open.pop_front();
    }
  }
  // Outside the lock: the replaced socket gives up its own place, which takes it again.
  if (oldest) oldest();
  return place;
}

std::size_t LocalSockets::open(const std::string& session_hash) const {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = sockets_.find(session_hash);
  return found == sockets_.end() ? 0 : found->second.size();
}

void LocalSockets::leave(const std::string& session_hash, std::uint64_t id) {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = sockets_.find(session_hash);
  if (found == sockets_.end()) return;
  found->second.remove_if([id](const Socket& socket) { return socket.id == id; });
  if (found->second.empty()) sockets_.erase(found);
}

std::unique_ptr<LocalSockets::Turn> LocalSockets::turn(const std::string& session_hash) {
  std::shared_ptr<Turn::Line> line;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto& slot = lines_[session_hash];
    if (slot == nullptr) slot = std::make_shared<Turn::Line>();
    line = slot;
    ++line->users;
  }
  line->running.lock();
  return std::unique_ptr<Turn>(new Turn(*this, session_hash, std::move(line)));
}

std::size_t LocalSockets::waiting(const std::string& session_hash) const {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = lines_.find(session_hash);
  return found == lines_.end() ? 0 : found->second->running.waiting();
}

void LocalSockets::done(const std::string& session_hash, const std::shared_ptr<Turn::Line>& line) {
  line->running.unlock();
  std::lock_guard<std::mutex> held(mutex_);
  if (--line->users != 0) return;
  const auto found = lines_.find(session_hash);
  if (found != lines_.end() && found->second == line) lines_.erase(found);
}

}  // namespace veltra_browser_bridge::server
