// An in-process stand-in for mDNS on one shared link: every responder made from one
// FakeMdnsNetwork hears what the responders on it (itself included) register, as the Avahi
// backend does on a real link. Names come out as that backend reports them: full names
// "<instance>.<type>" without the final dot, host names with exactly one final dot, TXT as a
// map. The contract test in network/tests holds the two together. Test code only; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <veltra_network/mdns.hpp>

namespace veltra_network::testing {

class FakeMdnsNetwork : public std::enable_shared_from_this<FakeMdnsNetwork> {
 public:
  static std::shared_ptr<FakeMdnsNetwork> make() { return std::shared_ptr<FakeMdnsNetwork>(new FakeMdnsNetwork); }

  // A factory of responders whose services resolve to `addresses` (IPv4, host byte order).
  mdns::MdnsFactory responder(std::vector<std::uint32_t> addresses);

  // Failure knobs for the responders made after they are set.
  bool fail_start = false;
  bool fail_browse = false;
  std::optional<mdns::RegisterFailure> register_failure;

  // Responders that are neither shut down nor dropped.
  std::size_t running() const;

 private:
  FakeMdnsNetwork() = default;
  class Responder;
  struct Node {
    std::vector<std::uint32_t> addresses;
    std::shared_ptr<mdns::EventChannel> events = std::make_shared<mdns::EventChannel>();
    std::optional<std::string> browsing;            // type without the final dot
    std::optional<std::string> type;                // of the registered service
    std::optional<mdns::ResolvedService> service;   // as others resolve it
    bool running = true;
  };

  static std::string bare(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
  }
  // Tells every browser of `type` on the link; the caller holds `mutex_`.
  void tell(const std::string& type, const mdns::MdnsEvent& event) {
    for (const auto& node : nodes_)
      if (node->running && node->browsing == type) node->events->push(event);
  }
  void withdraw(Node& node) {
    if (!node.service) return;
    const mdns::MdnsEvent removed = mdns::RemovedService{node.service->full_name};
    const std::string type = *node.type;
    node.service.reset();
    node.type.reset();
    tell(type, removed);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

class FakeMdnsNetwork::Responder final : public mdns::Mdns {
 public:
  Responder(std::shared_ptr<FakeMdnsNetwork> network, std::shared_ptr<Node> node)
      : network_(std::move(network)), node_(std::move(node)) {}
  ~Responder() override { shutdown(); }

  veltra_support::Status browse(const std::string& type) override {
    std::lock_guard held(network_->mutex_);
    if (network_->fail_browse) return veltra_support::fail("browse");
    node_->browsing = bare(type);
    for (const auto& other : network_->nodes_)
      if (other->running && other->service && other->type == node_->browsing) node_->events->push(*other->service);
    return {};
  }

  std::shared_ptr<mdns::EventChannel> events() override { return node_->events; }

  veltra_support::Result<std::string, mdns::RegisterFailure> register_service(
      const mdns::ServiceRegistration& wanted) override {
    std::lock_guard held(network_->mutex_);
    if (network_->register_failure) return veltra_support::Failure<mdns::RegisterFailure>{*network_->register_failure};
    if (wanted.instance.empty() || wanted.instance.size() > 63 || bare(wanted.host_name).empty())
      return veltra_support::Failure<mdns::RegisterFailure>{mdns::RegisterFailure::kRejected};
    network_->withdraw(*node_);
    mdns::ResolvedService service{wanted.instance + "." + bare(wanted.type), {}, node_->addresses, wanted.port,
                                  bare(wanted.host_name) + "."};
    for (const auto& [key, value] : wanted.txt) service.txt.emplace(key, value);
    node_->type = bare(wanted.type);
    node_->service = service;
    network_->tell(*node_->type, service);
    return service.full_name;
  }

  void unregister(const std::string&) override {
    std::lock_guard held(network_->mutex_);
    network_->withdraw(*node_);
  }

  void shutdown() override {
    std::lock_guard held(network_->mutex_);
    if (!node_->running) return;
    network_->withdraw(*node_);
    node_->running = false;
    node_->events->close();
  }

 private:
  std::shared_ptr<FakeMdnsNetwork> network_;
  std::shared_ptr<Node> node_;
};

inline mdns::MdnsFactory FakeMdnsNetwork::responder(std::vector<std::uint32_t> addresses) {
  return [network = shared_from_this(), addresses]() -> veltra_support::Result<std::unique_ptr<mdns::Mdns>> {
    std::lock_guard held(network->mutex_);
    if (network->fail_start) return veltra_support::fail("no responder");
    auto node = std::make_shared<Node>();
    node->addresses = addresses;
    network->nodes_.push_back(node);
    return std::unique_ptr<mdns::Mdns>(std::make_unique<Responder>(network, node));
  };
}

inline std::size_t FakeMdnsNetwork::running() const {
  std::lock_guard held(mutex_);
  return static_cast<std::size_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [](const auto& node) { return node->running; }));
}

}  // namespace veltra_network::testing
