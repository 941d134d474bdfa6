// The start-mix store: one library file per supported mixer model ("x32.json", "rack.json",
// "producer.json") in the start-mix folder, and a member's personal package for the band's
// other devices. Holds only the folder; runs on the caller's thread under the Controller lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <korvala_core/mix.hpp>
#include <korvala_core/startmix/records.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::startmix {

// A library file or a personal package larger than this is never parsed.
inline constexpr std::size_t kMaxLibraryBytes = 131072;

struct Stored {
  std::string generation;
  Plan plan;
};

class Store {
 public:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The library file of the model; "Geen ondersteund startmixmodel" for other models.
  veltra_support::Result<std::filesystem::path> path(std::string_view model) const;
  // Generates both slots of all five members and writes the model's library; its generation.
  veltra_support::Result<std::string> save(std::string_view model, const Config& config, const Mixes& mixes) const;
  // One checked plan with its library's generation.
  veltra_support::Result<Stored> get(std::string_view model, std::string_view member, std::string_view slot,
                                     const Mixes& mixes) const;
  // The member's package over every model that has a library file.
  veltra_support::Result<nlohmann::json> personal(std::string_view member, const Mixes& mixes) const;
  // Checks a received package of `member` and merges it into the libraries.
  veltra_support::Status import_personal(std::string_view member, const nlohmann::json& package,
                                         const Mixes& mixes) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace korvala_core::startmix
