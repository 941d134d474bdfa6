// The bridge's mDNS announcement and its browse thread.
#include <veltra_browser_bridge/server/mdns.hpp>

#include <chrono>
#include <system_error>
#include <thread>

#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_support/address_text.hpp>

namespace veltra_browser_bridge::server {
namespace {

namespace mdns = veltra_network::mdns;
using veltra_support::fail;

constexpr std::chrono::milliseconds kBrowseWait{1000};
// Starts with a dot to join onto "id.service" and ends with one as a fully qualified name.
// read_announcement compares the whole host name, final dot included.
constexpr std::string_view kHostSuffix = ".veltra.local.";

// A missing key reads as empty text, so the caller cannot tell it from an empty value.
std::string txt_value(const mdns::ResolvedService& service, const char* key) {
  const auto found = service.txt.find(key);
  return found == service.txt.end() ? std::string() : found->second;
}

// Waits for browse events and applies them until the responder, the service or its closing ends
// it. Between events it holds no strong reference, so it never keeps the service alive.
void browse_loop(std::weak_ptr<Inner> weak, std::shared_ptr<mdns::EventChannel> events) {
  for (;;) {
    {
      // The strong reference ends with this block, before the wait below; otherwise the service
      // could not be destroyed during a wait.
      const auto inner = weak.lock();
      if (!inner || inner->closing.load()) return;
    }
    auto event = events->next(kBrowseWait);
    if (!event.ok()) {
      // Only a closed channel ends the thread. Any other end of the wait goes round again, which
      // rechecks the service at least about once per kBrowseWait.
      if (event.error() == mdns::WaitEnd::kClosed) return;
      continue;
    }
    // The service may have gone or begun closing during the wait, so it is locked and checked anew
    // before the event touches it.
    const auto inner = weak.lock();
    if (!inner || inner->closing.load()) return;
    apply_browse_event(*inner, *event);
  }
}

}  // namespace

// The id and service appear both in the TXT values and in the host name. read_announcement
// rebuilds the host name from those values, so the two functions must change together.
veltra_support::Result<mdns::ServiceRegistration> announcement(const identity::Identity& bridge, std::uint16_t port) {
  if (!bridge.bundle) return fail("Brugcertificaat ontbreekt");
  return mdns::ServiceRegistration{kWebServiceType,
                                   bridge.service + "-" + bridge.id,
                                   bridge.id + "." + bridge.service + std::string(kHostSuffix),
                                   port,
                                   {{"id", bridge.id},
                                    {"service", bridge.service},
                                    {"root", bridge.bundle->root_hash},
                                    {"namespace", bridge.bundle->namespace_}}};
}

// Turns a found service into an endpoint, or nothing when its TXT values, host name or port do not
// fit together. The values come from the network and are only claims at this point.
std::optional<Endpoint> read_announcement(const mdns::ResolvedService& service) {
  const std::string id = txt_value(service, "id");
  const std::string kind = txt_value(service, "service");
  const std::string band_namespace = txt_value(service, "namespace");
  const auto root = service.txt.find("root");
  if (!identity::parses_as_uuid(id) || (kind != "mix" && kind != "tavendro")) return std::nullopt;
  // For id X and service "mix" only the host name "X.mix.veltra.local." is accepted.
  if (service.host_name != id + "." + kind + std::string(kHostSuffix)) return std::nullopt;
  if (root == service.txt.end() || root->second.size() != 64 || service.port < kMinEndpointPort) return std::nullopt;
  std::string host = service.host_name;
  while (!host.empty() && host.back() == '.') host.pop_back();
  Endpoint endpoint{id, std::move(host), service.port, kind, root->second, band_namespace, {}};
  for (const auto address : service.addresses) {
    // Counts the addresses kept, not those seen: public ones are skipped without using up room.
    // The endpoint is returned even when no address remains.
    if (endpoint.addresses.size() >= kMaxEndpointAddresses) break;
    if (veltra_support::is_private_or_loopback_ipv4(address)) endpoint.addresses.push_back(address);
  }
  return endpoint;
}

void apply_browse_event(Inner& inner, const mdns::MdnsEvent& event) {
  if (const auto* removed = std::get_if<mdns::RemovedService>(&event)) {
    auto held = inner.endpoints.lock();
    if (!held) return;
    // A removal carries only the full service name, not the TXT id. The announced instance name is
    // the service, a dash and the id, so the entry is found by looking for its id inside that
    // name.
    std::erase_if(**held, [&](const auto& entry) { return removed->full_name.find(entry.first) != std::string::npos; });
    return;
  }
  auto endpoint = read_announcement(std::get<mdns::ResolvedService>(event));
  if (!endpoint) return;
  auto held = inner.endpoints.lock();
  if (!held) return;
  auto& table = **held;
  // A full table still takes updates for ids it already holds; only new ids are turned away.
  if (table.size() >= kMaxEndpoints && !table.contains(endpoint->id)) return;
  // Copied first, because the endpoint that owns the id is moved from in the next call.
  const std::string id = endpoint->id;
  table.insert_or_assign(id, std::move(*endpoint));
}

// Registers the bridge, starts browsing and only then starts the thread that reads the events. A
// failure at any step returns an error and lets go of the responder. On success the caller owns
// the responder and must keep it for as long as the bridge is to be announced.
veltra_support::Result<std::unique_ptr<mdns::Mdns>> advertise(const std::shared_ptr<Inner>& inner,
                                                              const identity::Identity& bridge, std::uint16_t port) {
  auto started = inner->mdns ? inner->mdns() : fail("Automatisch vinden niet beschikbaar");
  if (!started.ok()) return fail("Automatisch vinden niet beschikbaar");
  auto responder = std::move(*started);
  auto service = announcement(bridge, port);
  if (!service.ok()) return fail(std::move(service).error());
  auto registered = responder->register_service(*service);
  if (!registered.ok())
    return fail(registered.error() == mdns::RegisterFailure::kRejected ? "Brugnaam niet beschikbaar"
                                                                        : "Brugnaam kon niet worden gedeeld");
  if (!responder->browse(kWebServiceType).ok()) return fail("Brugzoeker kan niet starten");
  try {
    // Detached, so nobody joins it: it holds its own share of the event channel and only a weak
    // reference to the service, and ends through the checks in browse_loop. std::thread throws
    // system_error when no thread can be started.
    std::thread(browse_loop, std::weak_ptr<Inner>(inner), responder->events()).detach();
  } catch (const std::system_error&) {
    return fail("Brugzoeker kan niet starten");
  }
  return responder;
}

}  // namespace veltra_browser_bridge::server
