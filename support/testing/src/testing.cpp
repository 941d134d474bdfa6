/*
 * Implements the shared test helpers: a temporary folder tied to an object's lifetime, a
 * whole-file reader, and a switch that makes folder flushes fail through a hook in the file
 * library.
 */
#include <veltra_support/testing/matchers.hpp>

#include <stdlib.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include <veltra_support/files.hpp>

namespace veltra_testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs a string it may modify.
  std::string pattern = (std::filesystem::temp_directory_path() / "veltra-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the folder, which would block the removal. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

veltra_support::Result<void, veltra_support::FileError> failing_flush(const std::filesystem::path&) {
  return veltra_support::fail(veltra_support::FileError{veltra_support::FileError::Kind::kIo, "Input/output error", EIO});
}

}  // namespace

FailingFolderFlush::FailingFolderFlush() { veltra_support::set_folder_sync_for_tests(&failing_flush); }
// Passes nullptr and not an earlier hook, so keep only one of these objects alive at a time.
FailingFolderFlush::~FailingFolderFlush() { veltra_support::set_folder_sync_for_tests(nullptr); }

}  // namespace veltra_testing
