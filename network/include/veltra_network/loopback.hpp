// The listener behind the links between the maker's apps on one computer (the companion link,
// the onboarding hand-off): an accept thread on 127.0.0.1, at most a few connection threads each
// serving one connection, and the endpoint file that publishes the port and the link key. With
// an open predicate the listener closes (and withdraws its file) while the predicate answers
// false and binds the same port again when it answers true. A Listener is owned by one thread;
// its Serve function runs on the connection threads, several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <veltra_network/noise.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::loopback {

// A fresh link key: the 16 bytes of each of two random version-4 UUIDs.
noise::Key fresh_key();

// The file in which a listener publishes its port and link key (a secret). It is written through
// an exclusive temporary created 0600 and renamed into place, so no reader ever sees it half
// written or under wider permissions, and it is removed only while it still holds this
// listener's key: a file that another start of the app wrote meanwhile stays.
struct EndpointFile {
  std::filesystem::path path;
  std::string text;  // the file's text as written
  noise::Key key{};
  std::size_t max_bytes = 0;
  // The key in a file's text; nothing for a text that is not this link's endpoint record.
  std::function<std::optional<noise::Key>(std::string_view text)> key_of;

  bool publish() const;
  void withdraw() const;
};

class Listener {
 public:
  // Serves one accepted connection; `stopping` turns true once the listener stops, and the
  // connection's socket is then shut down, so blocking reads end at once.
  using Serve = std::function<void(TcpStream stream, const std::atomic<bool>& stopping)>;
  using OpenPredicate = std::function<bool()>;

  struct Options {
    // How long one accept waits, and the pause after a failed accept.
    std::chrono::milliseconds accept_wait{30};
    // Connections beyond this many are closed at once, without a word.
    unsigned max_connections = 4;
    // Whether the listener may be open now (asked before every accept); null: always open. An
    // exception counts as false.
    std::shared_ptr<const OpenPredicate> open;
    // The pause while closed, and after a failed bind or publish on reopening.
    std::chrono::milliseconds closed_pause{100};
    std::shared_ptr<veltra_support::Clock> clock;  // the system clock when null
  };

  // Starts the accept thread on `bound` (non-blocking, its endpoint file already published).
  // Nothing when no thread could start; the file is then the caller's to withdraw.
  static std::optional<Listener> start(TcpListener bound, EndpointFile file, Options options, Serve serve);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops accepting, ends the open connections, waits for their threads and withdraws the file.
  ~Listener();

  // Connection threads running now.
  unsigned connections() const;

  struct State;

 private:
  Listener(std::shared_ptr<State> state, std::thread accept);
  void stop();

  std::shared_ptr<State> state_;
  std::thread accept_;
};

// Where a started server is published: its endpoint file, port and link key.
struct Published {
  std::filesystem::path path;
  std::uint16_t port = 0;
  noise::Key key{};
};

// How one link's server starts, and the texts of its failures.
struct Publishing {
  std::filesystem::path folder;
  std::string file_name;  // the endpoint file's name in `folder`
  std::size_t max_endpoint_bytes = 0;
  std::function<std::string(std::uint16_t port, const noise::Key& key)> text;  // the endpoint file's text
  std::function<std::optional<noise::Key>(std::string_view text)> key_of;      // as EndpointFile::key_of
  Listener::Options options;
  struct Texts {
    std::string start_failed;  // no listener, or its thread did not start
    std::string unavailable;   // the listener cannot wait without blocking
    std::string no_port;       // the listener's port is unknown
    std::string no_folder;     // the data folder cannot be made
    std::string not_saved;     // the endpoint file cannot be written
    std::string not_private;   // the written file is not private to its owner; empty: not looked at
  } texts;
};

// A started link server: its listener and where it is published. Dropping it stops accepting,
// ends the open connections, waits for their threads and withdraws the endpoint file while it
// still holds this server's key.
class PublishedServer {
 public:
  PublishedServer(Published published, Listener listener)
      : published_(std::move(published)), listener_(std::move(listener)) {}

  const std::filesystem::path& path() const { return published_.path; }
  std::uint16_t port() const { return published_.port; }
  const noise::Key& key() const { return published_.key; }
  // Connection threads running now.
  unsigned connections() const { return listener_.connections(); }

 private:
  Published published_;
  Listener listener_;
};

// Serves one connection of a published server with its link key (see Listener::Serve).
using KeyedServe = std::function<void(const noise::Key& key, TcpStream stream, const std::atomic<bool>& stopping)>;

// Binds a free port on 127.0.0.1, makes a fresh key, publishes the endpoint file and starts the
// listener. A start that fails once the file exists withdraws it again.
veltra_support::Result<PublishedServer> start_published(Publishing how, KeyedServe serve);

}  // namespace veltra_network::loopback
