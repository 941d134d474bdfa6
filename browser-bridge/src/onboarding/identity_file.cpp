// The onboarding device key file: its strict record and its one-time creation. The file is
// written whole to an exclusive 0600 temporary and only then linked under its name, so a failed
// write never leaves a partial key file that would fail every later call.
#include <veltra_browser_bridge/onboarding/client.hpp>

#include <cerrno>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::onboarding {

constexpr auto record_fields(veltra_support::record::Tag<Identity>) {
  using veltra_support::record::field;
  return std::make_tuple(field("id", &Identity::id), field("key", &Identity::key));
}

namespace {

using veltra_support::fail;
using veltra_support::FileError;
using veltra_support::Result;

constexpr const char* kInvalid = "Toestelsleutel ongeldig";

Result<Identity> read_existing(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kMaxKeyFileBytes);
  if (!text) {
    if (text.error().kind == FileError::Kind::kTooLarge) return fail(kInvalid);
    return fail("Toestelsleutel niet leesbaar");
  }
  auto identity = parse_identity(*text);
  if (!identity) return fail(kInvalid);
  return identity;
}

}  // namespace

Result<Identity> parse_identity(std::string_view text) {
  VELTRA_ASSIGN(auto identity, veltra_support::record::read_text<Identity>(text, {.max_bytes = kMaxKeyFileBytes}));
  if (!veltra_support::is_lower_uuid(identity.id)) return fail("id is geen UUID");
  return identity;
}

std::string identity_text(const Identity& identity) {
  // Both members are UUID and base64 texts, or texts a strict reader took from JSON.
  return veltra_support::record::write_json(identity).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace);
}

Result<Identity> Client::identity() const {
  const auto path = folder_ / kKeyFile;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return read_existing(path);

  if (!veltra_support::ensure_folder(folder_)) return fail("Appopslag niet beschikbaar");
  const auto der = veltra_browser_bridge::identity::new_key_der();
  if (!der) return fail("Toestelsleutel kon niet worden gemaakt");
  Identity made{veltra_support::uuid_v4(), veltra_support::base64_encode(*der)};

  const auto temp = folder_ / (".onboarding-key-" + veltra_support::random_hex(16) + ".tmp");
  auto written = veltra_support::write_new_linked(path, temp, identity_text(made), 0600);
  if (written) return made;
  if (written.error().stage == veltra_support::LinkError::Stage::kLink && written.error().error.code == EEXIST) {
    // Another caller made the key meanwhile: its key is the one.
    return read_existing(path);
  }
  return fail("Toestelsleutel niet opgeslagen");
}

}  // namespace veltra_browser_bridge::onboarding
