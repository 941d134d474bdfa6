// The steps of the app API routes "member-profile/cloud" and "member-profile/lan" around their
// slow request: who asks (under the activity gate and the Controller lock), the request itself
// (the online service or Tavendro's tools link, with neither held), and the check afterwards
// that the same user still asks. Each step blocks; run them on blocking tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/core_link.hpp>
#include <veltra_browser_bridge/activity.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib::member_profile_route {

struct Asker {
  std::string actor;  // the Controller's identity text: owner, colon, role
  std::string owner;  // a band member
  std::optional<veltra_network::suite::Profile> band;  // the shared band identity ("member-profile/lan")
};

// Under the gate for `epoch` and the Controller lock: the caller's identity, whose owner must be
// a band member. Both are released before it answers.
veltra_support::Result<Asker> asker(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                                    const std::optional<std::string>& token, std::uint64_t epoch);

// The online request for the owner with Tavendro's online link; no lock held.
veltra_support::Result<nlohmann::json> ask(const std::filesystem::path& folder, const std::string& owner,
                                           const nlohmann::json& body);

// The answer, once the gate for `epoch` and the caller's identity are what they were.
veltra_support::Result<nlohmann::json> confirm(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                                               const std::optional<std::string>& token, std::uint64_t epoch,
                                               const Asker& asked, nlohmann::json answer);

// Under the gate for `epoch` and the Controller lock: the caller's owner and the band identity
// of `folder`, which must name that owner.
veltra_support::Result<Asker> lan_asker(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                                        const std::optional<std::string>& token, std::uint64_t epoch,
                                        const std::filesystem::path& folder);

// The band profile exchange with Tavendro for the asker's namespace and owner; no lock held.
veltra_support::Result<nlohmann::json> lan_exchange(const Asker& asked, const nlohmann::json& body);

// The exchange's answer, once the gate for `epoch`, the caller's identity and the band identity
// of `folder` are what they were.
veltra_support::Result<nlohmann::json> lan_confirm(veltra_browser_bridge::activity::Activity& tracker, CoreLink& core,
                                                   const std::optional<std::string>& token, std::uint64_t epoch,
                                                   const std::filesystem::path& folder, const Asker& asked,
                                                   nlohmann::json answer);

}  // namespace korvala_app_lib::member_profile_route
