// This app's record for the diagnostic report the maker's apps exchange. Reads only; the
// network part probes the sibling proxy (at most about a second).
#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_network/diagnostics.hpp>
#include <veltra_network/updates.hpp>

namespace korvala_core {

using json = nlohmann::json;

json Controller::diagnostic_snapshot(const std::string& version) const {
  // Gives JSON null when there is no mixer, when the identity is not an object, or when the key is
  // absent, so the report keeps the same keys in each case.
  const auto identity_member = [&](const char* key) -> json {
    if (!x32) return nullptr;
    const json& identity = x32->identity();
    if (!identity.is_object()) return nullptr;
    const auto found = identity.find(key);
    return found == identity.end() ? json(nullptr) : *found;
  };
  const json last_error = live_error ? json(*live_error) : json(nullptr);

  std::string status = "beschikbaar";
  // The soundcheck fence is tested before the pause, so when both hold the report shows the fence.
  if (soundcheck_fenced()) {
    status = "soundcheck_vergrendeld";
  } else if (paused) {
    status = "gepauzeerd";
  }

  json record = json::object();
  record["app"] = "korvala";
  record["version"] = version;
  const auto latest = veltra_network::updates::cached_latest("korvala", "mac", version);
  // Null when no latest version is cached, which keeps "not known" apart from a version text.
  record["latest_version"] = latest ? json(*latest) : json(nullptr);
  record["platform"] = "mac";
  record["available"] = true;
  record["network"] = veltra_network::diagnostics::network();
  record["mixer"] = json{{"connected", x32 != nullptr},
                         {"model", identity_member("model_name")},
                         {"firmware", identity_member("firmware")},
                         {"last_error", last_error}};
  record["recorder"] = recorder.diagnostic_status();
  record["ruvo"] = json{{"role", explicit_beheer() ? "beheer" : "member"}, {"status", status}};
  // Holds at most one entry, the same text as last_error under "mixer"; without an error it is an
  // empty array, not null.
  record["logs"] = live_error ? json::array({*live_error}) : json::array();
  return record;
}

}  // namespace korvala_core
