// Announcements of other bridges as the mDNS browse hands them over: the input is cut at NUL
// bytes into the TXT values id, service, root and namespace and the host name (an empty piece
// leaves its TXT entry out), then two bytes of port and four bytes per IPv4 address. Whatever
// the reader accepts must be an endpoint a browser and the revocation worker may rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/mdns.hpp>
#include <veltra_support/address_text.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (pieces.size() < 5) {
    const auto end = input.find('\0', at);
    if (end == std::string::npos) {
      pieces.push_back(input.substr(at));
      at = input.size();
      break;
    }
    pieces.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  pieces.resize(5);
  veltra_network::mdns::ResolvedService service;
  service.full_name = "mix-" + pieces[0] + "._veltra-web._tcp.local";
  const char* keys[] = {"id", "service", "root", "namespace"};
  for (int i = 0; i < 4; ++i)
    if (!pieces[i].empty()) service.txt.emplace(keys[i], pieces[i]);
  service.host_name = pieces[4];
  if (at + 2 <= input.size()) {
    service.port = static_cast<std::uint16_t>((static_cast<std::uint8_t>(input[at]) << 8) |
                                              static_cast<std::uint8_t>(input[at + 1]));
    at += 2;
  }
  for (; at + 4 <= input.size(); at += 4) {
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) address = (address << 8) | static_cast<std::uint8_t>(input[at + i]);
    service.addresses.push_back(address);
  }

  const auto endpoint = veltra_browser_bridge::server::read_announcement(service);
  if (!endpoint) return 0;
  if (!veltra_browser_bridge::identity::parses_as_uuid(endpoint->id)) std::abort();
  if (endpoint->service != "mix" && endpoint->service != "tavendro") std::abort();
  if (endpoint->host != endpoint->id + "." + endpoint->service + ".veltra.local") std::abort();
  if (endpoint->root.size() != 64 || endpoint->port < 1024) std::abort();
  if (endpoint->addresses.size() > 8) std::abort();
  for (const auto address : endpoint->addresses)
    if (!veltra_support::is_private_or_loopback_ipv4(address)) std::abort();
  const auto json = veltra_browser_bridge::server::endpoint_json(*endpoint);
  if (json.size() != 6 || json.contains("addresses")) std::abort();
  return 0;
}
