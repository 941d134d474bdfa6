// Doubles of the online side for tests: a certificate authority made by the test, an HTTPS
// server on loopback signed by it (Boost.Beast over Asio SSL), and a stand-in for Tavendro's
// local proxy (status probe and CONNECT tunnels to loopback only). Test code only; each double
// runs its own threads and stops them when it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra_network::testing {

// A fresh CA and a server certificate for 127.0.0.1 and localhost (or for 127.0.0.1 and
// `server_name`), all in PEM text.
struct TestCa {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  static TestCa make(const std::string& server_name = "localhost");
};

// One request as the double saw it. Header names are lower-case.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

// What the HTTPS double answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to announce; empty: the body's own length. With `close_delimited` no length
  // is sent and the body ends when the connection closes.
  std::optional<std::uint64_t> content_length;
  bool close_delimited = false;
  bool silent = false;  // read the request, never answer
  // The head at once, then the body one byte per TLS record as fast as the client takes them,
  // until the body ends or the client goes away: a server that never lets a wait run out.
  bool drip = false;
};

class FakeHttpsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  FakeHttpsServer(const TestCa& ca, Handler handler);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Tavendro's proxy as this app sees it: answers "GET /veltra-status" with `status_answer` (raw
// bytes, then closes), or stays silent; opens CONNECT tunnels to 127.0.0.1 only.
class FakeProxy {
 public:
  explicit FakeProxy(std::string status_answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"available\":true}");
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  void set_silent(bool silent);
  std::uint16_t port() const { return port_; }
  // The raw probe requests and the CONNECT requests, in arrival order.
  std::vector<std::string> probes() const;
  std::vector<SeenRequest> connects() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Writes Tavendro's "gateway-client.json" under `home` with the given text.
std::filesystem::path write_gateway_file(const std::filesystem::path& home, const std::string& text);
// {"port":port,"password":password}
std::string gateway_json(std::uint16_t port, const std::string& password);

}  // namespace veltra_network::testing
