// The "scene/" paths: each checks its body and the caller's right, calls the catalog, the backup
// record or capture, and answers the catalog listing or a summary.
#include <korvala_core/scenes/api.hpp>

#include <array>

#include <korvala_core/api_values.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::scenes {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

constexpr const char* kNotBeheer = "Deze actie is alleen voor Beheer op een beheertoestel";

// The stricter of the two rights checks used here: `protect` settles for `require_beheer`.
Status explicit_check(const Context& c) {
  if (!c.host.explicit_beheer()) return fail(kNotBeheer);
  return {};
}

// The type test must come first, since `get_ref` throws on anything but a string. The catalog is
// thus only asked for ids that parse as a UUID.
Result<std::string> backup_id(const json& body) {
  const json& id = member_or_null(body, "id");
  if (!id.is_string() || !parses_as_uuid(id.get_ref<const std::string&>())) {
    return fail("Back-upidentiteit ontbreekt");
  }
  return id.get<std::string>();
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> version_rule(const json& version) {
  // For example 3 gives 3, while -1, 3.0 and "3" give nothing. The caller decides whether nothing
  // means 0 or an error.
  if (version.is_number_unsigned()) return version.get<std::uint64_t>();
  if (version.is_number_integer() && version.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(version.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> version_of(const json& body) { return version_rule(member_or_null(body, "version")); }

// Only a real `true` counts; a missing key, null, 1 and "true" are all false.
bool flag(const json& body, std::string_view key) {
  const json& value = member_or_null(body, key);
  return value.is_boolean() && value.get<bool>();
}

// The catalog call is an argument, so the change has already been made when this runs. The listing
// is therefore the state after the change, and a failed change gives its error instead of a
// listing.
Result<json> listing_after(const Context& c, const Status& changed) {
  if (!changed.ok()) return fail(changed.error());
  return c.catalog.list();
}

Result<json> get(Context& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  VELTRA_ASSIGN(const Entry entry, c.catalog.get(id));
  return entry_value(entry);
}

Result<json> remove(Context& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  const json& confirm = member_or_null(body, "confirm");
  // Asks for a literal `true`, so that a call with only an id removes nothing.
  if (!confirm.is_boolean() || !confirm.get<bool>()) return fail("Bevestig verwijderen van deze back-up");
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.catalog.remove(id));
}

Result<json> import(Context& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  auto backup = read_backup(member_or_null(body, "backup"));
  if (!backup.ok()) return fail("Ongeldig scènebestand");
  // A missing or unusable version becomes 0 here, unlike in the paths that report an online
  // version.
  return listing_after(c, c.catalog.insert(*backup, flag(body, "protected"), version_of(body).value_or(0)));
}

// Describes a backup without using the context, so the catalog stays as it is. "nodes" is the size
// of the manifest, not a count made in the file.
Result<json> inspect(Context&, const json& body) {
  auto backup = read_backup(member_or_null(body, "backup"));
  if (!backup.ok()) return fail("Open een volledige VELTRA-scèneback-up (.json)");
  VELTRA_TRY(backup->validate());
  return json{{"id", backup->id},
              {"name", backup->name},
              {"sha256", backup->sha256},
              {"model", backup->model},
              {"firmware", backup->firmware},
              {"model_name", veltra_network::mixer_model::name(backup->model)},
              {"nodes", manifest().size()}};
}

std::string text_or_empty(const json& description, std::string_view key) {
  const json& value = member_or_null(description, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Rebuilds a full backup from bare scene text. The text's checksum is the key: a description with
// the same checksum is looked for in the catalog first and then in the metadata the caller sent.
// The result is only returned, not added to the catalog.
Result<json> inspect_scn(Context& c, const json& body) {
  const json& scn = member_or_null(body, "scn");
  // The size is tested before the checksum is calculated over the text.
  if (!scn.is_string() || scn.get_ref<const std::string&>().size() > kMaxSceneBytes) {
    return fail("Ongeldig of te groot scènebestand");
  }
  const std::string& text = scn.get_ref<const std::string&>();
  const std::string digest = checksum(text);

  std::optional<json> description;
  for (const auto& [id, entry] : c.catalog.index().entries) {
    if (entry.backup.sha256 == digest) {
      // Written as JSON so that a catalog entry and a metadata item can be read the same way
      // below.
      description = veltra_support::record::write_value(entry.backup);
      break;
    }
  }
  const json& metadata = member_or_null(body, "metadata");
  if (!description && metadata.is_array()) {
    // Looks at no more than the first 512 items; with 600 sent, the last 88 are ignored.
    const std::size_t count = std::min<std::size_t>(metadata.size(), 512);
    for (std::size_t i = 0; i < count; ++i) {
      const json& item = metadata[i];
      if (item.is_object() && member_or_null(item, "sha256") == json(digest)) {
        description = item;
        break;
      }
    }
  }
  if (!description) {
    return fail(
        "Dit .scn-bestand mist de oorspronkelijke mixer- en firmwaregegevens. Download de volledige BACK-UP (.json) "
        "voor Korvala; het losse .scn-bestand blijft bruikbaar in X32-Edit.");
  }
  // The description only supplies the descriptive fields. Format, checksum and scene text are set
  // here, so a description can't replace them. A missing text field becomes empty and a missing
  // time 0; `validate` decides whether that will do.
  Backup backup;
  backup.format = std::string(kFormat);
  backup.id = text_or_empty(*description, "id");
  backup.name = text_or_empty(*description, "name");
  backup.model = text_or_empty(*description, "model");
  backup.firmware = text_or_empty(*description, "firmware");
  backup.created_at = version_rule(member_or_null(*description, "created_at")).value_or(0);
  backup.sha256 = digest;
  backup.scn = text;
  VELTRA_TRY(backup.validate());
  return json{{"backup", veltra_support::record::write_value(backup)}};
}

Result<json> capture(Context& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  // The right and the connection are both checked before anything is read from the mixer.
  if (!c.x32) return fail("Verbind eerst met de X32; back-up leest alleen");
  const json& given = member_or_null(body, "name");
  // The default name is used only when no string was given; an empty string is passed on as empty.
  const std::string name = veltra_support::trim(given.is_string() ? given.get<std::string>() : "X32 scène");
  VELTRA_ASSIGN(const Backup backup, Backup::capture(*c.x32, name));
  // Stored unprotected and with version 0. If storing fails, the error is returned and the backup
  // just read is lost.
  VELTRA_TRY(c.catalog.insert(backup, !kProtected, 0));
  return json{{"saved", true}, {"id", backup.id}, {"catalog", c.catalog.list()}};
}

Result<json> protect(Context& c, const json& body) {
  VELTRA_TRY(c.host.require_beheer());
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  const json& value = member_or_null(body, "protected");
  // An absent value is an error here instead of false, so a faulty call can't silently remove the
  // protection.
  if (!value.is_boolean()) return fail("Kies bewaren aan/uit");
  return listing_after(c, c.catalog.protect(id, value.get<bool>()));
}

Result<json> cloud_ack(Context& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  const auto version = version_of(body);
  // Tests presence, not value: version 0 is accepted.
  if (!version) return fail("Online versie ontbreekt");
  return listing_after(c, c.catalog.acknowledge(id, *version, flag(body, "protected")));
}

Result<json> cloud_owner(Context& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  // Without a true "can_manage", the backup is recorded as not manageable.
  return listing_after(c, c.catalog.ownership(id, flag(body, "can_manage")));
}

// Needs both the explicit right and a version; the version goes to the catalog along with the id.
Result<json> remove_online(Context& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  const auto version = version_of(body);
  if (!version) return fail("Online versie ontbreekt");
  return listing_after(c, c.catalog.remove_online(id, *version));
}

Result<json> cloud_retired(Context& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.catalog.retired_online(id));
}

Result<json> cloud_deleted(Context& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.catalog.deleted_online(id));
}

Result<json> requeue_protected(Context& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.catalog.requeue_protected(id));
}

// Ignores the body; the parameter is there to fit the handler type.
Result<json> list(Context& c, const json&) { return c.catalog.list(); }

// The handler is a plain function pointer, so each entry must have exactly this signature.
struct Path {
  std::string_view path;
  Result<json> (*handler)(Context&, const json&);
};

// Keep the number equal to the entries. Too many entries do not compile, but too few leave an
// element with an empty path and a null handler, which an empty path would then match and call.
constexpr std::array<Path, 17> kPaths = {{
    {"scene/list", list},
    {"scene/get", get},
    {"scene/remove", remove},
    {"scene/import", import},
    {"scene/inspect", inspect},
    {"scene/inspect-scn", inspect_scn},
    {"scene/capture", capture},
    {"scene/protect", protect},
    {"scene/cloud-ack", cloud_ack},
    {"scene/cloud-owner", cloud_owner},
    {"scene/remove-online", remove_online},
    {"scene/cloud-retired", cloud_retired},
    {"scene/cloud-deleted", cloud_deleted},
    {"scene/requeue-protected", requeue_protected},
    {"scene/restore-preview", restore_preview},
    {"scene/restore", restore},
    {"scene/restore-cancel", restore_cancel},
}};

}  // namespace

Result<json> api(Context& c, std::string_view path, const json& body) {
  for (const Path& entry : kPaths) {
    // Compares the whole path, so "scene/restore" does not match "scene/restore-preview" and the
    // order of the table does not matter.
    if (entry.path == path) return entry.handler(c, body);
  }
  return fail("Onbekende back-upfunctie");
}

}  // namespace korvala_core::scenes
