// The pieces of the local web server that every route shares (admission, fixed headers, the
// failure answer), its LAN addresses and its stop signal.
#include <veltra_browser_bridge/server/local.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_network/gateway.hpp>
#include <veltra_support/address_text.hpp>

namespace veltra_browser_bridge::server::local {
namespace {

constexpr std::size_t kMaxAddresses = 8;

bool is_lan(std::uint32_t address) {
  return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) || (address >> 16) == ((192u << 8) | 168u) ||
         (address >> 16) == ((169u << 8) | 254u);
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Calls `visit` with every IPv4 address of this machine's interfaces (host byte order) until it
// answers false; nothing when the interfaces cannot be listed.
void each_interface_address(const std::function<bool(std::uint32_t)>& visit) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // An interface without an address is listed with a null `ifa_addr`, so that test must come
    // first.
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    // Leaves the loop instead of returning, so that the list is still freed.
    if (!visit(ntohl(inet->sin_addr.s_addr))) break;
  }
  ::freeifaddrs(list);
}

// The sizes are compared first because `std::equal` takes no end for `b` and would read past a
// shorter one.
bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Rejects spaces, control bytes, DEL and bytes from 0x80 up, whether `char` is signed or not.
// Empty text passes; `guard` turns it away next, for having no colon.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Whether `name` is this device as a page may address it: the fixed bind's loopback address
// only, or else the bridge's host name, the network state's LAN address, or a private or
// loopback address of one of its interfaces.
bool own_name(const Inner& inner, const Config& config, std::string_view name) {
  if (inner.bind) return name == "127.0.0.1";
  if (name == identity::host_name(config.identity.id, config.identity.service)) return true;
  if (const auto lan = veltra_network::lan_ipv4(); lan && name == dotted(*lan)) return true;
  const auto address = veltra_support::parse_ipv4(name);
  if (!address || !veltra_support::is_private_or_loopback_ipv4(*address)) return false;
  bool found = false;
  each_interface_address([&](std::uint32_t listed) {
    // Answering false on a match ends the walk, so a later interface cannot overwrite `found`.
    found = listed == *address;
    return !found;
  });
  return found;
}

}  // namespace

// Gives every value, so that callers can refuse a header sent twice. The views point into
// `headers`, which must outlive them and stay unchanged.
std::vector<std::string_view> values(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const Header& header : headers) {
    if (lower_equal(header.name, name)) out.push_back(header.value);
  }
  return out;
}

// Removes every header of that name, in any case, before adding one, so a later call wins over an
// earlier one.
void Response::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& header) { return lower_equal(header.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string_view> Response::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (lower_equal(header.name, name)) return header.value;
  }
  return std::nullopt;
}

veltra_support::Status guard(Inner& inner, const Headers& headers, bool origin_required) {
  VELTRA_ASSIGN(auto held, lock(inner.config));
  if (!serving(inner, *held)) return veltra_support::fail("Lokale webbrug is uitgeschakeld");
  const std::uint32_t port = inner.local_port.load();
  const auto hosts = values(headers, "host");
  if (port == 0 || hosts.size() != 1) return veltra_support::fail("Lokaal brugadres ontbreekt");
  const std::string_view host = hosts.front();
  if (!visible_ascii(host)) return veltra_support::fail("Lokaal brugadres ongeldig");
  const std::size_t colon = host.rfind(':');
  // The port is compared as text, so "09000" does not match 9000, nor does a Host without a port.
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port) ||
      !own_name(inner, *held, host.substr(0, colon))) {
    return veltra_support::fail("Lokaal brugadres niet toegestaan");
  }
  const auto origins = values(headers, "origin");
  const bool matches = origins.size() == 1 && origins.front() == "http://" + std::string(host);
  if (origins.size() > 1 || (origins.empty() && origin_required) || (!origins.empty() && !matches)) {
    return veltra_support::fail("Open de lokale Korvala-pagina op deze brug");
  }
  return {};
}

// Runs after a route has filled in its headers and replaces any it set under these four names. A
// header that must differ has to be set on the result.
Response finish(Response response) {
  response.set("cache-control", "no-store");
  response.set("x-content-type-options", "nosniff");
  response.set("referrer-policy", "no-referrer");
  response.set("x-frame-options", "DENY");
  return response;
}

Response failure(unsigned status, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = text;
  body["ready"] = false;
  // The `replace` handler swaps invalid UTF-8 in `text` for the replacement character, where the
  // default one would throw while an error is being answered.
  Response response{status, {{"content-type", "application/json"}},
                    body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  return finish(std::move(response));
}

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  if (const auto lan = veltra_network::lan_ipv4()) out.push_back(dotted(*lan));
  std::set<std::string> seen(out.begin(), out.end());
  each_interface_address([&](std::uint32_t address) {
    if (!is_lan(address)) return true;
    std::string text = dotted(address);
    if (seen.insert(text).second) out.push_back(std::move(text));
    // The address added first counts towards the cap: with it in the list, at most seven more come
    // from the interfaces.
    return out.size() < kMaxAddresses;
  });
  std::sort(out.begin(), out.end());
  return out;
}

void advertise(nlohmann::json& body, std::string_view service) {
  body["local_http_port"] = service == "tavendro" ? kTavendroPort : kMixPort;
  body["lan_ipv4"] = addresses();
}

void shutdown(Inner& inner) {
  auto held = inner.local_handle.lock();
  // Does nothing when no stop handle is set: each level is tested before the call.
  if (held && held->get() && *held->get()) (*held->get())();
}

}  // namespace veltra_browser_bridge::server::local
