// The mDNS backend on Avahi's embeddable core: the responder runs inside the app on Avahi's own
// poll thread, so no system daemon is needed. Browse results are gathered per interface and
// handed to the search as whole services through a bounded queue.
#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <deque>
#include <mutex>

#include <veltra_network/mdns.hpp>

namespace veltra_network::mdns {
namespace {

using veltra_support::fail;

constexpr std::size_t kMaxQueuedEvents = 4096;
constexpr std::size_t kMaxResolvers = 256;

// "_veltra-mix._tcp.local." → type "_veltra-mix._tcp", domain "local".
std::pair<std::string, std::string> split_type(const std::string& type) {
  std::string bare = type;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  const auto dot = bare.rfind('.');
  if (dot == std::string::npos) return {bare, "local"};
  return {bare.substr(0, dot), bare.substr(dot + 1)};
}

void quiet_log(AvahiLogLevel, const char*) {}

class AvahiMdns final : public Mdns {
 public:
  AvahiMdns() = default;
  AvahiMdns(const AvahiMdns&) = delete;
  AvahiMdns& operator=(const AvahiMdns&) = delete;

  ~AvahiMdns() override {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_stop(poll_);
    for (auto& [key, resolver] : resolvers_) avahi_s_service_resolver_free(resolver);
    if (browser_ != nullptr) avahi_s_service_browser_free(browser_);
    if (group_ != nullptr) avahi_s_entry_group_free(group_);
    if (server_ != nullptr) avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
  }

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
    config.publish_addresses = 1;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return fail(avahi_strerror(error));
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

  std::vector<MdnsEvent> take_events(std::size_t max) override {
    std::lock_guard<std::mutex> held(events_mutex_);
    std::vector<MdnsEvent> taken;
    while (!events_.empty() && taken.size() < max) {
      taken.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    return taken;
  }

  veltra_support::Result<std::string, RegisterFailure> register_service(const ServiceRegistration& service) override {
    const auto [bare, domain] = split_type(service.type);
    std::lock_guard<Locked> held(locked_);
    if (group_ == nullptr) group_ = avahi_s_entry_group_new(server_, nullptr, nullptr);
    if (group_ == nullptr) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kFailed};
    avahi_s_entry_group_reset(group_);
    std::string host = service.host_name;
    if (!host.empty() && host.back() == '.') host.pop_back();
    const auto suffix = "." + domain;
    if (host.size() > suffix.size() && host.ends_with(suffix)) host.resize(host.size() - suffix.size());
    // The service points at this machine under its own host name; Avahi publishes the addresses.
    const int renamed = avahi_server_set_host_name(server_, host.c_str());
    if (renamed < 0 && renamed != AVAHI_ERR_NO_CHANGE && renamed != AVAHI_ERR_BAD_STATE)
      return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
    AvahiStringList* txt = nullptr;
    for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    const int added = avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                      AvahiPublishFlags(0), service.instance.c_str(), bare.c_str(),
                                                      domain.c_str(), nullptr, service.port, txt);
    avahi_string_list_free(txt);
    if (added < 0) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
    if (avahi_s_entry_group_commit(group_) < 0) return veltra_support::Failure<RegisterFailure>{RegisterFailure::kFailed};
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full, sizeof full, service.instance.c_str(), bare.c_str(), domain.c_str()) < 0)
      return veltra_support::Failure<RegisterFailure>{RegisterFailure::kRejected};
    return std::string(full);
  }

  void unregister(const std::string&) override {
    std::lock_guard<Locked> held(locked_);
    if (group_ != nullptr) avahi_s_entry_group_reset(group_);
  }

  // Withdraws the announcement now; the poll thread itself ends when the backend is dropped.
  void shutdown() override {
    std::lock_guard<Locked> held(locked_);
    if (group_ != nullptr) avahi_s_entry_group_reset(group_);
  }

 private:
  // The poll thread's lock as a BasicLockable, for calls from outside its callbacks.
  struct Locked {
    AvahiMdns* self;
    void lock() { avahi_threaded_poll_lock(self->poll_); }
    void unlock() { avahi_threaded_poll_unlock(self->poll_); }
  };

  struct Seen {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
  };

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (name == nullptr || type == nullptr || domain == nullptr ||
        avahi_service_name_join(full, sizeof full, name, type, domain) < 0)
      return;
    const auto key = std::make_pair(std::string(full), static_cast<int>(interface));
    if (event == AVAHI_BROWSER_NEW) {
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
                         const char* name, const char* type, const char* domain, const char*, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (name == nullptr || type == nullptr || domain == nullptr ||
        avahi_service_name_join(full, sizeof full, name, type, domain) < 0)
      return;
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) {
      self->forget(full, interface);
      return;
    }
    Seen seen;
    seen.address = ntohl(address->data.ipv4.address);
    seen.port = port;
    for (auto* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
      char* key = nullptr;
      char* value = nullptr;
      if (avahi_string_list_get_pair(item, &key, &value, nullptr) < 0) continue;
      seen.txt.emplace(key, value == nullptr ? "" : value);
      avahi_free(key);
      avahi_free(value);
    }
    self->services_[full][interface] = std::move(seen);
    self->publish(full);
  }

  void forget(const std::string& full, AvahiIfIndex interface) {
    auto found = services_.find(full);
    if (found == services_.end()) return;
    found->second.erase(interface);
    if (found->second.empty()) {
      services_.erase(found);
      push(RemovedService{full});
    } else {
      publish(full);
    }
  }

  // The service as seen on all interfaces together: every address, the newest port and TXT.
  void publish(const std::string& full) {
    const auto& per_interface = services_.at(full);
    ResolvedService service{full, {}, {}, 0};
    for (const auto& [interface, seen] : per_interface) {
      service.addresses.push_back(seen.address);
      service.port = seen.port;
      service.txt = seen.txt;
    }
    push(std::move(service));
  }

  void push(MdnsEvent event) {
    std::lock_guard<std::mutex> held(events_mutex_);
    if (events_.size() < kMaxQueuedEvents) events_.push_back(std::move(event));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  std::map<std::pair<std::string, int>, AvahiSServiceResolver*> resolvers_;  // poll thread only
  std::map<std::string, std::map<AvahiIfIndex, Seen>> services_;  // poll thread only
  Locked locked_{this};
  std::mutex events_mutex_;
  std::deque<MdnsEvent> events_;
};

}  // namespace

veltra_support::Result<std::unique_ptr<Mdns>> avahi_mdns() {
  auto mdns = std::make_unique<AvahiMdns>();
  auto started = mdns->start();
  if (!started.ok()) return fail(std::move(started).error());
  return std::unique_ptr<Mdns>(std::move(mdns));
}

}  // namespace veltra_network::mdns
