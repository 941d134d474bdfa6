// The verified download of a confirmed release: streamed into a temporary ".part" file with its
// SHA-256 computed on the way, checked, then renamed to its final name. The only thing a rename
// replaces is a symbolic link that points nowhere; a file that appears under the name meanwhile
// stays as it is.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

#include "updates_internal.hpp"

namespace veltra_network::updates {
namespace {

using json = nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::UniqueFd;

// Files are hashed in pieces of 64 KiB, so memory use in verified() does not grow with the size of
// the download.
constexpr std::size_t kPieceBytes = 65'536;
constexpr std::chrono::milliseconds kConnectTimeout{8'000};
constexpr std::chrono::milliseconds kWaitTimeout{120'000};

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// SHA-256 over bytes fed in pieces.
class Sha256 {
 public:
  // A failed start is kept in `ok_` instead of thrown. Every later step then does nothing, hex()
  // returns an empty text, and same_digest() refuses an empty text, so a broken digest ends as a
  // failed check.
  Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Lower-case hexadecimal; empty when the digest failed.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The final step ends the computation, so call hex() once, after the last update().
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return {};
    return veltra_support::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> context_;
  bool ok_ = false;
};

// Only `expected` is folded to lower case: "AB12" in the release matches a computed "ab12", but
// `lower_hex` has to be lower case already. A missing member or a value that is no string is a
// mismatch.
bool same_digest(const std::string& lower_hex, const json* expected) {
  if (expected == nullptr || !expected->is_string()) return false;
  const std::string& text = expected->get_ref<const std::string&>();
  // Without the test for empty, a failed digest would equal an expected digest that is an empty
  // string.
  if (lower_hex.empty() || text.size() != lower_hex.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_hex[i]) return false;
  }
  return true;
}


// One write may take fewer bytes than offered. If 4,096 of 65,536 bytes are taken, the next round
// offers the remaining 61,440; a signal that interrupts the call only repeats it.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What is under a download's final name.
enum class Occupant {
  kNothing,
  kDanglingLink,  // a symbolic link whose target does not exist (or cannot be reached: a loop)
  kSomething,     // a file, folder, pipe or device, or a link to one
};

// Looks at the name itself first (lstat) and follows it (stat) only when it is a symbolic link.
// When the answer is uncertain the result is kSomething, which makes the callers leave the name
// alone.
Occupant occupant(const std::filesystem::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return errno == ENOENT ? Occupant::kNothing : Occupant::kSomething;
  if (!S_ISLNK(own.st_mode)) return Occupant::kSomething;
  struct stat pointed {};
  if (::stat(path.c_str(), &pointed) == 0) return Occupant::kSomething;
  // These three errors mean that the link leads to nothing. Another error, such as a folder that
  // may not be searched, leaves open whether a target exists, so the link counts as occupied.
  return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Occupant::kDanglingLink : Occupant::kSomething;
}

// Puts the verified temporary file under its final name: never over a file, but over a link
// that points nowhere (the link itself is replaced, nothing is written where it points).
bool put_in_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
  // RENAME_NOREPLACE makes the test for an existing name and the rename one step in the kernel. A
  // separate test beforehand would leave a gap in which a new file could be overwritten.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EEXIST || occupant(target) != Occupant::kDanglingLink) return false;
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

std::string path_text(const std::filesystem::path& path) { return veltra_support::lossy_utf8(path.string()); }

// `release` must have a "size", because a const object is indexed without a check; download() has
// made sure of it by then. A missing "version" becomes null.
json answer(const json& release, const std::filesystem::path& target, bool already) {
  return json{{"alreadyDownloaded", already},
              {"path", path_text(target)},
              {"release", returned_release(release, target)},
              {"size", release["size"]},
              {"version", release.contains("version") ? release["version"] : json()}};
}

// Streams the release into `temp`; on success the file is complete and flushed but not yet renamed.
veltra_support::Status receive(const json& release, std::uint64_t size, const std::filesystem::path& temp) {
  // The two callbacks below share `error`, `file`, `digest` and `total` by reference: the head
  // opens the file, the data fills it, and the checks after the transfer read what they left
  // behind.
  https::ClientBuilder builder;
  builder.https_only().connect_timeout(kConnectTimeout).timeout(kWaitTimeout);
  const Origin where = origin();
  if (!where.test_ca_pem.empty()) builder.trust_test_ca(where.test_ca_pem);
  builder = gateway::configure_kind(std::move(builder), {});
  auto client = builder.build();
  if (!client) return fail("Updateverbinding kon niet starten");

  std::optional<std::string> error;
  UniqueFd file;
  Sha256 digest;
  std::uint64_t total = 0;
  https::Receiver receiver;
  receiver.on_head = [&](const https::Head& head) {
    if (head.status < 200 || head.status > 299) {
      error = "Downloadserver tijdelijk niet beschikbaar";
    } else if (head.content_length && *head.content_length != size) {
      error = "De ontvangen bestandsgrootte wijkt af; update niet bewaard";
    } else {
      // The file is opened only after the head is accepted, so a refused answer creates nothing.
      // O_EXCL makes the open fail if anything has this name already, a link included, so the
      // bytes go into a newly made file.
      file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!file.valid()) error = "Tijdelijk updatebestand kon niet worden gemaakt";
    }
    return error ? https::Flow::kStop : https::Flow::kContinue;
  };
  receiver.on_data = [&](std::string_view bytes) {
    // The sum stops at the maximum instead of wrapping to a small number that would pass the
    // limits below.
    total = bytes.size() > UINT64_MAX - total ? UINT64_MAX : total + bytes.size();
    // Tested before the write: with a size of 1,000 and 900 bytes stored, a piece of 200 gives
    // 1,100 and stops the transfer with 900 bytes on disk.
    if (total > kMaxDownloadBytes || total > size) {
      error = "Download groter dan verwacht; update niet bewaard";
      return https::Flow::kStop;
    }
    digest.update(bytes);
    if (!write_all(file.get(), bytes)) {
      error = "Updatebestand kon niet worden opgeslagen";
      return https::Flow::kStop;
    }
    return https::Flow::kContinue;
  };
  const auto& url = release["url"].get_ref<const std::string&>();
  const auto outcome = client->get(url, {{"Accept", "application/octet-stream"}}, receiver);
  // A callback that stops the transfer also affects `outcome`, so its own, more precise message is
  // looked at first.
  if (error) return fail(*error);
  if (outcome == https::Outcome::kNoAnswer) return fail("Update downloaden mislukt. Probeer het later opnieuw.");
  if (outcome != https::Outcome::kComplete || !file.valid()) return fail("Download onderbroken");
  // The data must reach storage before the rename. Otherwise a power loss could leave the final
  // name on an incomplete file.
  if (::fsync(file.get()) != 0) return fail("Updatebestand kon niet volledig worden opgeslagen");
  // Closed by hand because a late write error can show up here; release() keeps `file` from
  // closing the same descriptor again.
  if (::close(file.release()) != 0) return fail("Updatebestand kon niet volledig worden opgeslagen");
  // Too many bytes were stopped during the transfer; this catches too few, and content that
  // differs at the right length.
  if (total != size || !same_digest(digest.hex(), member(release, "sha256"))) {
    return fail("Bestandscontrole mislukt; update niet bewaard");
  }
  return {};
}

}  // namespace

// For "stavlo", "1.4.0" and "windows" the name is "VELTRA_stavlo_1.4.0.exe", provided version()
// accepts the number. Desktop names must keep the form that managed_name() recognises, or no
// receipt can be recorded. The fixed Android name is the one the cache pruning looks for.
Result<std::string> expected_filename(std::string_view app, std::string_view release_version, std::string_view platform) {
  const auto extension = extension_for(platform);
  if (!extension) return fail("Geen download voor dit apparaat");
  if (!known_app(app) || !version(release_version)) return fail("App-update niet herkend");
  if (platform == "android") return std::string("update.apk");
  return "VELTRA_" + std::string(app) + "_" + std::string(release_version) + "." + std::string(*extension);
}

// On Android each call makes up a new folder name, so call it once per download and keep the
// result. The "update-" prefix and the UUID are what prune_android_cache() recognises.
std::filesystem::path download_folder(const std::filesystem::path& folder, std::string_view platform) {
  if (platform == "android") return folder / ("update-" + veltra_support::uuid_v4());
  return folder;
}

bool verified(const std::filesystem::path& path, const json& reference) {
  // Only a regular file is read: opening a pipe would wait for a writer, and a device may never end.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The name may lead to something else by the time it is opened. O_NONBLOCK keeps a pipe from
  // holding the open, and fstat judges the descriptor that is really read.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // A reference without a usable size expects 0 bytes, which refuses any file with content.
  const std::uint64_t expected = whole_number(member(reference, "size")).value_or(0);
  Sha256 digest;
  std::uint64_t total = 0;
  std::string piece(kPieceBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(file.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return total == expected && same_digest(digest.hex(), member(reference, "sha256"));
}

json returned_release(const json& release, const std::filesystem::path& path) {
  json copy = release;
  if (copy.is_object()) copy["path"] = path_text(path);
  return copy;
}

// Nothing touches the disk until the release is confirmed, unchanged and valid. The file gets its
// final name only after its check, and old downloads are pruned last, so a failed download costs
// no earlier one.
Result<json> download(std::string_view app, std::string_view platform, std::string_view current,
                      const json& confirmed_release, const std::filesystem::path& folder, bool confirmed,
                      const veltra_support::Clock& clock) {
  if (!confirmed) return fail("Bevestig eerst de update-download");
  VELTRA_ASSIGN(json checked, check(app, platform, current, true, clock));
  if (checked["status"] != "available") return fail("Er is geen nieuwere update beschikbaar");
  const json release = checked["release"];
  const auto size = whole_number(member(release, "size"));
  if (!size) return fail("De downloadgrootte ontbreekt");
  // The whole object is compared, so a new digest or link under the same version number also needs
  // a new confirmation. From here on the values come from the fresh check.
  if (confirmed_release != release) {
    return fail("De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele download.");
  }
  const json* url = member(release, "url");
  if (url == nullptr || !url->is_string() || !safe_download(url->get_ref<const std::string&>())) {
    return fail("De downloadlink is ongeldig");
  }
  const json* release_version = member(release, "version");
  VELTRA_ASSIGN(std::string name,
                expected_filename(app, release_version != nullptr && release_version->is_string()
                                           ? release_version->get_ref<const std::string&>()
                                           : std::string(), platform));
  const std::filesystem::path target_folder = download_folder(folder, platform);
  std::error_code ignored;
  std::filesystem::create_directories(target_folder, ignored);
  if (!std::filesystem::is_directory(target_folder, ignored)) return fail("Downloadmap kon niet worden aangemaakt");
  const std::filesystem::path target = target_folder / name;
  // A matching file is reused without a transfer; this return also skips the receipt and the
  // pruning.
  if (verified(target, release)) return answer(release, target, true);
  if (occupant(target) == Occupant::kSomething) {
    return fail(
        "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of verplaats het zelf; het is niet "
        "overschreven.");
  }

  // The temporary file lies in `folder`, also on Android, so an "update-" folder never holds a
  // partial file. The UUID keeps simultaneous downloads apart.
  const std::filesystem::path temp = folder / (".veltra-update-" + veltra_support::uuid_v4() + ".part");
  auto received = receive(release, *size, temp);
  if (received && !put_in_place(temp, target)) received = fail("Updatebestand kon niet definitief worden opgeslagen");
  if (!received) {
    std::filesystem::remove(temp, ignored);
    return fail(std::move(received).error());
  }
  // Recorded after the rename, so the receipt describes a file that is checked and in place, and
  // before the pruning, which reads the receipts back.
  if (platform != "android") VELTRA_TRY(record_owned_download(folder, app, target, release));
  if (platform == "android") {
    prune_android_cache(folder, target);
  } else {
    prune_old_desktop(app, folder, clock);
  }
  return answer(release, target, false);
}

}  // namespace veltra_network::updates
