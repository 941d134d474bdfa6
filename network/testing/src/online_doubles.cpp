// The loopback HTTPS server and the proxy stand-in of the online tests.
#include <veltra_network/testing/online_doubles.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>

namespace veltra_network::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

std::string lower(std::string text) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    // A code outside the list still gets a phrase, so raw_head always writes a complete status
    // line; 500 becomes "HTTP/1.1 500 Status".
    default: return "Status";
  }
}

// Threads of accepted connections, and their descriptors so that stopping can wake them.
struct Connections {
  // Guards `fds` and `threads`. `stop` is atomic so that loops can poll it without taking this
  // lock.
  std::mutex mutex;
  std::condition_variable stopped_signal;
  std::atomic<bool> stop{false};
  // Holds only descriptors that are still open: a session removes its number before its stream is
  // destroyed, so stop_all cannot shut down a number that has since been reused.
  std::set<int> fds;
  std::vector<std::thread> threads;

  void add(int fd) {
    std::lock_guard lock(mutex);
    fds.insert(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mutex);
    fds.erase(fd);
  }
  void wait_for_stop() {
    std::unique_lock lock(mutex);
    // The predicate is tested under the mutex, so a session that arrives after the stop returns at
    // once instead of waiting for a signal already sent.
    stopped_signal.wait(lock, [&] { return stop.load(); });
  }
  void stop_all() {
    {
      std::lock_guard lock(mutex);
      stop.store(true);
      // Shutdown wakes a session blocked in a read or write on its connection but leaves the
      // descriptor open; closing it stays with the stream that owns it.
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_signal.notify_all();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      // The threads are moved out so that the joins run without the mutex. A finishing session
      // calls remove, which needs that mutex, and joining under it would deadlock.
      running.swap(threads);
    }
    for (auto& thread : running) thread.join();
  }
};

template <class Session>
void accept_loop(TcpListener listener, Connections& connections, Session session) {
  // Runs on the double's own thread until `stop` is set. The short accept wait bounds how long a
  // destructor waits for this loop to notice.
  while (!connections.stop.load()) {
    auto accepted = listener.accept(std::chrono::milliseconds(20));
    if (!accepted.ok() || !*accepted) continue;
    auto& stream = **accepted;
    // The number is read here because the stream is moved into the thread below. It is registered
    // before the thread starts, so the session's remove cannot run ahead of the add.
    const int fd = stream.fd();
    connections.add(fd);
    // Taken only after add has returned, since add locks the same non-recursive mutex.
    std::lock_guard lock(connections.mutex);
    connections.threads.emplace_back([&connections, session, s = std::move(stream), fd]() mutable {
      session(s);
      connections.remove(fd);
    });
  }
}

std::string raw_head(const Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // Reply{.status = 404} gives "HTTP/1.1 404 Not Found", "Content-Length: 0" and "Connection:
  // close". An explicit content_length wins over the body's size, so a test can announce 10 bytes
  // and send 3 to play a download that breaks off.
  if (!reply.close_delimited) {
    out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// Reads until the end of an HTTP head; empty on failure or after `limit` bytes.
std::string read_head(int fd, const std::atomic<bool>& stop) {
  std::string head;
  char c = 0;
  // The cap counts the closing blank line: a head of exactly 16384 bytes is still returned, a
  // longer one yields the empty string.
  while (!stop.load() && head.size() < 16384) {
    pollfd entry{fd, POLLIN, 0};
    // Waking every 50 ms lets the loop see `stop` even when the client sends nothing.
    const int ready = ::poll(&entry, 1, 50);
    if (ready < 0) return {};
    if (ready == 0) continue;
    // One byte at a time, so nothing after the blank line is consumed. Bytes a client sends right
    // behind its CONNECT head stay in the socket for relay.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return {};
    head += c;
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return {};
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; otherwise SIGPIPE could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SeenRequest parse_head(const std::string& head) {
  SeenRequest seen;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space = first.find(' ');
  seen.method = first.substr(0, space);
  const auto second = first.find(' ', space + 1);
  seen.target = first.substr(space + 1, second - space - 1);
  std::size_t start = line_end + 2;
  while (start < head.size()) {
    const auto end = head.find("\r\n", start);
    // An empty line, where the next line break sits right at `start`, marks the end of the
    // headers.
    if (end == std::string::npos || end == start) break;
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      // A repeated header keeps its last value. Only spaces in front of the value are dropped.
      seen.headers[lower(line.substr(0, colon))] = value;
    }
    start = end + 2;
  }
  return seen;
}

}  // namespace

// ---- HTTPS server -------------------------------------------------------------------------

struct FakeHttpsServer::State {
  // `ca` and `handler` are set before the accept thread starts and only read afterwards, so they
  // need no lock.
  TestCa ca;
  Handler handler;
  Connections connections;
  // Guards `requests` alone and is separate from the mutex inside `connections`.
  mutable std::mutex mutex;
  std::vector<SeenRequest> requests;
};

FakeHttpsServer::FakeHttpsServer(const TestCa& ca, Handler handler) : state_(std::make_shared<State>()) {
  state_->ca = ca;
  state_->handler = std::move(handler);
  // Port 0 lets the system choose a free port, so several doubles can run side by side; the chosen
  // number is read back for port() and origin().
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error("fake https: bind");
  port_ = *listener->local_port();
  // The threads share ownership of the state and do not capture `this`.
  auto state = state_;
  thread_ = std::thread([state, l = std::move(listener).value()]() mutable {
    accept_loop(std::move(l), state->connections, [state](TcpStream& stream) {
      // The descriptor belongs to `stream`; the socket only borrows it and must give it back on
      // every path, or it would close a number that a later connection may already reuse.
      asio::io_context io;
      // Declared outside the try block so that the release after the catch can reach it whichever
      // step threw. The TLS stream only refers to it and is gone by then.
      asio::ip::tcp::socket socket(io);
      try {
        ssl::context context(ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(state->ca.server_cert_pem));
        context.use_private_key(asio::buffer(state->ca.server_key_pem), ssl::context::pem);
        socket.assign(asio::ip::tcp::v4(), stream.fd());
        ssl::stream<asio::ip::tcp::socket&> tls(socket, context);
        // A client that rejects the certificate makes this throw. The connection then ends without
        // an entry in `requests`, so a test can tell a refused handshake from a request that was
        // served.
        tls.handshake(ssl::stream_base::server);
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(tls, buffer, request);
        SeenRequest seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        for (const auto& field : request) seen.headers[lower(std::string(field.name_string()))] = std::string(field.value());
        seen.body = request.body();
        {
          std::lock_guard lock(state->mutex);
          // Recorded before the handler runs, so a request counts even when its reply is silent or
          // the client leaves early.
          state->requests.push_back(seen);
        }
        // Called on the connection's own thread with no lock held: the handler may run for several
        // connections at once and must guard its own data. If it throws, the client gets no
        // answer.
        const Reply reply = state->handler(seen);
        if (reply.silent) {
          state->connections.wait_for_stop();
        } else if (reply.drip) {
          boost::system::error_code error;
          asio::write(tls, asio::buffer(raw_head(reply)), error);
          // `stop` is checked between bytes so that a long body cannot hold up the destructor; a
          // write error means the client has gone.
          for (std::size_t i = 0; i < reply.body.size() && !error && !state->connections.stop.load(); ++i) {
            asio::write(tls, asio::buffer(&reply.body[i], 1), error);
          }
          if (!error) ::SSL_shutdown(tls.native_handle());
        } else {
          const std::string bytes = raw_head(reply) + reply.body;
          boost::system::error_code ignored;
          asio::write(tls, asio::buffer(bytes), ignored);
          ::SSL_shutdown(tls.native_handle());
        }
      } catch (const std::exception&) {
      }
      boost::system::error_code ignored;
      // The socket is not open if something failed before assign; then there is nothing to give
      // back.
      if (socket.is_open()) (void)socket.release(ignored);
    });
  });
}

FakeHttpsServer::~FakeHttpsServer() {
  // The order matters. Setting `stop` and joining the accept thread first ensures that no
  // connection is added later; stop_all can then wake and join every session there is.
  state_->connections.stop.store(true);
  thread_.join();
  state_->connections.stop_all();
}

std::vector<SeenRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpsServer::request_count() const { return requests().size(); }

// ---- proxy --------------------------------------------------------------------------------

struct FakeProxy::State {
  std::string status_answer;
  std::atomic<bool> silent{false};
  Connections connections;
  mutable std::mutex mutex;
  std::vector<std::string> probes;
  std::vector<SeenRequest> connects;
};

namespace {

// Copies bytes both ways until either side closes or fails, which ends the whole tunnel, not just
// one direction.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buffer[16384];
  while (!stop.load()) {
    pollfd entries[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int ready = ::poll(entries, 2, 50);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      // After a poll timeout both revents are 0 and the loop goes back to check `stop`. Hang-ups
      // and errors count as readable so that recv reports them.
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (!send_all(i == 0 ? b : a, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

FakeProxy::FakeProxy(std::string status_answer) : state_(std::make_shared<State>()) {
  state_->status_answer = std::move(status_answer);
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error("fake proxy: bind");
  port_ = *listener->local_port();
  auto state = state_;
  thread_ = std::thread([state, l = std::move(listener).value()]() mutable {
    accept_loop(std::move(l), state->connections, [state](TcpStream& stream) {
      const std::string head = read_head(stream.fd(), state->connections.stop);
      if (head.empty()) return;
      // The trailing space makes the target match exactly. Any other request falls through to the
      // CONNECT branch.
      if (head.starts_with("GET /veltra-status ")) {
        {
          std::lock_guard lock(state->mutex);
          state->probes.push_back(head);
        }
        // Read once per probe, after it was recorded: silent probes show up in probes(), and
        // switching silence off does not release a probe already held.
        if (state->silent.load()) {
          state->connections.wait_for_stop();
          return;
        }
        (void)send_all(stream.fd(), state->status_answer);
        return;
      }
      SeenRequest seen = parse_head(head);
      {
        std::lock_guard lock(state->mutex);
        // Recorded before the checks below, so connects() also lists requests that were refused.
        state->connects.push_back(seen);
      }
      const auto colon = seen.target.rfind(':');
      if (seen.method != "CONNECT" || colon == std::string::npos || seen.target.substr(0, colon) != "127.0.0.1") {
        (void)send_all(stream.fd(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      const auto port = static_cast<std::uint16_t>(std::stoul(seen.target.substr(colon + 1)));
      auto upstream = TcpStream::connect_loopback(port, std::chrono::milliseconds(1000));
      if (!upstream) {
        (void)send_all(stream.fd(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      // The client must see this answer before any tunnelled byte, so it is sent before relay
      // starts.
      if (!send_all(stream.fd(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      relay(stream.fd(), upstream->fd(), state->connections.stop);
    });
  });
}

FakeProxy::~FakeProxy() {
  // Same order as in the HTTPS double: no new connections first, then the open ones are woken and
  // joined.
  state_->connections.stop.store(true);
  thread_.join();
  state_->connections.stop_all();
}

void FakeProxy::set_silent(bool silent) { state_->silent.store(silent); }

std::vector<std::string> FakeProxy::probes() const {
  std::lock_guard lock(state_->mutex);
  return state_->probes;
}

std::vector<SeenRequest> FakeProxy::connects() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

std::filesystem::path write_gateway_file(const std::filesystem::path& home, const std::string& text) {
  const auto folder = home / "Library" / "Application Support" / companion::bundle_id(companion::App::kTavendro);
  std::filesystem::create_directories(folder);
  const auto path = folder / "gateway-client.json";
  // An earlier file is replaced. The stream closes when the function returns, so the caller gets
  // the path of a fully written file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

std::string gateway_json(std::uint16_t port, const std::string& password) {
  // The password goes in unescaped, so it must be free of quotes, backslashes and control
  // characters. Port 8080 and "abc" give {"port":8080,"password":"abc"}.
  return "{\"port\":" + std::to_string(port) + ",\"password\":\"" + password + "\"}";
}

}  // namespace veltra_network::testing
