// The bridge's state for the desktop page's panel; reads the shared state, changes nothing.
#include <veltra_browser_bridge/server/service.hpp>

namespace veltra_browser_bridge::server {

using nlohmann::json;

veltra_support::Result<json> Service::status() const {
  Inner& inner = *inner_;
  VELTRA_ASSIGN(auto held, lock(inner.config));
  const Config& config = *held;
  const auto& bundle = config.identity.bundle;
  const bool sleeping = inner.suspended.load();
  const std::uint32_t port = inner.online_port.load();
  const std::string host = identity::host_name(config.identity.id, config.identity.service);

  json out = json::object();
  out["enabled"] = config.enabled;
  out["sleeping"] = sleeping;
  out["ready"] = bundle.has_value() && !sleeping && port != 0;
  out["id"] = config.identity.id;
  out["service"] = config.identity.service;
  out["host"] = host;
  out["port"] = port;
  out["clients"] = inner.clients.load();
  out["expires_at"] = bundle ? json(bundle->expires_at) : json(nullptr);
  out["profile_url"] = bundle ? json(bundle->profile_url) : json(nullptr);
  out["root_hash"] = bundle ? json(bundle->root_hash) : json(nullptr);
  {
    VELTRA_ASSIGN(auto error, lock(inner.online_error));
    out["error"] = *error;
  }
  json devices = json::array();
  for (const auto& [id, entry] : config.issued) {
    devices.push_back({{"expires", entry.expires},
                       {"id", id},
                       {"member", entry.member ? json(*entry.member) : json(nullptr)},
                       {"name", entry.name},
                       {"revoked", config.any_revocation(id)}});
  }
  out["devices"] = std::move(devices);
  out["role"] = bundle ? json(bundle->role) : json(nullptr);
  out["local_ipv4"] = local::addresses();

  const std::uint32_t local_port = inner.local_port.load();
  if (local_port != 0 && config.enabled && !sleeping) {
    out["local_port"] = local_port;
    out["local_url"] = "http://" + (inner.bind ? std::string("127.0.0.1") : host) + ":" + std::to_string(local_port) + "/";
  }
  {
    VELTRA_ASSIGN(auto store, lock(inner.local_store));
    if (const auto* failed = std::get_if<std::string>(&store.get())) {
      out["local_error"] = *failed;
    } else if (auto error = inner.local_error.lock(); error && !error->get().empty()) {
      out["local_error"] = error->get();
    }
  }
  return out;
}

}  // namespace veltra_browser_bridge::server
