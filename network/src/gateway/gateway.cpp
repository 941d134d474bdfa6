/*
 * Finds the local bridge through an endpoint file, then either routes a client's HTTPS traffic
 * through it or asks it for its status. The file is read again on every call, and only a port and
 * a 64-digit hex password are taken from it. Both paths use the same short exchange:
 * configure_kind() wants a 200 line and otherwise returns the builder as it came, while
 * transport_status() wants a JSON body and otherwise returns an object that says unavailable.
 * Separately, the last part hands out copies of a network state kept under a shared lock.
 */
#include <veltra_network/gateway.hpp>

#include <shared_mutex>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace veltra_network::gateway {
namespace {

using json = nlohmann::json;
using Node = veltra_support::record::Node;

// Covers the head and the body of the answer together.
constexpr std::size_t kMaxAnswerBytes = 8192;
constexpr std::string_view kAvailableLine = "HTTP/1.1 200 OK\r\n";

struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
};
// configure_kind() makes its caller wait for the probe, so the bounds are tight: connecting,
// writing and reading may take about 300 + 500 + 500 = 1300 ms in all.
constexpr Timeouts kProbeTimeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(500),
                                  std::chrono::milliseconds(500)};
// The status probe sets no write bound of its own; its one short request is bounded like the read.
constexpr Timeouts kStatusTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                   std::chrono::milliseconds(1000)};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Turns the file's text into an endpoint, or into nothing if either value is missing or out of
// form; there is no partial result.
std::optional<GatewayEndpoint> parse_endpoint(std::string_view text) {
  auto parsed = veltra_support::record::parse(text);
  if (!parsed || parsed->kind != Node::Kind::kObject) return std::nullopt;
  auto port = veltra_support::record::find_unique(*parsed, "port");
  auto password = veltra_support::record::find_unique(*parsed, "password");
  // A lookup can fail or succeed with a null pointer, so both layers are checked before the double
  // dereference below.
  if (!port || !password || *port == nullptr || *password == nullptr) return std::nullopt;
  const Node& p = **port;
  std::uint64_t number = 0;
  if (p.kind == Node::Kind::kUnsigned) {
    number = p.unsigned_integer;
  } else if (p.kind == Node::Kind::kInteger && p.integer >= 0) {
    number = static_cast<std::uint64_t>(p.integer);
  } else {
    return std::nullopt;
  }
  // Checked while the number still has 64 bits, so a huge value cannot wrap into the range: 1024
  // and 65535 pass, 80 and 70000 do not.
  if (number < 1024 || number > 65535) return std::nullopt;
  const Node& secret = **password;
  // Exactly 64 hex digits; this also rules out a null byte, which would cut the password short
  // where it is later passed to libcurl as a C string.
  if (secret.kind != Node::Kind::kString || secret.text.size() != 64) return std::nullopt;
  for (char c : secret.text) {
    if (!hex_digit(c)) return std::nullopt;
  }
  // The host is written here and not read from the file, so the file can choose no more than a
  // port on this machine.
  return GatewayEndpoint{"http://127.0.0.1:" + std::to_string(number), secret.text};
}

using SocketAddress = https::HttpAddress;

// Basic credentials are the base64 form of user, colon and password. The close header asks the
// proxy to end the connection after its answer, which is what exchange() reads up to.
std::string probe_request(const GatewayEndpoint& endpoint) {
  return "GET /veltra-status HTTP/1.1\r\nProxy-Authorization: Basic " +
         veltra_support::base64_encode(std::string(kProxyUser) + ":" + endpoint.password) +
         "\r\nConnection: close\r\n\r\n";
}

// One probe exchange: the proxy's answer bytes, or nothing when any step failed.
std::optional<std::string> exchange(const GatewayEndpoint& endpoint, const SocketAddress& address,
                                    const Timeouts& timeouts) {
  auto stream = TcpStream::connect_loopback(address.host, address.port, timeouts.connect);
  if (!stream || !stream->set_timeouts(timeouts.read, timeouts.write)) return std::nullopt;
  const std::string request = probe_request(endpoint);
  if (stream->write_all(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                        stream->write_deadline()) != IoStatus::kOk) {
    return std::nullopt;
  }
  // The whole answer must arrive within one read bound, so a dripping peer cannot hold the caller.
  std::string answer;
  const IoStatus status = stream->read_until_closed(answer, kMaxAnswerBytes, stream->read_deadline());
  // Both results count as an answer, even an empty one, so the callers check the content
  // themselves.
  if (status != IoStatus::kClosed && status != IoStatus::kOk) return std::nullopt;
  return answer;
}

// An endpoint was read but gave no usable status, hence on_request is true; without an endpoint
// transport_status() sets it to false.
json unavailable_status() {
  return json{{"available", false}, {"error", kBridgeMissingText}, {"on_request", true}};
}

}  // namespace

std::optional<GatewayEndpoint> read_endpoint() {
  // Tavendro's platform folder, whatever its override variable says.
  const auto folder = companion::platform_dir(companion::App::kTavendro);
  if (!folder) return std::nullopt;
  auto text = veltra_support::read_capped(*folder / kEndpointFile, kMaxEndpointBytes);
  if (!text) return std::nullopt;
  return parse_endpoint(*text);
}

// Probes first, so that an endpoint file whose proxy no longer answers does not send requests into
// a dead port. On any failure the builder goes back unchanged and the client works without this
// proxy.
https::ClientBuilder configure_kind(https::ClientBuilder builder, Markers markers) {
  const auto endpoint = read_endpoint();
  if (!endpoint) return builder;
  const auto address = https::parse_http_address(endpoint->url);
  // The top byte of the address is its first number, so this admits the 127 block, which is
  // loopback.
  if (!address || (address->host >> 24) != 127) return builder;
  const auto answer = exchange(*endpoint, *address, kProbeTimeouts);
  if (!answer || answer->size() < kAvailableLine.size() || !answer->starts_with(kAvailableLine)) return builder;

  auto setting = https::ProxySetting::for_https(endpoint->url);
  if (!setting) return builder;
  std::vector<https::Header> headers;
  // The markers become proxy headers: the client sends them with its CONNECT request, so the proxy
  // sees them and the destination does not.
  if (markers.direct_only) headers.push_back({"x-veltra-direct-only", "1"});
  if (markers.ruvo) headers.push_back({"x-veltra-ruvo", "1"});
  setting->set_basic_auth(kProxyUser, endpoint->password);
  setting->set_headers(std::move(headers));
  builder.proxy(std::move(*setting));
  return builder;
}

https::ClientBuilder configure(https::ClientBuilder builder) { return configure_kind(std::move(builder), {}); }

https::ClientBuilder configure_ruvo(https::ClientBuilder builder) {
  return configure_kind(std::move(builder), {.ruvo = true, .direct_only = false});
}

https::ClientBuilder configure_direct_only(https::ClientBuilder builder) {
  return configure_kind(std::move(builder), {.ruvo = false, .direct_only = true});
}

// Returns whatever JSON value the body holds, without looking at the status line, so a caller must
// check for an object before it searches for keys, as the diagnostics do.
json transport_status() {
  const auto endpoint = read_endpoint();
  if (!endpoint) return json{{"available", false}, {"on_request", false}};
  const auto address = https::parse_http_address(endpoint->url);
  if (!address) return unavailable_status();
  const auto answer = exchange(*endpoint, *address, kStatusTimeouts);
  if (!answer || !veltra_support::valid_utf8(*answer)) return unavailable_status();
  // The body starts after the blank line, four characters past the position found; an answer cut
  // off inside its head has no such line and counts as unavailable.
  const auto split = answer->find("\r\n\r\n");
  if (split == std::string::npos) return unavailable_status();
  auto body = veltra_support::record::parse(std::string_view(*answer).substr(split + 4));
  if (!body) return unavailable_status();
  json value;
  if (!veltra_support::record::read_into(*body, value)) return unavailable_status();
  return value;
}

bool no_periodic_bridge() { return false; }

}  // namespace veltra_network::gateway

namespace veltra_network {
namespace {

struct StateSlot {
  std::shared_mutex mutex;
  NetworkState value;
};

// The slot is created on first use and shared by the whole process, with its mutex beside the
// value it guards.
StateSlot& state_slot() {
  static StateSlot slot;
  return slot;
}

}  // namespace

// Returns a copy made under the shared lock, so readers do not block each other and get a state
// that no longer changes. Values that belong together should come from one call, as two calls may
// see different states.
NetworkState current() {
  auto& slot = state_slot();
  std::shared_lock lock(slot.mutex);
  return slot.value;
}

std::optional<std::uint32_t> lan_ipv4() { return current().lan_ipv4; }

}  // namespace veltra_network
