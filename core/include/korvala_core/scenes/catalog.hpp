// The scene-backup catalog in the folder "scene-backups" of the data folder, and one scene
// backup. Used only under the Controller lock. Reading and writing backups is not built yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <veltra_support/result.hpp>

namespace korvala_core::scenes {

struct Backup {
  std::string id;
};

class Catalog {
 public:
  // The catalog of `folder`; an index on disk that cannot be read yet is an error text and
  // stays untouched.
  static veltra_support::Result<Catalog> open(const std::filesystem::path& folder);
  // A catalog for `folder` without backups that carries `error` as its load error.
  static Catalog blocked(const std::filesystem::path& folder, std::string error);

  const std::filesystem::path& folder() const { return folder_; }
  const std::optional<std::string>& load_error() const { return load_error_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> load_error_;
};

}  // namespace korvala_core::scenes
