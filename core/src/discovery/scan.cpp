// One scan for mixers: the targets of this machine's private networks and the "/info" probe.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include <korvala_core/discovery/service.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/subscriptions.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::discovery {
namespace {

constexpr std::uint16_t kMixerPort = 10023;
constexpr std::size_t kMaxTargets = 16;
constexpr std::size_t kMaxMixers = 32;
constexpr auto kMaxWindow = std::chrono::milliseconds(2000);
// Also limits how long probe() can sit in one read before it looks at the deadline and the stop
// flag again.
constexpr auto kReadTimeout = std::chrono::milliseconds(75);
constexpr std::size_t kMaxArgChars = 96;

bool in(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

struct Block {
  std::uint32_t net;
  int bits;
};
// 10/8, 172.16/12, 192.168/16 and link-local 169.254/16.
constexpr Block kPrivateBlocks[] = {{0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}, {0xA9FE0000u, 16}};

// The pointer refers to the constant table and stays valid for the whole run; null means the
// address is not private.
const Block* private_block(std::uint32_t ip) {
  for (const Block& block : kPrivateBlocks) {
    if (in(ip, block.net, block.bits)) return &block;
  }
  return nullptr;
}

bool private_network(std::uint32_t ip) { return private_block(ip) != nullptr; }

// Converts to host byte order, which the masks and the shifts by 24 rely on. The caller must have
// checked for AF_INET first, since the cast does not.
std::uint32_t ipv4_of(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// A broadcast address is a target only inside the interface's own network and inside the
// private block of its address: an interface may be given any broadcast address, a public one too.
bool own_private_broadcast(std::uint32_t address, std::uint32_t netmask, std::uint32_t broadcast) {
  const Block* block = private_block(address);
  return block != nullptr && in(broadcast, block->net, block->bits) && (broadcast & netmask) == (address & netmask);
}

// Compares the address before the port, which puts equal endpoints side by side for the duplicate
// removal in targets().
bool endpoint_less(const osc::Endpoint& a, const osc::Endpoint& b) {
  return a.ip.value != b.ip.value ? a.ip.value < b.ip.value : a.port < b.port;
}

// "a.b.c.d:port" with decimal parts and nothing around them.
std::optional<osc::Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = osc::Ipv4::parse(text.substr(0, colon));
  const auto port_text = text.substr(colon + 1);
  if (!ip || port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so the end is compared too: "80x"
  // parses as 80 but is refused. Five digits can still be too large, as in 65536.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  return osc::Endpoint{*ip, static_cast<std::uint16_t>(port)};
}

// Text without a character count is refused like text that is empty or too long. accept() applies
// this to all four arguments, which is why it can read them with as_text() afterwards.
bool valid_text_arg(const osc::Arg& arg) {
  if (arg.kind() != osc::Arg::Kind::kText) return false;
  const auto count = veltra_support::char_count(arg.as_text());
  return count && *count >= 1 && *count <= kMaxArgChars && !veltra_support::has_control(arg.as_text());
}

// A reply that passes every check becomes a Mixer.
std::optional<Mixer> accept(const osc::Received& received, std::span<const std::uint8_t> datagram,
                            const std::set<std::uint16_t>& target_ports) {
  // The sender is judged before the datagram is decoded. Its port must be one that was queried,
  // and its address private or loopback; loopback is allowed because targets() includes this
  // machine.
  if (!received.from.ipv4) return std::nullopt;
  const auto& from = received.from.endpoint;
  if (!private_network(from.ip.value) && !in(from.ip.value, 0x7F000000u, 8)) return std::nullopt;
  if (!target_ports.contains(from.port)) return std::nullopt;
  auto decoded = osc::decode(datagram);
  if (!decoded.ok() || decoded->size() != 1) return std::nullopt;
  const auto& message = decoded->front();
  if (message.address != "/info" && message.address != "/xinfo") return std::nullopt;
  if (message.args.size() != 4) return std::nullopt;
  if (!std::all_of(message.args.begin(), message.args.end(), valid_text_arg)) return std::nullopt;
  if (!osc::subscriptions::validate_identity(message.args).ok()) return std::nullopt;
  const auto& name = message.args[1].as_text();
  const auto& model = message.args[2].as_text();
  const auto& firmware = message.args[3].as_text();
  const auto described = veltra_network::mixer_model::describe(model, name, from.ip.text(), firmware);
  const auto label = described.find("label");
  if (label == described.end() || !label->is_string()) return std::nullopt;
  return Mixer{from.ip, from.port, name, model, veltra_network::mixer_model::name(model), label->get<std::string>(),
               firmware};
}

}  // namespace

// Lists loopback plus one broadcast address for each usable private interface, so a single query
// per network reaches the mixers there.
std::vector<osc::Endpoint> targets() {
  const char* headless = std::getenv("KORVALA_HEADLESS");
  const char* test_target = std::getenv("KORVALA_DISCOVERY_TEST_TARGET");
  if (headless != nullptr && std::string_view(headless) == "1" && test_target != nullptr) {
    // Once the test setting is in force there is no way back to the real network: a target that
    // does not parse or lies outside 127/8 gives an empty list.
    auto endpoint = parse_endpoint(test_target);
    if (endpoint && (endpoint->ip.value >> 24) == 127) return {*endpoint};
    return {};
  }

  std::vector<osc::Endpoint> found{{osc::Ipv4::loopback(), kMixerPort}};
  ifaddrs* list = nullptr;
  // When the interfaces cannot be read, the loopback target remains and the scan still runs.
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
      const auto address = ipv4_of(entry->ifa_addr);
      if ((address >> 24) == 127 || !private_network(address)) continue;
      if ((entry->ifa_flags & IFF_BROADCAST) == 0 || entry->ifa_broadaddr == nullptr ||
          entry->ifa_broadaddr->sa_family != AF_INET || entry->ifa_netmask == nullptr ||
          entry->ifa_netmask->sa_family != AF_INET)
        continue;
      const auto broadcast = ipv4_of(entry->ifa_broadaddr);
      // An address set without a broadcast address reports itself in that field.
      if (broadcast == address || !own_private_broadcast(address, ipv4_of(entry->ifa_netmask), broadcast)) continue;
      found.push_back({osc::Ipv4{broadcast}, kMixerPort});
    }
    ::freeifaddrs(list);
  }
  // unique() removes only neighbours, so sorting must come first. Two interfaces on one network
  // then give one target. The cap afterwards keeps the list within what probe() accepts.
  std::sort(found.begin(), found.end(), endpoint_less);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > kMaxTargets) found.resize(kMaxTargets);
  return found;
}

veltra_support::Result<std::vector<Mixer>> probe(const std::vector<osc::Endpoint>& targets,
                                                 std::chrono::milliseconds window, const std::atomic<bool>& stop) {
  using veltra_support::fail;
  if (targets.size() > kMaxTargets || window > kMaxWindow) return fail("Zoekopdracht te groot");
  // Port 0 lets the system choose a free port; the replies come back to this same socket.
  auto socket = osc::UdpSocket::bind(osc::Ipv4{0}, 0);
  if (!socket.ok()) return fail("Mixerzoeken kon geen netwerkpoort openen");
  // Without this option the system refuses to send to a broadcast address.
  const int on = 1;
  if (::setsockopt(socket->fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail("Netwerkzoeken niet beschikbaar");
  if (!socket->set_read_timeout(kReadTimeout).ok()) return fail("Zoektijd instellen mislukt");

  const auto query = osc::encode("/info", {});
  std::set<std::uint16_t> ports;
  for (const auto& target : targets) {
    // The port is noted and the send result ignored, so one unreachable network does not end the
    // scan of the others.
    ports.insert(target.port);
    (void)socket->send_to(target, query);
  }

  const auto clock = veltra_support::system_clock();
  // A steady clock keeps the window its length when the wall clock is changed.
  const auto deadline = clock->steady_now() + window;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Mixer> mixers;
  std::array<std::uint8_t, 2048> buffer{};
  while (clock->steady_now() < deadline && !stop.load()) {
    auto received = socket->receive(buffer);
    // A failed read and an empty one are handled alike: listening goes on until the deadline or a
    // stop.
    if (!received.ok() || !received->has_value()) continue;
    const auto& got = **received;
    auto mixer = accept(got, std::span<const std::uint8_t>(buffer.data(), got.size), ports);
    // Once 32 mixers are held, further replies are dropped, including repeats from mixers already
    // listed.
    if (!mixer || mixers.size() >= kMaxMixers) continue;
    // Keyed by address and port, so a mixer that answers twice is listed once, with its latest
    // reply. Reading the key beside std::move is sound, since the object is moved only inside the
    // call.
    mixers.insert_or_assign({mixer->host.value, mixer->port}, std::move(*mixer));
  }
  std::vector<Mixer> result;
  // The map's order sorts the result by address and port, whatever order the replies came in.
  for (auto& [key, mixer] : mixers) result.push_back(std::move(mixer));
  return result;
}

}  // namespace korvala_core::discovery
