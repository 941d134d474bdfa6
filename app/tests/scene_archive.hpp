// A loopback stand-in for the maker's online mix-backup archive, over TLS signed by a CA made
// for the test: the manifest at the collection, one entry per backup, PUT, PATCH and DELETE
// with the expected version, and 404 for an unknown backup. It installs itself as the archive's
// origin while it lives and writes Tavendro's "cloud.json" for it. Test code only.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/scene_cloud.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/testing/update_service.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/random.hpp>

namespace korvala_app_tests {

// A device code of the configured form.
inline std::string device_code(char digit = 'a') {
  // The prefix followed by 64 times the same character. The default 'a' differs from the '7' of
  // SceneArchive, so device_code() without an argument makes a code the archive answers with 401.
  return korvala_app_lib::scene_cloud::service().device_code_prefix + std::string(64, digit);
}

inline std::filesystem::path tavendro_folder(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" /
         veltra_network::companion::bundle_id(veltra_network::companion::App::kTavendro);
}

// The text is written as given, so a test can also store settings that aren't valid JSON. Folders
// are made first because ofstream doesn't create them, and the temporary stream closes at the end
// of the statement, so the file is complete on return.
inline void write_cloud_settings(const std::filesystem::path& home, const std::string& text) {
  std::filesystem::create_directories(tavendro_folder(home));
  std::ofstream(tavendro_folder(home) / korvala_app_lib::scene_cloud::kSettingsFile, std::ios::binary) << text;
}

// Requests arrive in answer() through the server's callback while the test changes the same state
// with add() or answer_with(); mutex_ guards backups_ and fixed_ between them. The origin is one
// setting for the whole process, so archives that overlap must end in reverse order to put the
// right one back.
class SceneArchive {
 public:
  static constexpr const char* kUuid = "3f2b8c1e-9d4a-4e6b-8a71-0c5d2e9f4b13";

  SceneArchive() {
    // Must be read before the next line replaces it; the destructor needs the old value.
    saved_ = veltra_network::updates::origin();
    veltra_network::updates::set_origin_for_tests({server_.origin(), ca_.ca_pem});
    // Every archive starts with this one backup: version 1, not protected, manageable.
    add(kUuid, "Zondag", 1, false, true);
  }
  // The body runs before the members are destroyed, so the origin no longer points here when the
  // server stops.
  ~SceneArchive() { veltra_network::updates::set_origin_for_tests(saved_); }
  // A copy would restore the origin a second time, and the server's callback holds the address of
  // this one object.
  SceneArchive(const SceneArchive&) = delete;
  SceneArchive& operator=(const SceneArchive&) = delete;

  std::string origin() const { return server_.origin(); }
  std::string token() const { return token_; }

  // Tavendro's settings as a linked, enabled library on this archive.
  nlohmann::json settings() const {
    // The token is the one answer() compares with, so these settings are accepted as they stand.
    return {{"enabled", true}, {"origin", origin()}, {"token", token_}, {"library", "band"}};
  }
  void link(const std::filesystem::path& home) const { write_cloud_settings(home, settings().dump()); }

  // Every later request gets `reply` in place of the archive's own answer.
  void answer_with(veltra_network::testing::Reply reply) {
    std::lock_guard lock(mutex_);
    // Takes effect before the token and the path are looked at, so it also replaces a 401 or 404
    // until answer_normally().
    fixed_ = std::move(reply);
  }
  void answer_normally() {
    std::lock_guard lock(mutex_);
    fixed_.reset();
  }
  std::vector<veltra_network::testing::SeenRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

  // An id that is already present is overwritten, version included.
  void add(const std::string& id, const std::string& name, int version, bool is_protected, bool can_manage) {
    // For "Zondag" this gives the line #4.0# "Zondag" "" %000000000 1 with a newline. The sha256
    // below is taken over exactly these bytes, newline included, so checksum and content agree.
    const std::string scn = "#4.0# \"" + name + "\" \"\" %000000000 1\n";
    nlohmann::json backup = {{"format", "veltra-x32-scene-1"},
                             {"id", id},
                             {"name", name},
                             {"created_at", 1765843200000},
                             {"model", "X32RACK"},
                             {"firmware", "4.06"},
                             {"sha256", veltra_support::hex_lower(veltra_support::sha256(scn))},
                             {"scn", scn}};
    std::lock_guard lock(mutex_);
    backups_[id] = Stored{std::move(backup), version, is_protected, can_manage};
  }

 private:
  // The defaults count when PUT creates an entry: version 0 is raised to 1 at once, and can_manage
  // stays true.
  struct Stored {
    nlohmann::json backup;
    int version = 0;
    bool is_protected = false;
    bool can_manage = true;
  };

  static veltra_network::testing::Reply json_reply(int status, const nlohmann::json& value) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = value.dump()};
  }

  // The order of the checks decides the answer: fixed reply, token, path, list, PUT, unknown id,
  // GET, and then the version check that guards PATCH and removal.
  veltra_network::testing::Reply answer(const veltra_network::testing::SeenRequest& seen) {
    std::lock_guard lock(mutex_);
    if (fixed_) return *fixed_;
    const auto auth = seen.headers.find("authorization");
    if (auth == seen.headers.end() || auth->second != "Bearer " + token_) {
      return json_reply(401, {{"error", "Apparaatcode onbekend"}});
    }
    const std::string root = korvala_app_lib::scene_cloud::kBackupsPath;
    if (!seen.target.starts_with(root)) return json_reply(404, {{"error", "Onbekende route"}});
    // Empty for the collection itself, "/" plus the id for one backup.
    const std::string rest = seen.target.substr(root.size());
    // The list gives the details and checksum of each backup but not its "scn"; that takes a GET
    // of the entry.
    if (rest.empty() && seen.method == "GET") {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& [id, stored] : backups_) {
        const auto& b = stored.backup;
        items.push_back({{"id", id},
                         {"name", b["name"]},
                         {"created_at", b["created_at"]},
                         {"model", b["model"]},
                         {"model_name", "X32 Rack"},
                         {"firmware", b["firmware"]},
                         {"sha256", b["sha256"]},
                         {"version", stored.version},
                         {"protected", stored.is_protected},
                         {"can_manage", stored.can_manage}});
      }
      return json_reply(200, {{"protocol", "veltra-x32-backups-1"}, {"items", items}});
    }
    // Drops the slash. The size test keeps substr(1) away from an empty string, where it would
    // throw.
    const std::string id = rest.size() > 1 ? rest.substr(1) : std::string();
    // With false as last argument a malformed body gives a discarded value and no exception, and
    // an empty body becomes null. Neither is an object, so the checks below treat both as a body
    // without fields.
    const auto body = nlohmann::json::parse(seen.body.empty() ? std::string("null") : seen.body, nullptr, false);
    auto found = backups_.find(id);
    if (seen.method == "PUT" && body.is_object() && body.contains("backup")) {
      // Creates the entry if the id is new, which is why PUT stands before the 404. A new backup
      // gets version 1, an existing one goes from 1 to 2.
      Stored& stored = backups_[id];
      stored.backup = body["backup"];
      stored.version += 1;
      // PUT without "protected" clears the flag, whereas PATCH without it keeps the stored one.
      stored.is_protected = body.value("protected", false);
      return json_reply(200, {{"version", stored.version}, {"protected", stored.is_protected}});
    }
    if (found == backups_.end()) return json_reply(404, {{"error", "Online back-up bestaat niet (meer)"}});
    Stored& stored = found->second;
    if (seen.method == "GET") {
      return json_reply(200, {{"backup", stored.backup}, {"version", stored.version}, {"protected", stored.is_protected}});
    }
    // Without a body or a version this is -1, which matches no version counted up from 0, so the
    // request ends in 409.
    const int expected = body.is_object() ? body.value("expected_version", -1) : -1;
    if (expected != stored.version) return json_reply(409, {{"error", "Online versie is intussen veranderd"}});
    if (seen.method == "PATCH") {
      stored.version += 1;
      stored.is_protected = body.value("protected", stored.is_protected);
      return json_reply(200, {{"version", stored.version}, {"protected", stored.is_protected}});
    }
    // Built before the erase, because stored refers into the entry that goes away. The removal
    // counts as a change too: version 1 is reported as 2.
    const nlohmann::json gone = {{"version", stored.version + 1}, {"protected", stored.is_protected}};
    backups_.erase(found);
    return json_reply(200, gone);
  }

  veltra_network::updates::Origin saved_;
  std::string token_ = device_code('7');
  veltra_network::testing::TestCa ca_ = veltra_network::testing::TestCa::make();
  mutable std::mutex mutex_;
  std::map<std::string, Stored> backups_;
  std::optional<veltra_network::testing::Reply> fixed_;
  // Declared last on purpose: it needs ca_ to start, and its callback uses the token, the mutex,
  // the backups and the fixed reply. It is therefore made after them and destroyed before them.
  veltra_network::testing::FakeHttpsServer server_{ca_, [this](const auto& seen) { return answer(seen); }};
};

}  // namespace korvala_app_tests
