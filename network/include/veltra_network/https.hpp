// The app's one blocking HTTPS client, on libcurl. A caller fills a ClientBuilder (HTTPS only,
// connection time-out, the time-out of each wait for data), passes it through one of the
// gateway::configure operations (which may add the sibling proxy) and builds the Client just
// before its requests. Redirects are never followed, environment proxies never apply, and TLS
// always verifies the server. Builders are plain values; a Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::https {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The IPv4 host (host byte order) and port of "http://<IPv4>:<port>"; nothing for other texts.
struct HttpAddress {
  std::uint32_t host = 0;
  std::uint16_t port = 0;
};
std::optional<HttpAddress> parse_http_address(std::string_view url);

// An HTTP proxy on loopback that tunnels https:// requests with CONNECT. The Basic
// credentials and the extra headers travel only on the CONNECT request; the TLS session runs
// end to end between the client and the server. Plain http:// requests bypass it.
class ProxySetting {
 public:
  // "http://<IPv4 of 127.0.0.0/8>:<port>"; nothing for any other text.
  static std::optional<ProxySetting> for_https(std::string_view url);

  void set_basic_auth(std::string user, std::string password);
  void set_headers(std::vector<Header> headers) { headers_ = std::move(headers); }

  const std::string& url() const { return url_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::vector<Header>& headers() const { return headers_; }

 private:
  std::string url_;
  std::string user_;
  std::string password_;  // a secret: never logged, never put in an error text
  std::vector<Header> headers_;
};

class Client;

class ClientBuilder {
 public:
  // Refuse every scheme but https:// (the request then gets no answer).
  ClientBuilder& https_only(bool on = true);
  // Zero: libcurl's own connection time-out.
  ClientBuilder& connect_timeout(std::chrono::milliseconds timeout);
  // Bounds the wait for the answer and each wait for more body data; zero: no bound.
  ClientBuilder& timeout(std::chrono::milliseconds timeout);
  // Bounds a whole request, from its start to the last byte of the answer; zero: no bound.
  ClientBuilder& total_timeout(std::chrono::milliseconds timeout);
  // The clock both time-outs are measured on (the real clock unless set). It must outlive every
  // client built from this builder.
  ClientBuilder& clock(const veltra_support::Clock& clock);
  ClientBuilder& proxy(ProxySetting setting);
  // Trust anchors for tests: the PEM text of the CA that signs a loopback test server. The
  // running app never calls it; verification stays on.
  ClientBuilder& trust_test_ca(std::string pem);
  // The one trust anchor of this client (PEM of a root certificate), in place of the system's
  // CAs: for peers whose certificates chain to a root of their own, such as the band root.
  ClientBuilder& trust_only(std::string root_pem);
  // Connects `host` at `port` to the IPv4 address `ipv4` (host byte order) without any name
  // lookup. A client with a fixed address sends nothing to any other host or port: such a
  // request gets no answer.
  ClientBuilder& fixed_address(std::string host, std::uint16_t port, std::uint32_t ipv4);

  bool is_https_only() const { return https_only_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }
  const std::optional<ProxySetting>& proxy() const { return proxy_; }

  struct FixedAddress {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t ipv4 = 0;
  };

  // Fails (without wording; callers say what could not start) when libcurl cannot give a handle.
  veltra_support::Result<Client, std::monostate> build() const;

 private:
  bool https_only_ = false;
  std::chrono::milliseconds connect_timeout_{0};
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds total_timeout_{0};
  const veltra_support::Clock* clock_ = nullptr;
  std::optional<ProxySetting> proxy_;
  std::string test_ca_pem_;
  bool only_anchor_ = false;
  std::optional<FixedAddress> fixed_address_;
};

// The status line and length of an answer, known once its headers are complete.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

enum class Flow { kContinue, kStop };

// Callbacks of one request, run on the calling thread while `get` runs.
struct Receiver {
  std::function<Flow(const Head&)> on_head;
  std::function<Flow(std::string_view bytes)> on_data;
};

enum class Outcome {
  kComplete,  // the whole answer arrived
  kStopped,   // a callback answered kStop
  kNoAnswer,  // no answer head: no connection, proxy refusal, TLS failure, time-out, bad scheme
  kBroken,    // the answer broke off (or timed out) after its head
};

// One request: GET without a body, or any other method with the given body bytes.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Outcome send(const Request& request, Receiver& receiver);
  Outcome get(std::string_view url, const std::vector<Header>& headers, Receiver& receiver);

  // The route this client was built with (for tests and status answers).
  bool uses_proxy() const;

  struct Impl;

 private:
  friend class ClientBuilder;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An answer read whole into memory: for requests whose answers are small documents.
struct Answer {
  Outcome outcome = Outcome::kNoAnswer;
  long status = 0;   // 0 without a head
  std::string body;  // never more than the cap
};

struct CappedRead {
  std::size_t max_bytes = 0;
  // The caller's refusal for an answer that announces or delivers more than `max_bytes`.
  std::string too_large;
  // Statuses whose body is read; for any other the request stops after the head (kStopped).
  // Empty: the body of every status is read.
  std::function<bool(long status)> read_body;
};

// Sends `request` and keeps its body, at most `read.max_bytes` of it: a larger answer stops the
// request as soon as its head or its data shows it, is never held whole, and fails with
// `read.too_large`. Everything else (no answer, a broken answer, the status) is the caller's.
veltra_support::Result<Answer> send_capped(Client& client, const Request& request, const CappedRead& read);

}  // namespace veltra_network::https
