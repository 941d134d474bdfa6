// The band identity shared by the maker's apps on one computer ("suite-profile.json"): which
// band namespace and which of the five fixed members this computer belongs to, under which
// installation and device ids. This app reads, creates and replaces its own copy in its data
// folder (creation never overwrites, a name change keeps the previous copy) and only reads the
// Tavendro app's copy. Plain file operations that keep no state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltra_support/result.hpp>

namespace veltra_network::suite {

inline constexpr const char* kProfileFile = "suite-profile.json";
inline constexpr const char* kPreviousFile = "suite-profile.previous";
inline constexpr const char* kLockFile = ".suite-edit.lock";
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

// The JSON form: at most 4,096 bytes, one object of the six keys in any order ("revision" may
// be missing), nothing repeated or unknown. Not validated. Errors are the reader's own wording.
veltra_support::Result<Profile> parse(std::string_view text);
// The compact JSON form, keys in declaration order, "revision" left out when it is 0; fails
// only for a text that is not UTF-8.
veltra_support::Result<std::string> to_text(const Profile& profile);

// The copy in `folder` ("suite-profile.previous" when the current file is missing), nothing
// when neither exists, or the Dutch reason it cannot be used.
veltra_support::Result<std::optional<Profile>> load(const std::filesystem::path& folder);

// Creates the copy when the folder has none; an identical copy is success and stays untouched.
veltra_support::Status save(const std::filesystem::path& folder, const Profile& profile);

// Under the folder's edit lock (never waited for), replaces the copy that equals `current` by
// `next` (same namespace, installation and device, higher revision) and keeps `current` as
// "suite-profile.previous".
veltra_support::Status replace_member(const std::filesystem::path& folder, const Profile& current, const Profile& next);

// Brings the copy to `profile`: `save` without a copy, nothing when equal, else `replace_member`.
veltra_support::Status adopt_revision(const std::filesystem::path& folder, const Profile& profile);

// The Tavendro app's copy, validated; nothing when it has none.
veltra_support::Result<std::optional<Profile>> tavendro_profile();

// Test hook, settable once (false when already set): answers in place of Tavendro's files.
// The running app never sets it.
using Source = std::function<veltra_support::Result<std::optional<Profile>>()>;
bool set_source(Source source);

}  // namespace veltra_network::suite
