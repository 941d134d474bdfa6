// The automatic search on the band network: a scan thread that asks every private IPv4 network
// for X32/M32 mixers ("/info" broadcast), an mDNS browse for leading apps and this app's own
// announcement while it leads. The Controller owns at most one Service and calls it under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korvala_core/osc/udp_socket.hpp>
#include <nlohmann/json.hpp>
#include <veltra_network/mdns_factory.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::discovery {

inline constexpr const char* kServiceType = "_veltra-mix._tcp.local.";

// The search's mDNS responder comes from the network library.
using veltra_network::mdns::Mdns;
using veltra_network::mdns::MdnsFactory;

struct Mixer {
  osc::Ipv4 host;
  std::uint16_t port = 0;
  std::string name;
  std::string model;
  std::string model_name;
  std::string label;
  std::string firmware;

  nlohmann::json to_json() const;
};

struct Manager {
  std::string id;
  std::string name;
  std::vector<osc::Ipv4> hosts;
  std::uint16_t port = 0;

  nlohmann::json to_json() const;
};

// What the scan thread shares with the Service.
struct Scan {
  std::vector<Mixer> mixers;
  std::string error;
  bool searching = false;
  bool completed = false;
};

struct Announcement {
  std::string id;
  std::uint16_t port = 0;
  std::string full_name;
};

class Service {
 public:
  static veltra_support::Result<Service> start();
  static veltra_support::Result<Service> start(const MdnsFactory& mdns);

  Service(Service&& other) noexcept;
  Service& operator=(Service&&) = delete;
  Service(const Service&) = delete;
  ~Service();

  // Handles up to 128 pending mDNS events and updates the leading apps.
  void poll();
  nlohmann::json status() const;
  std::vector<Manager> managers() const;
  // Makes this app's announcement match `wanted` (id, port), or withdraws it.
  veltra_support::Status advertise(const std::optional<std::pair<std::string, std::uint16_t>>& wanted);
  // Asks the scan thread for one more scan as soon as it is free.
  void rescan() { rescan_->store(true); }

 private:
  struct Shared;
  Service(std::unique_ptr<Mdns> mdns, std::string mdns_error, std::shared_ptr<Shared> shared);
  void stop();

  std::optional<Announcement> announcement_;
  std::unique_ptr<Mdns> mdns_;
  std::string mdns_error_;  // why there is no responder; shown while the scan has no error of its own
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> rescan_;
  std::map<std::string, Manager> managers_;
  std::thread thread_;
};

// The IPv4 socket addresses one scan asks, at most 16 (test mode: KORVALA_HEADLESS=1 with
// KORVALA_DISCOVERY_TEST_TARGET).
std::vector<osc::Endpoint> targets();

// Sends "/info" to every target and collects the mixers that answer within `window`.
veltra_support::Result<std::vector<Mixer>> probe(const std::vector<osc::Endpoint>& targets,
                                                 std::chrono::milliseconds window, const std::atomic<bool>& stop);

}  // namespace korvala_core::discovery
