// The band identity shared by the maker's apps on one computer ("suite-profile.json"): which
// band namespace and which of the five fixed members this computer belongs to. Reading only:
// this app's own copy is read from its data folder. Pure file reads; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <veltra_support/result.hpp>

namespace veltra_network::suite {

inline constexpr const char* kProfileFile = "suite-profile.json";
inline constexpr const char* kPreviousFile = "suite-profile.previous";
inline constexpr std::size_t kMaxProfileBytes = 4096;

struct Profile {
  std::uint8_t version = 0;
  std::uint64_t revision = 0;
  std::string namespace_name;  // "namespace" in the file
  std::string member;
  std::string installation_id;
  std::string device_id;

  // "De bandtoegang hoort niet bij een geldige vaste gebruiker" for any rule it breaks.
  veltra_support::Status validate() const;
  bool operator==(const Profile&) const = default;
};

// The copy in `folder` ("suite-profile.previous" when the current file is missing), nothing
// when neither exists, or the Dutch reason it cannot be used.
veltra_support::Result<std::optional<Profile>> load(const std::filesystem::path& folder);

}  // namespace veltra_network::suite
