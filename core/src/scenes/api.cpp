// The "scene/" paths of the app API: each checks its body and the caller's right, calls the
// catalog, the backup record or capture, and answers the catalog listing or a summary.
#include <korvala_core/controller.hpp>

#include <array>

#include <korvala_core/api_values.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <korvala_core/scenes/restore_flow.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

constexpr const char* kNotBeheer = "Deze actie is alleen voor Beheer op een beheertoestel";

Status explicit_check(const Controller& c) {
  if (!c.explicit_beheer()) return fail(kNotBeheer);
  return {};
}

Result<std::string> backup_id(const json& body) {
  const json& id = member_or_null(body, "id");
  if (!id.is_string() || !scenes::parses_as_uuid(id.get_ref<const std::string&>())) {
    return fail("Back-upidentiteit ontbreekt");
  }
  return id.get<std::string>();
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> version_rule(const json& version) {
  if (version.is_number_unsigned()) return version.get<std::uint64_t>();
  if (version.is_number_integer() && version.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(version.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> version_of(const json& body) { return version_rule(member_or_null(body, "version")); }

bool flag(const json& body, std::string_view key) {
  const json& value = member_or_null(body, key);
  return value.is_boolean() && value.get<bool>();
}

Result<json> listing_after(const Controller& c, const Status& changed) {
  if (!changed.ok()) return fail(changed.error());
  return c.scenes.list();
}

Result<json> get(Controller& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  VELTRA_ASSIGN(const scenes::Entry entry, c.scenes.get(id));
  return scenes::entry_value(entry);
}

Result<json> remove(Controller& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  const json& confirm = member_or_null(body, "confirm");
  if (!confirm.is_boolean() || !confirm.get<bool>()) return fail("Bevestig verwijderen van deze back-up");
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.scenes.remove(id));
}

Result<json> import(Controller& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  auto backup = scenes::read_backup(member_or_null(body, "backup"));
  if (!backup.ok()) return fail("Ongeldig scènebestand");
  return listing_after(c, c.scenes.insert(*backup, flag(body, "protected"), version_of(body).value_or(0)));
}

Result<json> inspect(Controller&, const json& body) {
  auto backup = scenes::read_backup(member_or_null(body, "backup"));
  if (!backup.ok()) return fail("Open een volledige VELTRA-scèneback-up (.json)");
  VELTRA_TRY(backup->validate());
  return json{{"id", backup->id},
              {"name", backup->name},
              {"sha256", backup->sha256},
              {"model", backup->model},
              {"firmware", backup->firmware},
              {"model_name", veltra_network::mixer_model::name(backup->model)},
              {"nodes", scenes::manifest().size()}};
}

std::string text_or_empty(const json& description, std::string_view key) {
  const json& value = member_or_null(description, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Result<json> inspect_scn(Controller& c, const json& body) {
  const json& scn = member_or_null(body, "scn");
  if (!scn.is_string() || scn.get_ref<const std::string&>().size() > scenes::kMaxSceneBytes) {
    return fail("Ongeldig of te groot scènebestand");
  }
  const std::string& text = scn.get_ref<const std::string&>();
  const std::string digest = scenes::checksum(text);

  std::optional<json> description;
  for (const auto& [id, entry] : c.scenes.index().entries) {
    if (entry.backup.sha256 == digest) {
      description = veltra_support::record::write_value(entry.backup);
      break;
    }
  }
  const json& metadata = member_or_null(body, "metadata");
  if (!description && metadata.is_array()) {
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
  scenes::Backup backup;
  backup.format = std::string(scenes::kFormat);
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

Result<json> capture(Controller& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  if (!c.x32) return fail("Verbind eerst met de X32; back-up leest alleen");
  const json& given = member_or_null(body, "name");
  const std::string name = veltra_support::trim(given.is_string() ? given.get<std::string>() : "X32 scène");
  VELTRA_ASSIGN(const scenes::Backup backup, scenes::Backup::capture(*c.x32, name));
  VELTRA_TRY(c.scenes.insert(backup, false, 0));
  return json{{"saved", true}, {"id", backup.id}, {"catalog", c.scenes.list()}};
}

Result<json> protect(Controller& c, const json& body) {
  VELTRA_TRY(c.require_beheer());
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  const json& value = member_or_null(body, "protected");
  if (!value.is_boolean()) return fail("Kies bewaren aan/uit");
  return listing_after(c, c.scenes.protect(id, value.get<bool>()));
}

Result<json> cloud_ack(Controller& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  const auto version = version_of(body);
  if (!version) return fail("Online versie ontbreekt");
  return listing_after(c, c.scenes.acknowledge(id, *version, flag(body, "protected")));
}

Result<json> cloud_owner(Controller& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.scenes.ownership(id, flag(body, "can_manage")));
}

Result<json> remove_online(Controller& c, const json& body) {
  VELTRA_TRY(explicit_check(c));
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  const auto version = version_of(body);
  if (!version) return fail("Online versie ontbreekt");
  return listing_after(c, c.scenes.remove_online(id, *version));
}

Result<json> cloud_retired(Controller& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.scenes.retired_online(id));
}

Result<json> cloud_deleted(Controller& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.scenes.deleted_online(id));
}

Result<json> requeue_protected(Controller& c, const json& body) {
  VELTRA_ASSIGN(const std::string id, backup_id(body));
  return listing_after(c, c.scenes.requeue_protected(id));
}

Result<json> list(Controller& c, const json&) { return c.scenes.list(); }

struct Path {
  std::string_view path;
  Result<json> (*handler)(Controller&, const json&);
};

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
    {"scene/restore-preview", scenes::restore_preview},
    {"scene/restore", scenes::restore},
    {"scene/restore-cancel", scenes::restore_cancel},
}};

}  // namespace

Result<json> Controller::scene_backup_api(std::string_view path, const json& body) {
  for (const Path& entry : kPaths) {
    if (entry.path == path) return entry.handler(*this, body);
  }
  return fail("Onbekende back-upfunctie");
}

}  // namespace korvala_core
