// An in-process mDNS backend for the search: tests push browse events and read what was
// registered. It names services as the real responder does ("<instance>.<type>" without the
// final dot); the namespace test holds the real responder to that.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <veltra_network/mdns.hpp>

namespace korvala_core::testing {

struct FakeMdnsLog {
  std::mutex mutex;
  std::shared_ptr<veltra_network::mdns::EventChannel> pending = std::make_shared<veltra_network::mdns::EventChannel>();
  std::vector<veltra_network::mdns::ServiceRegistration> registered;
  std::vector<std::string> unregistered;
  std::optional<veltra_network::mdns::RegisterFailure> register_failure;
  bool fail_browse = false;
  bool shut_down = false;

  void push(veltra_network::mdns::MdnsEvent event) { pending->push(std::move(event)); }
};

class FakeMdns final : public veltra_network::mdns::Mdns {
 public:
  explicit FakeMdns(std::shared_ptr<FakeMdnsLog> log) : log_(std::move(log)) {}

  veltra_support::Status browse(const std::string&) override {
    if (log_->fail_browse) return veltra_support::fail("browse");
    return {};
  }
  // The events stay with the log, so a search started again sees what was pushed before.
  std::shared_ptr<veltra_network::mdns::EventChannel> events() override { return log_->pending; }
  veltra_support::Result<std::string, veltra_network::mdns::RegisterFailure> register_service(
      const veltra_network::mdns::ServiceRegistration& service) override {
    std::lock_guard held(log_->mutex);
    if (log_->register_failure) return veltra_support::Failure<veltra_network::mdns::RegisterFailure>{*log_->register_failure};
    log_->registered.push_back(service);
    std::string type = service.type;
    if (!type.empty() && type.back() == '.') type.pop_back();
    return service.instance + "." + type;
  }
  void unregister(const std::string& full_name) override {
    std::lock_guard held(log_->mutex);
    log_->unregistered.push_back(full_name);
  }
  void shutdown() override { log_->shut_down = true; }

 private:
  std::shared_ptr<FakeMdnsLog> log_;
};

inline veltra_network::mdns::MdnsFactory fake_mdns(std::shared_ptr<FakeMdnsLog> log) {
  return [log]() -> veltra_support::Result<std::unique_ptr<veltra_network::mdns::Mdns>> {
    return std::unique_ptr<veltra_network::mdns::Mdns>(std::make_unique<FakeMdns>(log));
  };
}

}  // namespace korvala_core::testing
