// A member's personal profiles: their part of the band profiles, cut out as one package for the
// band link and put back in after the package's checks.
#include <korvala_core/peer_controller/link.hpp>

#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::peer_controller {

using nlohmann::json;
using veltra_support::fail;

namespace {

// Both limits are inclusive: 300 profiles or a name of 80 characters still pass, 301 or 81 are
// refused.
constexpr std::size_t kMaxProfiles = 300;
constexpr std::size_t kMaxNameChars = 80;

using Package = std::map<std::string, std::map<std::string, Mix>>;

}  // namespace

// Profiles in which the member has no slots are left out, so a member without any yields an empty
// object, not null. receive compares a sent package with this result to see whether anything
// changed.
json personal_profiles(const takeover::Profiles& profiles, const std::string& member) {
  json package = json::object();
  for (const auto& [name, members] : profiles) {
    const auto own = members.find(member);
    if (own != members.end()) package[name] = veltra_support::record::write_value(own->second);
  }
  return package;
}

// All checks run before the first change, so a failure leaves the profiles as they were.
veltra_support::Status install_personal(takeover::Profiles& profiles, const Mixes& mixes, const std::string& member,
                                        const json& value) {
  auto read = veltra_support::record::read_value<Package>(value);
  if (!read) return fail("Bandprofielen ongeldig");
  const Package& package = *read;
  if (package.size() > kMaxProfiles) return fail("Te veel of ongeldige bandprofielen");
  for (const auto& [name, slots] : package) {
    const auto count = veltra_support::char_count(name);
    if (!count || *count > kMaxNameChars || veltra_support::trim(name).empty()) {
      return fail("Te veel of ongeldige bandprofielen");
    }
  }
  for (const auto& [name, slots] : package) {
    if (slots.empty() || slots.size() > 2) return fail("Profielslots ongeldig");
    for (const auto& [slot, mix] : slots) {
      if (slot != "A" && slot != "B") return fail("Profielslot ongeldig");
      VELTRA_TRY(valid_mix(member, mix, mixes));
    }
  }
  // The package replaces the member's whole part. With X held by this member alone and Y shared
  // with another, a package holding only Z drops X, keeps Y for the other member and adds Z; an
  // empty package just removes the member everywhere.
  for (auto it = profiles.begin(); it != profiles.end();) {
    it->second.erase(member);
    it = it->second.empty() ? profiles.erase(it) : std::next(it);
  }
  for (const auto& [name, slots] : package) profiles[name][member] = slots;
  return {};
}

}  // namespace korvala_core::peer_controller
