// The mDNS responder and browser: browse one service type, register and unregister one service.
// The default backend is Avahi's embeddable core running inside the app (no system daemon
// needed); tests plug in a fake. Calls may come from any one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <veltra_network/mdns_factory.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::mdns {

struct ResolvedService {
  std::string full_name;  // "<instance>._veltra-mix._tcp.local"
  std::map<std::string, std::string> txt;
  std::vector<std::uint32_t> addresses;  // IPv4, host byte order
  std::uint16_t port = 0;
};

struct RemovedService {
  std::string full_name;
};

using MdnsEvent = std::variant<ResolvedService, RemovedService>;

struct ServiceRegistration {
  std::string type;       // "_veltra-mix._tcp.local."
  std::string instance;   // "VELTRA-{id}"
  std::string host_name;  // "veltra-{id}.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

enum class RegisterFailure { kRejected, kFailed };

class Mdns {
 public:
  virtual ~Mdns() = default;
  virtual veltra_support::Status browse(const std::string& type) = 0;
  // Takes up to `max` pending browse events without waiting.
  virtual std::vector<MdnsEvent> take_events(std::size_t max) = 0;
  // The registered full service name.
  virtual veltra_support::Result<std::string, RegisterFailure> register_service(const ServiceRegistration& service) = 0;
  virtual void unregister(const std::string& full_name) = 0;
  virtual void shutdown() = 0;
};

// Avahi's embeddable core on its own thread. Fails when no responder can be created.
veltra_support::Result<std::unique_ptr<Mdns>> avahi_mdns();

}  // namespace veltra_network::mdns
