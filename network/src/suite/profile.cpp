/*
 * Turns a Profile into JSON text and back, checks its values and finds it in a folder. parse only
 * maps keys to fields, while validate holds the rules for the values, so load runs both in turn
 * and a caller of parse alone has to call validate itself.
 */
#include <veltra_network/suite.hpp>

#include <array>

#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

namespace veltra_network::suite {
namespace {

using veltra_support::fail;
using veltra_support::FileError;

constexpr std::array<std::string_view, 5> kMembers = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};
constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'992ULL;  // 2^53, exclusive

}  // namespace

constexpr auto record_fields(veltra_support::record::Tag<Profile>) {
  using veltra_support::record::Absent;
  using veltra_support::record::field;
  // The revision key may be missing from the text and then takes its default; to_text relies on
  // this when it leaves out a zero.
  return std::make_tuple(field("version", &Profile::version), field("revision", &Profile::revision, Absent::kDefault),
                         field("namespace", &Profile::namespace_name), field("member", &Profile::member),
                         field("installation_id", &Profile::installation_id), field("device_id", &Profile::device_id));
}

constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<Profile>) {
  return {.deny_unknown = true, .exact_array = false};
}

veltra_support::Status Profile::validate() const {
  bool known = false;
  for (auto name : kMembers) known = known || name == member;
  if (version != 1 || revision >= kMaxRevision || namespace_name != "veltra" || !known ||
      !veltra_support::is_uuid_text(installation_id) || !veltra_support::is_uuid_text(device_id)) {
    return fail("De bandtoegang hoort niet bij een geldige vaste gebruiker");
  }
  return {};
}

veltra_support::Result<Profile> parse(std::string_view text) {
  return veltra_support::record::read_text<Profile>(text, {.max_bytes = kMaxProfileBytes});
}

veltra_support::Result<std::string> to_text(const Profile& profile) {
  auto value = veltra_support::record::write_json(profile);
  if (profile.revision == 0) value.erase("revision");
  return veltra_support::record::dump(value);
}

// An empty optional means that neither file exists. Other trouble is an error, so save does not
// mistake an unreadable or damaged copy for a free place.
veltra_support::Result<std::optional<Profile>> load(const std::filesystem::path& folder) {
  auto text = veltra_support::read_capped(folder / kProfileFile, kMaxProfileBytes);
  // Only a missing file leads to the previous copy, which is the state replace_member leaves when
  // it stops between its two renames. A damaged or oversized kProfileFile is not passed over in
  // this way.
  if (!text && text.error().kind == FileError::Kind::kNotFound) {
    text = veltra_support::read_capped(folder / kPreviousFile, kMaxProfileBytes);
    if (!text && text.error().kind == FileError::Kind::kNotFound) return std::optional<Profile>();
    if (!text && text.error().kind != FileError::Kind::kTooLarge) return fail("Vorige bandidentiteit niet leesbaar");
  } else if (!text && text.error().kind != FileError::Kind::kTooLarge) {
    return fail("Bestaande bandidentiteit niet leesbaar; niets vervangen");
  }
  // An oversized file falls through both branches above and ends here, with the same sentence as
  // text that does not parse.
  if (!text) return fail("Bandidentiteit ongeldig; niets vervangen");
  auto profile = parse(*text);
  if (!profile) return fail("Bandidentiteit ongeldig; niets vervangen");
  VELTRA_TRY(profile->validate());
  return std::optional<Profile>(std::move(*profile));
}

}  // namespace veltra_network::suite
