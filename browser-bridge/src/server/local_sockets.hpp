// The share of the bridge that one local cookie session may hold: at most three open sockets
// (a fourth replaces the oldest) and one request in flight across all of them (the next waits
// its turn), so that one member's device cannot crowd out the others. Every member is
// thread-safe; `turn` blocks and is called on a blocking thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <veltra_support/fair_mutex.hpp>

namespace veltra_browser_bridge::server {

class LocalSockets {
 public:
  static constexpr std::size_t kPerSession = 3;

  // One socket's place among the sockets of its cookie session; given back when dropped.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class LocalSockets;
    Place(LocalSockets& owner, std::string session, std::uint64_t id)
        : owner_(owner), session_(std::move(session)), id_(id) {}
    LocalSockets& owner_;
    const std::string session_;
    const std::uint64_t id_;
  };

  // While it lives, no other request of the same cookie session runs.
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class LocalSockets;
    Turn(LocalSockets& owner, std::string session) : owner_(owner), session_(std::move(session)) {}
    LocalSockets& owner_;
    const std::string session_;
  };

  // Takes a place for a new socket of the cookie session `session_hash`. When the session
  // already holds three, the oldest socket's `replaced` is called (on this thread, after the
  // new place is taken) and its place given up.
  std::unique_ptr<Place> enter(const std::string& session_hash, std::function<void()> replaced);
  // How many sockets the cookie session holds now.
  std::size_t open(const std::string& session_hash) const;
  // Waits until the cookie session's requests that came before have finished, in the order
  // they came; none when `closed` is set before the turn comes (the socket of the request
  // ended), which `wake` makes the waiter see.
  std::unique_ptr<Turn> turn(const std::string& session_hash, const std::atomic<bool>& closed);
  // Tells the cookie session's waiting requests to look at their sockets again.
  void wake(const std::string& session_hash);
  // How many requests of the cookie session wait for their turn now.
  std::size_t waiting(const std::string& session_hash) const;

 private:
  struct Socket {
    std::uint64_t id;
    std::function<void()> replaced;
  };
  // The requests of one cookie session take turns through its fair lock; the line is kept
  // while any of them runs or waits.
  struct Line {
    veltra_support::FairMutex turn;
    std::size_t users = 0;  // running and waiting
  };
  void leave(const std::string& session_hash, std::uint64_t id);
  void done(const std::string& session_hash);
  // Gives up one running or waiting request's hold on its session's line.
  void release(const std::string& session_hash);

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::string, std::list<Socket>> sockets_;  // oldest first
  std::map<std::string, Line> lines_;  // only while a request of the session runs or waits
};

}  // namespace veltra_browser_bridge::server
