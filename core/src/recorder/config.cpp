// The settings file keeps its own save steps: a temporary file flushed to disk, the old file
// kept as ".previous", then the temporary file renamed into place. Loading never writes.
#include <korvala_core/recorder/config.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::recorder {

using nlohmann::json;
using veltra_support::fail;

namespace {

constexpr const char* kHostRule = "Vul alleen het Quenmar-/Mac-adres in, zonder http of poort";
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxNameBytes = 320;

bool host_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
}

// A missing, unreadable or non-regular file gives no value, while an empty regular file gives an
// empty text. load treats these differently: only the first case makes it try the previous file.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return text;
}

// Replaces the extension instead of adding one: "settings.json" becomes "settings.tmp".
std::filesystem::path with_extension(std::filesystem::path path, const char* extension) {
  return path.replace_extension(extension);
}

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can change it.
veltra_support::Failure<std::string> os_failure() { return fail(veltra_support::os_error_text(errno)); }

// Bytes that can only be a control character of the C0 or C1 range, or invalid UTF-8.
bool clean_text(std::string_view text) { return veltra_support::valid_utf8(text) && !veltra_support::has_control(text); }

}  // namespace

// Returns the trimmed host. Empty text fails, and callers rely on that by passing an empty string
// when the JSON value is not text.
veltra_support::Result<std::string> host(std::string_view text) {
  if (!veltra_support::valid_utf8(text)) return fail(kHostRule);
  std::string trimmed = veltra_support::trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxHostBytes || trimmed.front() == '-' ||
      trimmed.find("..") != std::string::npos) {
    return fail(kHostRule);
  }
  for (char ch : trimmed) {
    if (!host_char(ch)) return fail(kHostRule);
  }
  return trimmed;
}

std::string default_host() {
  const char* home = std::getenv("HOME");
  if (home && *home) {
    const auto file = std::filesystem::path(home) / "Library/Application Support" / "nl.veltra.quenmar/settings.json";
    if (auto text = read_whole(file)) {
      // Parsing without exceptions gives a value that is not an object when the text is broken, so
      // that case ends at the local address below.
      const json parsed = json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        const auto found = parsed.find("host");
        if (found != parsed.end() && found->is_string()) {
          if (auto checked = host(found->get<std::string>()); checked.ok()) return *checked;
        }
      }
    }
  }
  return "127.0.0.1";
}

// Each call makes a new client id, and the sequence starts at 0.
Config default_config() { return Config{default_host(), veltra_support::uuid_v4(), 0}; }

// The previous file is used only when the main one cannot be read, and with neither the defaults
// apply without being marked as damaged. A main file that can be read but has invalid content
// gives the defaults marked as damaged, and the previous file is then not tried.
Loaded load(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) text = read_whole(with_extension(path, ".previous"));
  if (!text) return Loaded{default_config(), false};
  auto read = veltra_support::record::read_text<Config>(*text);
  if (read.ok() && veltra_support::is_uuid_text(read->client) && read->seq <= kMaxSeq) {
    if (auto checked = host(read->host); checked.ok()) {
      Config config = std::move(read).value();
      config.host = *checked;
      return Loaded{std::move(config), false};
    }
  }
  return Loaded{default_config(), true};
}

veltra_support::Status save(const std::filesystem::path& path, const Config& config) {
  const auto temp = with_extension(path, ".tmp");
  const auto previous = with_extension(path, ".previous");
  // A bare file name without a directory is refused.
  if (!path.has_parent_path()) return fail("Instellingenmap ontbreekt");
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(veltra_support::os_error_text(error.value()));

  auto written_text = veltra_support::record::write_text(config);
  if (!written_text.ok()) return fail(written_text.error());
  const std::string text = std::move(written_text).value();
  {
    veltra_support::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return os_failure();
    std::size_t written = 0;
    while (written < text.size()) {
      // write may take only part of the text, so the loop goes on from what was written; an
      // interrupted call is simply repeated.
      const ssize_t wrote = ::write(fd.get(), text.data() + written, text.size() - written);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return os_failure();
      }
      written += static_cast<std::size_t>(wrote);
    }
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // to incomplete content.
    if (::fsync(fd.get()) != 0) return os_failure();
  }
  if (std::filesystem::exists(path, error)) {
    if (std::filesystem::exists(previous, error) && ::unlink(previous.c_str()) != 0) return os_failure();
    // From here until the next rename there is no file under the main name. If the process stops
    // in between, load finds the settings in the previous file.
    if (::rename(path.c_str(), previous.c_str()) != 0) return os_failure();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return os_failure();
  return {};
}

// Picks six values into an array without keys, so their order is part of the format. A missing
// field becomes null and keeps its place; a status that is not an object gives six nulls.
json fingerprint(const json& status) {
  json print = json::array();
  for (const char* key : {"state", "project", "project_selected", "device_ok", "seq", "client"}) {
    const auto found = status.is_object() ? status.find(key) : status.end();
    print.push_back(status.is_object() && found != status.end() ? *found : json(nullptr));
  }
  return print;
}

// Returns the address and name of the recording Mac only if the launcher is configured, verified
// and no longer searching. The checks run in that order, so the message names the first obstacle.
veltra_support::Result<std::pair<std::string, std::string>> verified_mac(const json& answer) {
  const json launcher = answer.is_object() ? answer.value("launcher", json()) : json();
  auto member = [&](const char* key) {
    return launcher.is_object() && launcher.contains(key) ? launcher.at(key) : json();
  };
  if (member("configured") != json(true)) return fail("Koppel de opname-Mac eerst in Quenmar op dit toestel");
  const json host_id = member("host_id");
  if (member("verified") != json(true) || member("searching") == json(true) || !host_id.is_string() ||
      !veltra_support::is_uuid_text(host_id.get<std::string>())) {
    const json error = member("error");
    // The launcher's own error text, if there is one, takes precedence over the general message.
    if (error.is_string() && !error.get<std::string>().empty()) return fail(error.get<std::string>());
    return fail("Opname-Mac niet geverifieerd");
  }
  const json own = answer.is_object() ? answer.value("host", json()) : json();
  VELTRA_ASSIGN(std::string address, host(own.is_string() ? own.get<std::string>() : std::string()));
  // The launcher must name the same host as the answer itself, compared after trimming; without
  // this the verification could belong to another address.
  if (member("host") != json(address)) return fail("Gevonden Mac-adres niet bevestigd");
  const json name_value = member("name");
  // A missing name gets a default, but one that is too long or holds control characters fails the
  // whole answer.
  std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string("Opname-Mac");
  if (name.size() > kMaxNameBytes || !clean_text(name)) return fail("Ongeldige Mac-naam");
  return std::pair{std::move(address), std::move(name)};
}

}  // namespace korvala_core::recorder
