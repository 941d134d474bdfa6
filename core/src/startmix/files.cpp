/*
 * Passes the write of one document to scenes::durable_kept and returns its status.
 */
#include "startmix/files.hpp"

#include <korvala_core/scenes/durable.hpp>

namespace korvala_core::startmix {

veltra_support::Status write_document(const std::filesystem::path& path, std::string_view text) {
  return scenes::durable_kept(path, text);
}

}  // namespace korvala_core::startmix
