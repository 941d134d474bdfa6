#include <korvala_core/scenes/catalog.hpp>

#include <system_error>

namespace korvala_core::scenes {

veltra_support::Result<Catalog> Catalog::open(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto index = std::filesystem::symlink_status(folder / "index.json", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return veltra_support::fail("Scèneback-ups niet leesbaar; origineel bewaard");
  }
  if (!ec && index.type() != std::filesystem::file_type::not_found) {
    return veltra_support::fail("Scèneback-ups kunnen in deze versie niet worden gelezen; origineel bewaard");
  }
  Catalog catalog;
  catalog.folder_ = folder;
  return catalog;
}

Catalog Catalog::blocked(const std::filesystem::path& folder, std::string error) {
  Catalog catalog;
  catalog.folder_ = folder;
  catalog.load_error_ = std::move(error);
  return catalog;
}

}  // namespace korvala_core::scenes
