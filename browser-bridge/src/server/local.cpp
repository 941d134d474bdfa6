// The local web server as the bridge service sees it: its LAN addresses and its stop signal.
#include <veltra_browser_bridge/server/local.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include <veltra_browser_bridge/server/service.hpp>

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

}  // namespace

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (const ifaddrs* item = list; item != nullptr && out.size() < kMaxAddresses; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    const std::uint32_t address = ntohl(inet->sin_addr.s_addr);
    if (!is_lan(address)) continue;
    std::string text = dotted(address);
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

void advertise(nlohmann::json& body, std::string_view service) {
  body["local_http_port"] = service == "tavendro" ? 17775 : 17774;
  body["lan_ipv4"] = addresses();
}

void shutdown(Inner& inner) {
  auto held = inner.local_handle.lock();
  if (held && held->get() && *held->get()) (*held->get())();
}

}  // namespace veltra_browser_bridge::server::local
