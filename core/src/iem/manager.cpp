#include <korvala_core/iem/manager.hpp>

#include <system_error>

namespace korvala_core::iem {

Manager Manager::open(const std::filesystem::path& journal) {
  Manager manager;
  manager.journal = journal;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(journal, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    manager.load_error = "IEM-herstelgegevens niet leesbaar; origineel bewaard";
  } else if (!ec && status.type() != std::filesystem::file_type::not_found) {
    manager.load_error = "IEM-herstelgegevens kunnen in deze versie niet worden hersteld; origineel bewaard";
  }
  return manager;
}

std::optional<std::string> Manager::edit_target() const {
  if (session && session->phase == "listening" && verified) return session->target;
  return std::nullopt;
}

}  // namespace korvala_core::iem
