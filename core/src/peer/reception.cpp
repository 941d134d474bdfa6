/*
 * Takes in requests from many connections side by side, so that a slow peer does not hold up the
 * others. `admit` queues a connection with its hello, `advance` moves it on as far as the socket
 * allows, and a complete message goes from `waiting_` to `ready_`, where `take` picks it up.
 * `serve` ties these together for one round and hands each request to `answer`. What is unfinished
 * stays in the object for the next round, until its deadline passes.
 */
#include <korvala_core/peer/reception.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <veltra_support/random.hpp>

namespace korvala_core::peer {
namespace {

// A body is taken in pieces of this size, so a peer that announces 2 MiB and sends little holds
// little memory.
constexpr std::size_t kBodyPiece = 64 * 1024;

enum class Io { kDone, kAgain, kInterrupted, kClosed };

// What one send or recv did; read right after the call, before errno can change.
Io outcome(ssize_t n) {
  // A positive count is tested first because `errno` has a meaning only after a negative result.
  if (n > 0) return Io::kDone;
  if (n < 0 && errno == EINTR) return Io::kInterrupted;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kAgain;
  return Io::kClosed;  // the peer ended (0), reset or failed
}

}  // namespace

// Drops the oldest connection of the address that holds the most, so one busy address pays for its
// own crowding. With addresses A, B, B, A in order of arrival, B is first to reach two, and the
// first B goes.
void Reception::make_room() {
  // Few addresses hold the room at once: a list of them is searched faster than a map is built.
  std::vector<std::pair<std::uint32_t, std::size_t>> held;
  std::uint32_t crowding = 0;
  std::size_t most = 0;
  for (const Waiting& waiting : waiting_) {
    auto entry = std::find_if(held.begin(), held.end(), [&](const auto& e) { return e.first == waiting.address; });
    // The insert may move the vector's storage, so `entry` is set again from its result.
    if (entry == held.end()) entry = held.insert(held.end(), {waiting.address, 0});
    if (++entry->second > most) {
      most = entry->second;
      crowding = waiting.address;
    }
  }
  // New connections are appended and erasing keeps the order, so the first match is the oldest.
  const auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                   [crowding](const Waiting& waiting) { return waiting.address == crowding; });
  if (oldest != waiting_.end()) waiting_.erase(oldest);
}

veltra_support::Status Reception::admit(Stream stream, std::uint32_t address,
                                        const std::optional<std::string>& coordinator,
                                        veltra_support::Clock::SteadyPoint now) {
  VELTRA_TRY(timeouts(stream));
  Waiting waiting;
  waiting.nonce = veltra_support::uuid_v4();
  VELTRA_ASSIGN(waiting.hello, frame(hello(coordinator, waiting.nonce)));
  waiting.address = address;
  waiting.stream = std::move(stream);
  waiting.due = now + kIoTimeout;
  // Room is made only after the steps that can fail, so a connection that cannot be set up pushes
  // nobody out.
  if (waiting_.size() >= kMaxWaiting) make_room();
  waiting_.push_back(std::move(waiting));
  return {};
}

// Picks up where the last call stopped: first the rest of the hello, then the four header bytes,
// then the body. `written`, `header_read` and the size of `body` hold the position between calls.
Reception::Progress Reception::advance(Waiting& waiting, const veltra_support::Clock& clock) {
  const int fd = waiting.stream.fd();
  // `timeouts` left the socket blocking, so each call asks for MSG_DONTWAIT itself. MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  while (waiting.written < waiting.hello.size()) {
    const ssize_t n = ::send(fd, waiting.hello.data() + waiting.written, waiting.hello.size() - waiting.written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    const Io io = outcome(n);
    if (io == Io::kClosed) return Progress::kClosed;
    if (io == Io::kAgain) return Progress::kWaiting;
    if (io == Io::kDone) waiting.written += static_cast<std::size_t>(n);
  }
  for (;;) {
    const bool in_header = waiting.header_read < sizeof waiting.header;
    const std::size_t held = waiting.body.size();
    // Grows the body by one piece at most. For a length of 100000 the buffer goes to 65536 and,
    // once that is full, to 100000.
    if (!in_header) waiting.body.resize(std::min<std::size_t>(waiting.length, held + kBodyPiece));
    const ssize_t n = in_header ? ::recv(fd, waiting.header + waiting.header_read,
                                         sizeof waiting.header - waiting.header_read, MSG_DONTWAIT)
                                : ::recv(fd, waiting.body.data() + held, waiting.body.size() - held, MSG_DONTWAIT);
    const Io io = outcome(n);
    // Cuts off the part that was not filled, so the body's size equals the bytes received and the
    // next piece lands right behind them.
    if (!in_header) waiting.body.resize(held + (io == Io::kDone ? static_cast<std::size_t>(n) : 0));
    if (io == Io::kClosed) return Progress::kClosed;
    if (io == Io::kAgain) return Progress::kWaiting;
    if (io == Io::kInterrupted) continue;
    if (!in_header) {
      if (waiting.body.size() == waiting.length) return Progress::kComplete;
      continue;
    }
    waiting.header_read += static_cast<std::size_t>(n);
    if (waiting.header_read < sizeof waiting.header) continue;
    // A length of zero is refused here; otherwise `recv` would be asked for no bytes, return 0 and
    // look like a closed peer.
    auto length = frame_length(waiting.header);
    if (!length) return Progress::kClosed;  // nothing more is read
    waiting.length = *length;
    // The body gets one new time limit when the header is complete. Later pieces do not extend it,
    // so a trickling peer still runs out of time.
    waiting.due = clock.steady_now() + kIoTimeout;
  }
}

void Reception::advance_all(const veltra_support::Clock& clock) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const Progress progress = advance(*it, clock);
    if (progress == Progress::kWaiting) {
      ++it;
      continue;
    }
    if (progress == Progress::kComplete) {
      // A body that is no JSON ends the connection as `receive` would.
      if (auto message = frame_value(it->body)) {
        // Stream, nonce and message leave the entry before it is erased below; the nonce is needed
        // again to check the request.
        ready_.push_back(Request{std::move(it->stream), std::move(it->nonce), std::move(*message)});
      }
    }
    it = waiting_.erase(it);
  }
}

void Reception::step(const veltra_support::Clock& clock, std::chrono::milliseconds wait) {
  const auto until = clock.steady_now() + wait;
  std::vector<pollfd> entries;
  for (;;) {
    advance_all(clock);
    if (!ready_.empty() || waiting_.empty()) break;
    // Rounds up, so 0.4 ms left still waits 1 ms instead of ending the step early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock.steady_now());
    if (left.count() <= 0) break;
    entries.clear();
    for (const auto& waiting : waiting_) {
      // Writability is asked for only while the hello is unsent; an idle socket is usually
      // writable, and `poll` would return at once.
      const short events = waiting.written < waiting.hello.size() ? POLLOUT : POLLIN;
      entries.push_back(pollfd{waiting.stream.fd(), events, 0});
    }
    // Nothing more arrived in time (or poll itself failed): what is overdue is judged below.
    if (::poll(entries.data(), entries.size(), static_cast<int>(left.count())) <= 0) break;
  }
  // The time is read again because the wait may have used it up. Connections that completed are
  // already in `ready_` and no longer subject to a deadline.
  const auto now = clock.steady_now();
  std::erase_if(waiting_, [now](const Waiting& waiting) { return now >= waiting.due; });
}

std::optional<Request> Reception::take() {
  if (ready_.empty()) return std::nullopt;
  Request request = std::move(ready_.front());
  ready_.pop_front();
  return request;
}

// `handled` limits runs of the handler, not requests: one that `answer` refuses earlier does not
// count. Requests left over stay in `ready_` for the next call.
void Reception::serve(std::vector<Accepted> arrived, const std::map<std::string, std::string>& codes,
                      const std::optional<std::string>& coordinator, const Handler& handler, int handled,
                      const veltra_support::Clock& clock, std::chrono::milliseconds wait) {
  int ran = 0;
  const Handler counted = [&handler, &ran](nlohmann::json request) {
    ++ran;
    return handler(std::move(request));
  };
  // Connections already held move on first, so a request that has fully arrived is out of
  // `waiting_` before a newcomer can displace it.
  step(clock, std::chrono::milliseconds(0));
  for (auto& connection : arrived) {
    // A connection whose settings fail is closed unserved.
    (void)admit(std::move(connection.stream), connection.ipv4.value_or(0), coordinator, clock.steady_now());
  }
  step(clock, wait);
  while (ran < handled) {
    auto request = take();
    if (!request) break;
    (void)answer(request->stream, request->message, request->nonce, codes, coordinator, counted);
  }
}

Arrivals accept_arrivals(const veltra_support::UniqueFd& listener) {
  Arrivals arrivals;
  // Takes no more in one call than a reception can hold; further connections stay in the
  // listener's queue.
  while (arrivals.connections.size() < kMaxWaiting) {
    auto accepted = accept_waiting(listener);
    if (!accepted) {
      // The error is reported beside the connections taken so far, which remain usable.
      arrivals.error = accepted.error();
      break;
    }
    // Ends the round when nothing is waiting, and also at a connection without an IPv4 address,
    // which is dropped.
    if (!*accepted || !(*accepted)->ipv4) break;
    arrivals.connections.push_back(std::move(**accepted));
  }
  return arrivals;
}

}  // namespace korvala_core::peer
