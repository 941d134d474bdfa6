/*
 * Plays an HTTP server whose answers a test scripts. One thread accepts connections and gives each
 * its own thread, which reads one request, records it, asks the script for the reply, sends the
 * raw bytes and closes. The mutex guards the recorded requests, the list of threads and the stop
 * flag. Destruction wakes the acceptor through a pipe and held connections through the condition
 * variable, then joins all threads before the sockets are closed.
 */
#include <veltra_ruvo/testing/fake_service.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace veltra_ruvo::testing {
namespace {

// Tested before each further read while the blank line is still missing, so a head can pass this
// by at most one read of 8,192 bytes.
constexpr std::size_t kMaxHeadBytes = 65'536;

std::string lower(std::string text) {
  // tolower is undefined for negative values, and a plain char above 127 may be negative; hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

bool read_some(int fd, std::string& into) {
  char buffer[8192];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// Returns false for a connection that ends early or has no usable first line; serve() then neither
// records nor answers it.
bool read_request(int fd, SeenRequest& request) {
  std::string bytes;
  std::size_t head_end = std::string::npos;
  while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
    if (bytes.size() > kMaxHeadBytes || !read_some(fd, bytes)) return false;
  }
  const std::string head = bytes.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space = first.find(' ');
  const auto second = first.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) return false;
  request.method = first.substr(0, space);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from 5:
  // "/x".
  request.target = first.substr(space + 1, second - space - 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    // Names are stored in lower case, so tests look them up that way. A repeated header keeps its
    // last value.
    if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  // Reads do not stop at the blank line, so the first part of the body may already be here; the
  // loop fetches what Content-Length still lacks.
  request.body = bytes.substr(head_end + 4);
  while (request.body.size() < length) {
    if (!read_some(fd, request.body)) return false;
  }
  return true;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // already hung up into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}

std::string reason(int status) { return status >= 200 && status <= 299 ? "OK" : "Status"; }

}  // namespace

Reply Reply::json(int status, const std::string& body, const std::string& content_type) {
  return Reply{"HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + content_type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
               false};
}

// Without a Content-Length the client can tell the end of the body only by the close, so hold_open
// on such a reply makes an endless stream.
Reply Reply::stream(const std::string& body, const std::string& content_type, int status) {
  return Reply{"HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + content_type +
                   "\r\nConnection: close\r\n\r\n" + body,
               false};
}

FakeService::FakeService(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake service: no socket");
  sockaddr_in address{};
  // The port stays 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the constructor returns, so a client can connect at once.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("fake service: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is looked at first, so a stop wins over a connection that arrives at the
      // same moment.
      if (fds[1].revents != 0) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, connection] { serve(connection); });
    }
  });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a connection thread cannot test the flag, miss the notification
    // and then wait forever.
    stopping_ = true;
  }
  stopped_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The acceptor ends first: from then on no thread is added to the list that the next line walks
  // through.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<SeenRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeService::serve(int connection) {
  SeenRequest request;
  if (read_request(connection, request)) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a test that has its reply finds the request in
      // requests().
      seen_.push_back(request);
    }
    // Runs without the mutex and possibly on several threads at once; a script with shared state
    // needs its own lock.
    const Reply reply = script_(request);
    send_all(connection, reply.raw);
    if (reply.hold_open) {
      std::unique_lock lock(mutex_);
      stopped_.wait(lock, [this] { return stopping_; });
    }
  }
  ::shutdown(connection, SHUT_RDWR);
  ::close(connection);
}

}  // namespace veltra_ruvo::testing
