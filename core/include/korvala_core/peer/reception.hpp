// The leading side's room for accepted band connections that have not yet sent their request.
// Every connection gets its hello at once, and what the peers send is read as it arrives, from
// all of them side by side, so a peer that sends nothing or drips its bytes keeps no member app
// waiting. One thread at a time: the band tick fills it and moves it out of the Controller for
// the reading and writing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/peer/exchange.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::peer {

// At most this many connections wait for their request. A new one is made room for by the oldest
// connection of the address that holds the most of them: a host that crowds the port gives up its
// own connections, not those of the member apps on other addresses.
inline constexpr std::size_t kMaxWaiting = 128;

// A connection whose request message has been read whole, with the nonce of its hello.
struct Request {
  Stream stream;
  std::string nonce;
  nlohmann::json message;
};

class Reception {
 public:
  // Takes an accepted connection from the IPv4 `address` (host byte order), with the settings of
  // `timeouts`, and queues its hello {coordinator, nonce}. Its request's length bytes are due
  // `kIoTimeout` after `now`, its body `kIoTimeout` after the length bytes. The system's text when
  // a setting fails; the connection is closed then.
  veltra_support::Status admit(Stream stream, std::uint32_t address, const std::optional<std::string>& coordinator,
                               veltra_support::Clock::SteadyPoint now);
  // Writes the hellos and reads what has arrived, waiting at most `wait` for a request to be
  // complete, then closes every connection that ended, sent a frame that cannot be read or is
  // overdue at `clock`'s now. Complete requests are kept for `take`.
  void step(const veltra_support::Clock& clock, std::chrono::milliseconds wait);
  // The oldest complete request.
  std::optional<Request> take();

  // One band tick's turn: reads what arrived for the connections of earlier turns, admits
  // `arrived` (the oldest waiting ones making room), waits at most `wait` for a request and then
  // answers the complete requests with `serve_as`'s checks until `handled` of them reached the
  // handler; the others stay for the next turn. Failed exchanges leave no trace here.
  void serve(std::vector<Accepted> arrived, const std::map<std::string, std::string>& codes,
             const std::optional<std::string>& coordinator, const Handler& handler, int handled,
             const veltra_support::Clock& clock, std::chrono::milliseconds wait);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    Stream stream;
    std::uint32_t address = 0;  // the peer's IPv4 address
    std::string nonce;
    std::string hello;  // the hello's frame, written up to `written`
    std::size_t written = 0;
    veltra_support::Clock::SteadyPoint due;
    std::uint8_t header[4] = {};
    std::size_t header_read = 0;
    std::uint32_t length = 0;
    std::string body;  // grows as the bytes arrive, never ahead of them
  };
  enum class Progress { kWaiting, kComplete, kClosed };
  static Progress advance(Waiting& waiting, const veltra_support::Clock& clock);
  void advance_all(const veltra_support::Clock& clock);
  void make_room();

  std::deque<Waiting> waiting_;
  std::deque<Request> ready_;
};

// The connections already waiting on a non-blocking listener, at most kMaxWaiting, each with its
// IPv4 address. Accepting stops at one from another family than IPv4 (closed unserved), and at a
// failure other than none waiting, whose text comes with them.
struct Arrivals {
  std::vector<Accepted> connections;
  std::optional<std::string> error;
};
Arrivals accept_arrivals(const veltra_support::UniqueFd& listener);

}  // namespace korvala_core::peer
