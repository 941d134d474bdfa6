// The mDNS responder and browser: browse one service type, register and unregister one service
// with its TXT entries, and hand the browse events over one at a time. The default backend is
// Avahi's embeddable core running inside the app (no system daemon needed); tests plug in a fake.
// Calls on a responder may come from any one thread at a time; its event channel from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
  std::string host_name;  // the host the service points at, with its final dot: "<name>.local."
};

struct RemovedService {
  std::string full_name;
};

using MdnsEvent = std::variant<ResolvedService, RemovedService>;

// Why no event came.
enum class WaitEnd { kTimedOut, kClosed };

// The browse events of one responder in the order they happened, at most 4096 waiting. Shared,
// so a reader may hold it beyond the responder's life; the responder closes it when it shuts
// down, and a closed channel answers kClosed at once.
class EventChannel {
 public:
  void push(MdnsEvent event);
  // Takes up to `max` waiting events without waiting.
  std::vector<MdnsEvent> take(std::size_t max);
  // Waits up to `timeout` for the next event.
  veltra_support::Result<MdnsEvent, WaitEnd> next(std::chrono::milliseconds timeout);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<MdnsEvent> events_;
  bool closed_ = false;
};

struct ServiceRegistration {
  std::string type;       // "_veltra-mix._tcp.local."
  std::string instance;   // "VELTRA-{id}"
  std::string host_name;  // "veltra-{id}.local." or a name of several labels, "{id}.mix.veltra.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in this order
};

enum class RegisterFailure { kRejected, kFailed };

class Mdns {
 public:
  virtual ~Mdns() = default;
  virtual veltra_support::Status browse(const std::string& type) = 0;
  // Where the browse events arrive.
  virtual std::shared_ptr<EventChannel> events() = 0;
  // Takes up to `max` pending browse events without waiting.
  std::vector<MdnsEvent> take_events(std::size_t max) { return events()->take(max); }
  // The registered full service name. The service's host name gets this machine's interface
  // addresses.
  virtual veltra_support::Result<std::string, RegisterFailure> register_service(const ServiceRegistration& service) = 0;
  virtual void unregister(const std::string& full_name) = 0;
  // Withdraws the announcement and closes the event channel.
  virtual void shutdown() = 0;
};

// How a responder names this machine.
enum class HostRecords {
  // It publishes its addresses under a host name of its own; a service host of one label in
  // the domain ("veltra-{id}.local.") becomes that name.
  kResponderHost,
  // It publishes no host name of its own; every service host gets address records of its own.
  kServiceHostOnly,
};

// Avahi's embeddable core on its own thread, with `HostRecords::kResponderHost`. Fails when no
// responder can be created. A service host of several labels ("{id}.mix.veltra.local.") always
// gets address records of its own.
veltra_support::Result<std::unique_ptr<Mdns>> avahi_mdns();
// The same with `HostRecords::kServiceHostOnly`: nothing but the registered service is published,
// so the machine's own name never collides with another responder's.
veltra_support::Result<std::unique_ptr<Mdns>> avahi_mdns_without_host_name();

}  // namespace veltra_network::mdns
