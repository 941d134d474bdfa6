// Reading and writing "browser-bridge.json", and the questions the bridge asks of its grants.
#include <veltra_browser_bridge/server/config.hpp>

#include <algorithm>

#include <veltra_support/text.hpp>

namespace veltra_browser_bridge::server {

using veltra_support::fail;
using veltra_support::Result;

// Both id and issuer must match, so another issuer's revocation of an equal id does not count;
// `any_revocation` below looks at the id alone.
bool Config::is_revoked(std::string_view grant, std::string_view issuer) const {
  return std::any_of(revoked.begin(), revoked.end(),
                     [&](const Revocation& r) { return r.id == grant && r.issuer == issuer; });
}

bool Config::any_revocation(std::string_view grant) const {
  return std::any_of(revoked.begin(), revoked.end(), [&](const Revocation& r) { return r.id == grant; });
}

std::vector<std::string> Config::live_grants(std::uint64_t now_s) const {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : issued) {
    // A grant ends at its expiry second: one with `expires` 1'000 is live at 999 and no longer at
    // 1'000.
    if (entry.expires > now_s && !is_revoked(id, identity.id)) ids.push_back(id);
  }
  return ids;
}

void Config::record_grant(const std::string& grant, Issued entry, std::uint64_t now_s) {
  // Expired grants are cleared out here, with the same limit as in `live_grants`, before the new
  // one goes in. A grant id already present gets the new entry.
  std::erase_if(issued, [&](const auto& item) { return item.second.expires <= now_s; });
  issued.insert_or_assign(grant, std::move(entry));
}

// An unknown grant, also one already cleared out, gets the default name.
std::string Config::device_name(std::string_view grant) const {
  const auto found = issued.find(std::string(grant));
  return found == issued.end() ? std::string(kDefaultDeviceName) : found->second.name;
}

// Damaged text gives an error, never an empty config that a caller could save over the stored one.
Result<Config> read_config(std::string_view text) {
  auto config = veltra_support::record::read_text<Config>(text);
  if (!config.ok()) return fail("Bruggegevens beschadigd; bestaand vertrouwen is bewaard");
  return std::move(config).value();
}

Result<std::string> write_config(const Config& config) {
  auto text = veltra_support::record::write_text(config);
  if (!text.ok()) return fail("Bruggegevens ongeldig");
  return std::move(text).value();
}

std::string pairing_device_name(const nlohmann::json* name) {
  if (name == nullptr || !name->is_string()) return std::string(kDefaultDeviceName);
  const auto& text = name->get_ref<const std::string&>();
  // UTF-8 is checked before the cut, which counts characters and not bytes.
  if (!veltra_support::valid_utf8(text) || veltra_support::has_control(text)) return std::string(kDefaultDeviceName);
  return veltra_support::truncate_chars(text, 40);
}

}  // namespace veltra_browser_bridge::server
