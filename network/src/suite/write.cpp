// Writing this app's copy of the band identity: creation through a hard link (never over an
// existing name) and the name change under the edit lock, which renames only after the new copy
// is on the disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <veltra_network/suite.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

namespace veltra_network::suite {
namespace {

using veltra_support::fail;
using veltra_support::LinkError;
using veltra_support::Status;

constexpr const char* kChangedMeanwhile = "De vaste gebruiker is intussen gewijzigd";
constexpr const char* kPreviousNotKept = "Vorige identiteit niet bewaard";

std::filesystem::path temp_name(const std::filesystem::path& folder) {
  return folder / (".suite-" + veltra_support::uuid_v4() + ".tmp");
}

bool name_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The exclusive, non-blocking edit lock; released when the descriptor closes.
veltra_support::Result<veltra_support::UniqueFd> edit_lock(const std::filesystem::path& folder) {
  veltra_support::UniqueFd fd(::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return fail("Bandidentiteit bezet");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail("Bandidentiteit wordt al bijgewerkt");
  return fd;
}

}  // namespace

Status save(const std::filesystem::path& folder, const Profile& profile) {
  VELTRA_TRY(profile.validate());
  VELTRA_ASSIGN(auto existing, load(folder));
  if (existing) {
    if (*existing == profile) return {};
    return fail("Dit toestel heeft al een andere vaste bandidentiteit. Bestaande gegevens blijven behouden.");
  }
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag niet beschikbaar");
  auto text = to_text(profile);
  if (!text) return fail("Bandidentiteit ongeldig");

  auto written = veltra_support::write_new_linked(folder / kProfileFile, temp_name(folder), *text, 0600);
  if (written) return {};
  const LinkError& error = written.error();
  switch (error.stage) {
    case LinkError::Stage::kCreate:
    case LinkError::Stage::kWrite: return fail("Bandidentiteit niet opgeslagen");
    case LinkError::Stage::kFlush: return fail("Bandidentiteit niet duurzaam opgeslagen");
    case LinkError::Stage::kLink: break;
  }
  if (error.error.code != EEXIST) {
    return fail("Bandidentiteit niet opgeslagen: " + veltra_support::os_error_text(error.error.code));
  }
  // Another writer was faster: its copy counts when it is the same identity.
  VELTRA_ASSIGN(auto winner, load(folder));
  if (winner && *winner == profile) return {};
  return fail("Bandidentiteit is intussen gewijzigd; niets vervangen");
}

Status replace_member(const std::filesystem::path& folder, const Profile& current, const Profile& next) {
  VELTRA_TRY(current.validate());
  VELTRA_TRY(next.validate());
  if (next.namespace_name != current.namespace_name || next.installation_id != current.installation_id ||
      next.device_id != current.device_id || next.revision <= current.revision) {
    return fail("Naamwissel hoort niet bij dezelfde bestaande bandtoegang");
  }
  VELTRA_ASSIGN(auto lock, edit_lock(folder));
  VELTRA_ASSIGN(auto existing, load(folder));
  if (!existing || *existing != current) return fail(kChangedMeanwhile);

  auto text = to_text(next);
  if (!text) return fail("Ongeldige naamwissel");
  const auto temp = temp_name(folder);
  if (auto written = veltra_support::write_new_file(temp, *text, 0600); !written) {
    if (written.error().stage == LinkError::Stage::kFlush) return fail("Naamwissel niet duurzaam opgeslagen");
    return fail("Naamwissel niet opgeslagen");
  }

  const auto profile_path = folder / kProfileFile;
  const auto previous_path = folder / kPreviousFile;
  // After a stop between the two renames only the previous copy is left, and it is the one in
  // force: it stays as the previous copy and the new one takes the free name.
  const bool moved = name_taken(profile_path);
  if (moved) {
    if (::unlink(previous_path.c_str()) != 0 && errno != ENOENT) {
      ::unlink(temp.c_str());
      return fail(kPreviousNotKept);
    }
    if (::rename(profile_path.c_str(), previous_path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return fail(kPreviousNotKept);
    }
  }
  if (::rename(temp.c_str(), profile_path.c_str()) != 0) {
    const int code = errno;
    if (moved) (void)::rename(previous_path.c_str(), profile_path.c_str());
    ::unlink(temp.c_str());
    return fail(veltra_support::os_error_text(code));
  }
  (void)veltra_support::flush_folder(folder);
  return {};
}

Status adopt_revision(const std::filesystem::path& folder, const Profile& profile) {
  VELTRA_ASSIGN(auto existing, load(folder));
  if (!existing) return save(folder, profile);
  if (*existing == profile) return {};
  return replace_member(folder, *existing, profile);
}

}  // namespace veltra_network::suite
