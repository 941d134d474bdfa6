// The demo band's band root: its file, the bridge it issues, and the phones' tickets.
#include "demo_root.hpp"

#include <exception>
#include <optional>
#include <tuple>

#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_core/mix.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_demo_band {
namespace {

namespace fs = std::filesystem;
namespace record = veltra_support::record;
namespace server = veltra_browser_bridge::server;
namespace testing = veltra_browser_bridge::testing;
using veltra_support::fail;
using veltra_support::Result;

// In seconds, the unit of the `now_s` values that the certificate dates are reckoned from.
constexpr std::int64_t kDayS = 86'400;
// The root outlives the bridge certificate by a month, so every ticket issuer's certificate
// fits inside it.
constexpr std::int64_t kRootDays = 400;
constexpr std::int64_t kBridgeDays = 365;
// Counted from each run that prints phones: an issuer made on day 370 after seeding ends on day
// 400, together with the root.
constexpr std::int64_t kIssuerDays = 30;
// Bounds both the file read and the JSON parse in read_root.
constexpr std::size_t kMaxRootFileBytes = 65'536;
constexpr const char* kBeheer = "admin";
constexpr const char* kService = korvala_app_lib::browser_bridge::kNamespace;

// The members stand in the order in which seed_band_root fills them by position. All five are
// strings, so a changed order would still compile and put a key where a certificate belongs.
struct RootFile {
  std::string band_namespace;
  std::string root;
  std::string root_key;
  std::string intermediate;
  std::string intermediate_key;
};

// These names are the keys in the stored file. Renaming one makes the root files of folders
// already seeded unreadable, as unknown keys are denied.
constexpr auto record_fields(record::Tag<RootFile>) {
  using record::field;
  return std::tuple{field("namespace", &RootFile::band_namespace), field("root", &RootFile::root),
                    field("root_key", &RootFile::root_key), field("intermediate", &RootFile::intermediate),
                    field("intermediate_key", &RootFile::intermediate_key)};
}
constexpr record::RecordOptions record_options(record::Tag<RootFile>) {
  return {.deny_unknown = true, .object_only = true, .name = "RootFile"};
}

Result<RootFile> read_root(const fs::path& folder) {
  const fs::path path = folder / kRootFile;
  auto text = veltra_support::read_capped(path, kMaxRootFileBytes);
  if (!text) {
    // A missing file is an ordinary case with a text of its own; every other read error keeps its
    // detail.
    if (text.error().kind == veltra_support::FileError::Kind::kNotFound) {
      return fail(path.string() + " is not there: this data folder holds no demo band, so its phones get their "
                                  "tickets from the band's online account");
    }
    return fail(path.string() + ": " + text.error().detail);
  }
  auto root = record::read_text<RootFile>(*text, {.max_bytes = kMaxRootFileBytes});
  if (!root) return fail(path.string() + ": " + root.error());
  return root;
}

}  // namespace

// main checks these paths before seeding and removes them when a later step fails, so any further
// file that seed_band_root writes must be listed here too.
std::vector<fs::path> band_root_files(const fs::path& folder) {
  return {folder / kRootFile, folder / korvala_app_lib::browser_bridge::kConfigFile};
}

// Writes the root file first and the bridge configuration last. A failure in between leaves the
// root file behind; the caller clears it away through band_root_files.
veltra_support::Status seed_band_root(const fs::path& folder, std::string_view band_namespace, std::int64_t now_s) {
  if (!veltra_support::ensure_folder(folder)) return fail(folder.string() + ": the folder cannot be made");
  try {
    // Validity starts a day before now, so a clock running slightly behind still falls inside it.
    const auto pki = testing::TestPki::make(now_s - kDayS, now_s + kRootDays * kDayS);
    const auto saved = pki.saved();
    const RootFile file{std::string(band_namespace), saved.root, saved.root_key, saved.intermediate,
                        saved.intermediate_key};
    VELTRA_ASSIGN(const std::string text, record::write_text(file));
    // The keys are a secret of this folder: created 0600 before the first byte, renamed into place.
    if (auto written = veltra_support::write_atomic(folder / kRootFile, text, {.mode = 0600}); !written) {
      return fail((folder / kRootFile).string() + ": " + written.error().detail);
    }
    server::Config config;
    // The bridge is issued from the same PKI that was just saved, so issuers restored from the
    // file later share its root.
    config.identity = pki.bridge(kService, kBeheer, now_s, kBridgeDays, band_namespace);
    return server::save(folder / korvala_app_lib::browser_bridge::kConfigFile, config);
  } catch (const std::exception& error) {
    return fail(std::string("band root: ") + error.what());
  }
}

// Writes nothing: the issuers and tickets are made anew on each call. One failing member fails the
// whole call, so no partial list is returned.
Result<std::vector<Phone>> phones(const fs::path& folder, std::string_view origin, std::int64_t now_s,
                                  std::uint64_t lifetime_s) {
  VELTRA_ASSIGN(const RootFile file, read_root(folder));
  const auto pki = testing::TestPki::restore(
      testing::SavedPki{file.root, file.root_key, file.intermediate, file.intermediate_key});
  if (!pki) return fail((folder / kRootFile).string() + ": the band root's certificates and keys do not fit together");
  std::vector<Phone> out;
  try {
    for (const auto member_view : korvala_core::kRoster) {
      const std::string member(member_view);
      // Issued in the member's own name, unlike the stored bridge, which carries kBeheer.
      const auto issuer = pki->bridge(kService, member, now_s, kIssuerDays, file.band_namespace);
      const auto claims = testing::ticket_claims(issuer, veltra_support::uuid_v4(), member,
                                                 static_cast<std::uint64_t>(now_s), lifetime_s);
      const nlohmann::json ticket = record::write_value(testing::signed_ticket(issuer, claims));
      // The ticket sits in the fragment, which a browser does not send to the server with its
      // request. `origin` must come without a trailing slash, or the address gets two.
      out.push_back(Phone{member, std::string(origin) + "/#local=" + percent_encoded(ticket.dump())});
    }
  } catch (const std::exception& error) {
    return fail(std::string("band root: ") + error.what());
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: é (C3 A9) gives %C3%A9.
std::string percent_encoded(std::string_view text) {
  constexpr std::string_view kKept = "-_.!~*'()";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // char may be signed; without the cast a byte above 0x7F could give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: '{' is 0x7B, so 7 and then 11 pick "7B".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace korvala_demo_band
