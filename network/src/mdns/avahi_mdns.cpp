// The mDNS backend on Avahi's embeddable core: the responder runs inside the app on Avahi's own
// poll thread, so no system daemon is needed. Browse results are gathered per interface and
// handed on as whole services through the event channel. A service host that is not the
// responder's own name gets address records of its own, one per interface address, refreshed
// while the service stays registered.
#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <set>

#include <veltra_network/mdns.hpp>

namespace veltra_network::mdns {
namespace {

using veltra_support::fail;

// Counts pairs of service and interface, not services: 100 services seen on 3 interfaces ask for
// 300 resolvers, and the last 44 get none.
constexpr std::size_t kMaxResolvers = 256;
// Interval between looks at the machine's addresses, so a changed address is announced at most
// about five seconds late.
constexpr unsigned kAddressCheckMs = 5000;

// "_veltra-mix._tcp.local." → type "_veltra-mix._tcp", domain "local".
std::pair<std::string, std::string> split_type(const std::string& type) {
  // The last label is taken as the domain, so a type has to carry one: "_veltra-mix._tcp" alone
  // would split into type "_veltra-mix" and domain "_tcp". Only a name without any dot falls back
  // to "local".
  std::string bare = type;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  const auto dot = bare.rfind('.');
  if (dot == std::string::npos) return {bare, "local"};
  return {bare.substr(0, dot), bare.substr(dot + 1)};
}

void quiet_log(AvahiLogLevel, const char*) {}

// The IPv4 addresses of the interfaces mDNS runs on (up, running, multicast, not loopback).
std::set<std::pair<AvahiIfIndex, std::uint32_t>> interface_addresses() {
  // Pairs rather than plain addresses: an interface with two addresses yields two entries, and one
  // address moving to another interface counts as a change when publish_addresses compares sets.
  std::set<std::pair<AvahiIfIndex, std::uint32_t>> found;
  ifaddrs* list = nullptr;
  // A failed query looks the same as a machine without addresses; publish_addresses then drops its
  // records until a later check finds some again.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || item->ifa_name == nullptr) continue;
    const unsigned flags = item->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_MULTICAST) == 0 ||
        (flags & IFF_LOOPBACK) != 0)
      continue;
    const unsigned index = ::if_nametoindex(item->ifa_name);
    // Index 0 means the name no longer resolves, as when the interface vanished after the list was
    // taken. It has to be skipped, since Avahi needs a real index to tie the record to.
    if (index == 0) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    found.emplace(static_cast<AvahiIfIndex>(index), ntohl(address->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return found;
}

// Two threads meet here. Callers enter through the public methods and take the poll lock;
// on_browse, on_resolve and on_address_check run on the poll thread, which already holds it.
// Browsing flows from on_browse, which opens a resolver, through on_resolve into services_, and
// from there publish or forget pushes an event. Registration is separate and uses the two entry
// groups.
class AvahiMdns final : public Mdns {
 public:
  explicit AvahiMdns(HostRecords records) : records_(records) {}
  // The object must stay at one address: Avahi's callbacks get this as their data pointer, and
  // locked_ points back to it.
  AvahiMdns(const AvahiMdns&) = delete;
  AvahiMdns& operator=(const AvahiMdns&) = delete;

  ~AvahiMdns() override {
    events_->close();
    if (poll_ == nullptr) return;
    {
      // Goodbyes go out while the poll thread still runs.
      std::lock_guard<Locked> held(locked_);
      withdraw();
    }
    // Once the poll thread has ended no callback can run, so everything below is freed without the
    // lock.
    avahi_threaded_poll_stop(poll_);
    if (address_check_ != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(address_check_);
    // Resolvers, browser and groups belong to the server and are freed before it; the other way
    // round these calls would touch memory the server had already released. The poll goes last
    // because the server and the timer hang on it.
    for (auto& [key, resolver] : resolvers_) avahi_s_service_resolver_free(resolver);
    if (browser_ != nullptr) avahi_s_service_browser_free(browser_);
    if (hosts_ != nullptr) avahi_s_entry_group_free(hosts_);
    if (group_ != nullptr) avahi_s_entry_group_free(group_);
    if (server_ != nullptr) avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
  }

  // Each early return leaves a half-built object. The destructor copes, as it checks every pointer
  // before freeing it.
  veltra_support::Status start() {
    avahi_set_log_function(quiet_log);
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return fail("no poll");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    // With kResponderHost Avahi announces the machine's addresses under its own host name.
    // Otherwise the responder announces none, and publish_addresses supplies those of the service
    // host.
    config.publish_addresses = records_ == HostRecords::kResponderHost ? 1 : 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return fail(avahi_strerror(error));
    timeval first;
    address_check_ = avahi_threaded_poll_get(poll_)->timeout_new(
        avahi_threaded_poll_get(poll_), avahi_elapse_time(&first, kAddressCheckMs, 0), on_address_check, this);
    if (address_check_ == nullptr) return fail("no timer");
    // The thread starts last, so the server and the timer are set up without the lock; from here
    // on, every use of them needs it.
    if (avahi_threaded_poll_start(poll_) < 0) return fail("no poll thread");
    return {};
  }

  veltra_support::Status browse(const std::string& type) override {
    const auto [bare, domain] = split_type(type);
    std::lock_guard<Locked> held(locked_);
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, bare.c_str(), domain.c_str(),
                                           AvahiLookupFlags(0), on_browse, this);
    if (browser_ == nullptr) return fail("browse");
    return {};
  }

  std::shared_ptr<EventChannel> events() override { return events_; }

  veltra_support::Result<std::string, RegisterFailure> register_service(const ServiceRegistration& service) override {
    const auto [bare, domain] = split_type(service.type);
    std::lock_guard<Locked> held(locked_);
    if (group_ == nullptr) group_ = avahi_s_entry_group_new(server_, nullptr, nullptr);
    if (hosts_ == nullptr) hosts_ = avahi_s_entry_group_new(server_, nullptr, nullptr);
    if (group_ == nullptr || hosts_ == nullptr) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kFailed};
    // Both groups are reused, so one service is registered at a time and a new registration
    // replaces the former. This happens before the new values are checked: after a rejection the
    // old service is gone too.
    avahi_s_entry_group_reset(group_);
    avahi_s_entry_group_reset(hosts_);
    published_.clear();
    host_.clear();
    std::string host = service.host_name;
    while (!host.empty() && host.back() == '.') host.pop_back();
    const auto suffix = "." + domain;
    std::string label = host;
    // With domain "local", host "studio.local." loses its dot and then ".local", leaving label
    // "studio". "a.b.local" leaves "a.b", whose dot rules it out as the responder's name, so it
    // takes the branch with its own address records.
    if (label.size() > suffix.size() && label.ends_with(suffix)) label.resize(label.size() - suffix.size());
    const bool own_name = records_ == HostRecords::kResponderHost && label.find('.') == std::string::npos;
    if (own_name) {
      // The service points at this machine under the responder's own name; Avahi publishes its addresses.
      const int renamed = avahi_server_set_host_name(server_, label.c_str());
      // AVAHI_ERR_NO_CHANGE only says the responder already bears this name, as when the same host
      // is registered twice, so it must not count as a rejection.
      if (renamed < 0 && renamed != AVAHI_ERR_NO_CHANGE && renamed != AVAHI_ERR_BAD_STATE)
        return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
    } else {
      if (!avahi_is_valid_fqdn(host.c_str())) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
      // Set before the call, because publish_addresses does nothing while host_ is empty. It stays
      // set so that the timer keeps the records current.
      host_ = host;
      publish_addresses();
    }
    // Avahi adds each pair at the front of the list, so walking backwards keeps the order of
    // service.txt: for a, b it adds b, then puts a before it.
    AvahiStringList* txt = nullptr;
    for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    // A null host makes the service point at the server's own host name; otherwise it names the
    // host whose addresses are in hosts_.
    const int added = avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                      AvahiPublishFlags(0), service.instance.c_str(), bare.c_str(),
                                                      domain.c_str(), own_name ? nullptr : host.c_str(), service.port,
                                                      txt);
    // The server keeps its own copy, so the list is freed here, ahead of the check, on success and
    // failure alike.
    avahi_string_list_free(txt);
    if (added < 0) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
    // Entries added to a group are not announced until it is committed.
    if (avahi_s_entry_group_commit(group_) < 0) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kFailed};
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full, sizeof full, service.instance.c_str(), bare.c_str(), domain.c_str()) < 0)
      return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
    // Joined and escaped by the same call as the names in browse events, so a caller can recognise
    // its own service among them by comparing strings.
    return std::string(full);
  }

  // The name is not needed, since the groups hold at most one service.
  void unregister(const std::string&) override {
    std::lock_guard<Locked> held(locked_);
    withdraw();
  }

  // Withdraws the announcement and closes the channel now; the poll thread itself ends when the
  // backend is dropped.
  void shutdown() override {
    {
      std::lock_guard<Locked> held(locked_);
      withdraw();
    }
    events_->close();
  }

 private:
  // The poll thread's lock as a BasicLockable, for calls from outside its callbacks.
  struct Locked {
    // The lock is not recursive and callbacks run with it held, so code reached from a callback
    // must not take it. That is why withdraw and publish_addresses leave locking to their callers.
    AvahiMdns* self;
    void lock() { avahi_threaded_poll_lock(self->poll_); }
    void unlock() { avahi_threaded_poll_unlock(self->poll_); }
  };

  // What one interface last reported about a service; publish merges these into one event.
  struct Seen {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
    std::string host_name;
  };

  void withdraw() {
    // A reset empties a group but keeps it for the next registration. Clearing host_ also matters:
    // otherwise the next address check would announce the host again.
    if (group_ != nullptr) avahi_s_entry_group_reset(group_);
    if (hosts_ != nullptr) avahi_s_entry_group_reset(hosts_);
    published_.clear();
    host_.clear();
  }

  // Address records of the service host for every interface address, when they changed. Runs
  // with the poll lock held.
  void publish_addresses() {
    if (host_.empty() || hosts_ == nullptr) return;
    auto now = interface_addresses();
    // The emptiness test forces a rebuild when the addresses are unchanged but the group no longer
    // holds their records.
    if (now == published_ && !avahi_s_entry_group_is_empty(hosts_)) return;
    avahi_s_entry_group_reset(hosts_);
    published_.clear();
    for (const auto& [interface, value] : now) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = htonl(value);
      // No reverse entry: the address's own name belongs to the machine, not to this service.
      if (avahi_server_add_address(server_, hosts_, interface, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                   host_.c_str(), &address) < 0)
        continue;
      // Only accepted addresses are noted. If interfaces 2 and 3 are found and 3 is refused,
      // published_ holds just 2, differs from the next look, and the whole set is tried again five
      // seconds later.
      published_.emplace(interface, value);
    }
    if (!published_.empty()) avahi_s_entry_group_commit(hosts_);
  }

  static void on_address_check(AvahiTimeout* timeout, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    self->publish_addresses();
    timeval next;
    // An Avahi timeout fires once, so it has to be set again here or the checks would end after
    // the first.
    avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, avahi_elapse_time(&next, kAddressCheckMs, 0));
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    char full[AVAHI_DOMAIN_NAME_MAX];
    // Some browser events, such as the end of the cached results, name no service and stop here.
    if (name == nullptr || type == nullptr || domain == nullptr ||
        avahi_service_name_join(full, sizeof full, name, type, domain) < 0)
      return;
    const auto key = std::make_pair(std::string(full), static_cast<int>(interface));
    if (event == AVAHI_BROWSER_NEW) {
      // A resolver lives on after its first answer and reports later changes, so one for each key
      // is enough until the service is removed.
      if (self->resolvers_.contains(key) || self->resolvers_.size() >= kMaxResolvers) return;
      auto* resolver = avahi_s_service_resolver_new(self->server_, interface, protocol, name, type, domain,
                                                    AVAHI_PROTO_INET, AvahiLookupFlags(0), on_resolve, self);
      if (resolver != nullptr) self->resolvers_.emplace(key, resolver);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      if (auto found = self->resolvers_.find(key); found != self->resolvers_.end()) {
        avahi_s_service_resolver_free(found->second);
        self->resolvers_.erase(found);
      }
      self->forget(full, interface);
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char* host_name,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (name == nullptr || type == nullptr || domain == nullptr ||
        avahi_service_name_join(full, sizeof full, name, type, domain) < 0)
      return;
    // The resolver stays open after a failure, so a later answer brings the service back through
    // the path below.
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) {
      self->forget(full, interface);
      return;
    }
    Seen seen;
    seen.address = ntohl(address->data.ipv4.address);
    seen.port = port;
    // Avahi names hosts without the root's final dot.
    if (host_name != nullptr) seen.host_name = std::string(host_name) + ".";
    for (auto* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
      char* key = nullptr;
      char* value = nullptr;
      if (avahi_string_list_get_pair(item, &key, &value, nullptr) < 0) continue;
      // emplace keeps the first value when a key is repeated. A key without a value is stored with
      // an empty string.
      seen.txt.emplace(key, value == nullptr ? "" : value);
      avahi_free(key);
      avahi_free(value);
    }
    // Replaces what this interface said before and leaves the other interfaces' entries alone.
    self->services_[full][interface] = std::move(seen);
    self->publish(full);
  }

  void forget(const std::string& full, AvahiIfIndex interface) {
    auto found = services_.find(full);
    // A service that never resolved, or whose failure was already reported, has no entry, so no
    // second removal is sent.
    if (found == services_.end()) return;
    found->second.erase(interface);
    // Seen on interfaces 2 and 3, a service that leaves 2 is pushed again with the address from 3;
    // RemovedService follows only when 3 goes as well.
    if (found->second.empty()) {
      services_.erase(found);
      events_->push(RemovedService{full});
    } else {
      publish(full);
    }
  }

  // The service as seen on all interfaces together: every address, the newest port, TXT and host.
  void publish(const std::string& full) {
    // at() throws for an unknown name, so callers make sure of an entry: on_resolve has just
    // stored one, and forget comes here only while some remain.
    const auto& per_interface = services_.at(full);
    ResolvedService service{full, {}, {}, 0, {}};
    // The map runs by rising interface index, so addresses come in that order, while port, TXT and
    // host are those of the highest index.
    for (const auto& [interface, seen] : per_interface) {
      service.addresses.push_back(seen.address);
      service.port = seen.port;
      service.txt = seen.txt;
      service.host_name = seen.host_name;
    }
    events_->push(std::move(service));
  }

  const HostRecords records_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  AvahiSEntryGroup* hosts_ = nullptr;  // address records of a service host that is not the responder's name
  AvahiTimeout* address_check_ = nullptr;
  std::string host_;  // that host, without the final dot; empty: none
  std::set<std::pair<AvahiIfIndex, std::uint32_t>> published_;  // poll lock
  std::map<std::pair<std::string, int>, AvahiSServiceResolver*> resolvers_;  // poll thread only
  std::map<std::string, std::map<AvahiIfIndex, Seen>> services_;  // poll thread only
  Locked locked_{this};
  // Shared, so a reader holding the channel can outlive the backend.
  std::shared_ptr<EventChannel> events_ = std::make_shared<EventChannel>();
};

veltra_support::Result<std::unique_ptr<Mdns>> start(HostRecords records) {
  auto mdns = std::make_unique<AvahiMdns>(records);
  auto started = mdns->start();
  // Leaving here drops mdns, whose destructor frees whatever start had already created.
  if (!started.ok()) return fail(std::move(started).error());
  return std::unique_ptr<Mdns>(std::move(mdns));
}

}  // namespace

// A host with a single label, such as "studio.local.", becomes the responder's own name.
veltra_support::Result<std::unique_ptr<Mdns>> avahi_mdns() { return start(HostRecords::kResponderHost); }

// The responder's name is left untouched: even "studio.local." is announced through address
// records of its own.
veltra_support::Result<std::unique_ptr<Mdns>> avahi_mdns_without_host_name() {
  return start(HostRecords::kServiceHostOnly);
}

}  // namespace veltra_network::mdns
