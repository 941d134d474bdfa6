/*
 * Keeps two tables per session hash under one mutex: the open sockets, oldest first, and the line
 * in which requests wait their turn. `enter` and `turn` hand out objects whose destructors call
 * back into `leave` and `done`, so dropping the object is what gives the share back. The owner
 * must therefore outlive every Place and Turn.
 */
#include "server/local_sockets.hpp"

namespace veltra_browser_bridge::server {

LocalSockets::Place::~Place() { owner_.leave(session_, id_); }

LocalSockets::Turn::~Turn() { owner_.done(session_); }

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
    // Tested after the new socket is added: with three open, the fourth makes the size 4 and the
    // front one goes.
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
  // A replaced socket was already taken off the list, so its later `leave` finds no such id and
  // changes nothing.
  found->second.remove_if([id](const Socket& socket) { return socket.id == id; });
  if (found->second.empty()) sockets_.erase(found);
}

std::unique_ptr<LocalSockets::Turn> LocalSockets::turn(const std::string& session_hash,
                                                        const std::atomic<bool>& closed) {
  Line* line = nullptr;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (closed.load()) return nullptr;
    line = &lines_[session_hash];
    // Counted under the mutex before waiting, so that `done` or `release` cannot erase the line
    // meanwhile. Other insertions into a std::map leave the pointer valid.
    ++line->users;
  }
  // Waited for outside `mutex_`, which `done` and `wake` take to reach the line.
  if (!line->turn.lock_unless(closed)) {
    // The turn was never obtained, so only the count is given back, without the unlock that `done`
    // performs.
    release(session_hash);
    return nullptr;
  }
  return std::unique_ptr<Turn>(new Turn(*this, session_hash));
}

void LocalSockets::wake(const std::string& session_hash) {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = lines_.find(session_hash);
  if (found != lines_.end()) found->second.turn.wake();
}

std::size_t LocalSockets::waiting(const std::string& session_hash) const {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = lines_.find(session_hash);
  return found == lines_.end() ? 0 : found->second.turn.waiting();
}

void LocalSockets::done(const std::string& session_hash) {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = lines_.find(session_hash);
  if (found == lines_.end()) return;
  // A request waiting in the line is one of its users: the line stays for it.
  found->second.turn.unlock();
  // Counted down only after the unlock, because erasing the line destroys the lock with it.
  if (--found->second.users == 0) lines_.erase(found);
}

void LocalSockets::release(const std::string& session_hash) {
  std::lock_guard<std::mutex> held(mutex_);
  const auto found = lines_.find(session_hash);
  if (found != lines_.end() && --found->second.users == 0) lines_.erase(found);
}

}  // namespace veltra_browser_bridge::server
