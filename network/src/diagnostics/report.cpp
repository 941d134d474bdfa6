// Normalised app parts, the report with its size limit, and the check of a received report.
#include <array>
#include <charconv>

#include <veltra_network/companion.hpp>
#include <veltra_network/diagnostics.hpp>
#include <veltra_network/gateway.hpp>

namespace veltra_network::diagnostics {
namespace {

using json = nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Up to this value a double holds every whole number exactly, so a reader that parses JSON numbers
// as doubles sees the same count.
constexpr std::uint64_t kMaxCount = 9'007'199'254'740'991ULL;  // 2^53 - 1
constexpr std::size_t kMaxOutdated = 15;
// report() ignores parts beyond this number, while validate() refuses a list that is longer.
constexpr std::size_t kMaxApps = 3;

constexpr std::array<std::string_view, 5> kRoster = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};
constexpr std::array<std::string_view, 5> kPlatforms = {"mac", "web", "linux", "android", "windows"};

bool roster_name(const json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  for (auto entry : kRoster) {
    if (entry == name) return true;
  }
  return false;
}

bool app_id(const json& value) {
  return value.is_string() && companion::app_from_id(value.get_ref<const std::string&>()).has_value();
}

// The JSON library keeps signed and unsigned integers apart, and a count may arrive as either. A
// negative number or a float, even 3.0, gives nothing; a value above kMaxCount is lowered to it.
std::optional<std::uint64_t> count(const json& value) {
  if (value.is_number_unsigned()) return std::min(value.get<std::uint64_t>(), kMaxCount);
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return std::min(static_cast<std::uint64_t>(value.get<std::int64_t>()), kMaxCount);
  }
  return std::nullopt;
}

// A missing section becomes an empty object, and fields() does the same for one of the wrong type,
// so app() can rely on getting an object to write or extend.
json section(const json& part, const char* key, std::span<const std::string_view> booleans,
             std::span<const std::string_view> texts, std::span<const std::string_view> counts) {
  const auto found = part.find(key);
  if (found == part.end()) return json::object();
  return fields(*found, booleans, texts, counts);
}

// Redacts first, then drops empty results and trims last, so blank lines take no room from real
// ones. The newest lines are at the end: with a limit of 30, a list of 34 kept lines loses its
// first 4.
json log_lines(const json& lines) {
  json out = json::array();
  if (!lines.is_array()) return out;
  for (const auto& line : lines) {
    if (!line.is_string()) continue;
    std::string kept = text(line.get_ref<const std::string&>());
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  if (out.size() > kMaxLogLines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
  return out;
}

// Built up from nothing, so unlisted keys of the given band do not pass. The keys outdated and
// role are present even when the input is no object, as an empty list and null.
json band_summary(const json& given) {
  constexpr std::array<std::string_view, 2> kCounts = {"online_count", "unknown_count"};
  json band = fields(given, {}, {}, kCounts);
  json role = nullptr;
  json outdated = json::array();
  if (given.is_object()) {
    const auto r = given.find("role");
    if (r != given.end() && r->is_string()) {
      const auto& text_role = r->get_ref<const std::string&>();
      if (text_role == "self" || text_role == "follower" || text_role == "leader") role = text_role;
    }
    const auto list = given.find("outdated");
    if (list != given.end() && list->is_array()) {
      // The limit counts the entries looked at, not those accepted: if the first 15 of 20 are
      // malformed, the list stays empty.
      for (std::size_t i = 0; i < list->size() && i < kMaxOutdated; ++i) {
        const json& entry = (*list)[i];
        if (!entry.is_object()) continue;
        const auto member = entry.find("member");
        const auto app = entry.find("app");
        if (member == entry.end() || app == entry.end() || !roster_name(*member) || !app_id(*app)) continue;
        const auto v = entry.find("version");
        // An entry without a usable version stays in the list with null, since member and app
        // alone still tell what is outdated.
        outdated.push_back(json{{"app", *app}, {"member", *member}, {"version", version(v == entry.end() ? json() : *v)}});
      }
    }
  }
  band["outdated"] = std::move(outdated);
  band["role"] = std::move(role);
  return band;
}

// Takes one number of a version, with an optional leading plus. The digit loop refuses anything
// else before the conversion, and the bound is that of 32 bits: 4294967295 passes, 4294967296 does
// not, and a number too long for 64 bits already fails in from_chars.
bool version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc() && end == part.data() + part.size() && value <= 4'294'967'295ULL;
}

}  // namespace

// By default dump() throws on invalid UTF-8; here such bytes are replaced instead, so measuring a
// report cannot fail on them. The length of this form is what report() and validate() hold against
// kMaxReportBytes.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Copies just the listed keys, and those only when their type fits. A missing or mistyped value
// leaves its key out rather than setting null, and texts go through text(), so no raw string
// reaches the result.
json fields(const json& source, std::span<const std::string_view> booleans, std::span<const std::string_view> texts,
            std::span<const std::string_view> counts) {
  json out = json::object();
  if (!source.is_object()) return out;
  for (auto key : booleans) {
    const auto found = source.find(key);
    if (found != source.end() && found->is_boolean()) out[std::string(key)] = *found;
  }
  for (auto key : texts) {
    const auto found = source.find(key);
    if (found != source.end() && found->is_string()) out[std::string(key)] = text(found->get_ref<const std::string&>());
  }
  for (auto key : counts) {
    const auto found = source.find(key);
    if (found == source.end()) continue;
    if (const auto n = count(*found)) out[std::string(key)] = *n;
  }
  return out;
}

// Accepts exactly three numbers with dots between them and returns the value unchanged, so a plus
// sign or leading zeros survive. "1.2.3" passes; "1.2" has too few parts, "1..3" has an empty one,
// and both give null.
json version(const json& value) {
  if (!value.is_string()) return nullptr;
  const std::string_view text_value = value.get_ref<const std::string&>();
  if (text_value.size() >= 32) return nullptr;
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text_value.find('.', start);
    const auto part = text_value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!version_part(part)) return nullptr;
    ++parts;
    // Without a further dot the part just checked was the last; a trailing dot does not end here
    // but leads to an empty part, which version_part() refuses.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3 ? value : json(nullptr);
}

// Rebuilds a part key by key, so whatever is not named here is lost. Only a missing or unknown app
// id makes it fail; other bad values turn into null, false or an empty list, or are left out of
// their section.
Result<json> app(const json& part) {
  if (!part.is_object()) return fail("Onbekende diagnose-app");
  const auto id = part.find("app");
  if (id == part.end() || !app_id(*id)) return fail("Onbekende diagnose-app");
  // A missing key reads as null, which the type checks below treat just like a value of the wrong
  // type.
  const auto get = [&](const char* key) {
    const auto found = part.find(key);
    return found == part.end() ? json() : *found;
  };
  constexpr std::array<std::string_view, 1> kMixerBooleans = {"connected"};
  constexpr std::array<std::string_view, 3> kMixerTexts = {"firmware", "last_error", "model"};
  constexpr std::array<std::string_view, 4> kNetworkBooleans = {"bridge_active", "bridge_available",
                                                                "direct_internet", "wifi"};
  constexpr std::array<std::string_view, 2> kNetworkCounts = {"bytes_today", "requests_today"};
  constexpr std::array<std::string_view, 2> kRecorderBooleans = {"connected", "prepared"};
  constexpr std::array<std::string_view, 1> kRecorderTexts = {"last_error"};
  constexpr std::array<std::string_view, 2> kRuvoTexts = {"last_error", "status"};

  json out = json::object();
  out["app"] = *id;
  const json available = get("available");
  out["available"] = available.is_boolean() ? available : json(false);
  out["latest_version"] = version(get("latest_version"));
  out["logs"] = log_lines(get("logs"));
  out["mixer"] = section(part, "mixer", kMixerBooleans, kMixerTexts, {});
  out["network"] = section(part, "network", kNetworkBooleans, {}, kNetworkCounts);
  json platform = nullptr;
  // Compared letter for letter with the known platforms; another spelling leaves null.
  if (const json given = get("platform"); given.is_string()) {
    for (auto entry : kPlatforms) {
      if (entry == given.get_ref<const std::string&>()) platform = given;
    }
  }
  out["platform"] = std::move(platform);
  out["recorder"] = section(part, "recorder", kRecorderBooleans, kRecorderTexts, {});
  json ruvo = section(part, "ruvo", {}, kRuvoTexts, {});
  // The role is a choice between two words and not free text, so it is checked here instead of
  // being listed in kRuvoTexts. With any other value the key is absent, which collect() reads as
  // not beheer.
  if (const json given = get("ruvo"); given.is_object()) {
    const auto role = given.find("role");
    if (role != given.end() && role->is_string() && (*role == "beheer" || *role == "member")) ruvo["role"] = *role;
  }
  out["ruvo"] = std::move(ruvo);
  out["version"] = version(get("version"));
  return out;
}

// Joins the remembered lines with those the part brings along and passes the whole through app().
// A part that is no object reaches app() as it is and fails there.
Result<json> snapshot(const json& part) {
  std::string key;
  if (part.is_object()) {
    const auto id = part.find("app");
    if (id != part.end() && id->is_string()) key = id->get<std::string>();
  }
  json lines = json::array();
  // Remembered lines go first because log_lines() trims from the front: with a limit of 30, 30
  // remembered and 5 own lines leave 25 remembered and the 5 own.
  for (auto& line : logs(key)) lines.push_back(std::move(line));
  if (part.is_object()) {
    const auto own = part.find("logs");
    if (own != part.end() && own->is_array()) {
      for (const auto& line : *own) {
        if (line.is_string()) lines.push_back(text(line.get_ref<const std::string&>()));
      }
    }
  }
  json completed = part;
  if (completed.is_object()) completed["logs"] = std::move(lines);
  return app(completed);
}

// Translates the bridge status into the keys of the network section. Null stands for unknown: once
// this goes through app(), fields() drops such keys, as null is neither a boolean nor a count. The
// call blocks while the bridge is asked.
json network() {
  const json status = gateway::transport_status();
  const auto copy = [&](const char* key) {
    if (!status.is_object()) return json();
    const auto found = status.find(key);
    return found == status.end() ? json() : *found;
  };
  return json{{"bridge_active", copy("mobile_tunnel_active")},
              {"bridge_available", copy("available")},
              {"bytes_today", copy("bytes_today")},
              {"direct_internet", nullptr},
              {"requests_today", copy("requests_today")},
              {"wifi", nullptr}};
}

// Normalises the parts and then shortens the logs until the whole fits. An unknown member becomes
// an empty string and a clock before 1970 gives 0; neither makes the report fail.
Result<json> report(std::string_view member, const std::vector<json>& parts, const std::optional<json>& band,
                    const veltra_support::Clock& clock) {
  json out = json::object();
  out["protocol"] = kProtocol;
  const json member_value = std::string(member);
  out["member"] = roster_name(member_value) ? member_value : json("");
  out["generated_at"] = std::max<std::int64_t>(clock.unix_seconds(), 0);
  json apps = json::array();
  for (std::size_t i = 0; i < parts.size() && i < kMaxApps; ++i) {
    VELTRA_ASSIGN(json normalised, app(parts[i]));
    apps.push_back(std::move(normalised));
  }
  out["apps"] = std::move(apps);
  if (band) out["band"] = band_summary(*band);

  // Each round takes the oldest line from every app that still has one and measures again. With 2,
  // 0 and 30 lines, two rounds empty the first app and after that the third alone shrinks. A round
  // removes at least one line or ends the loop, so it cannot run on.
  while (compact(out).size() > kMaxReportBytes) {
    bool removed = false;
    for (auto& part : out["apps"]) {
      auto& lines = part["logs"];
      if (lines.empty()) continue;
      lines.erase(lines.begin());
      removed = true;
    }
    // Nothing but log lines is given up, so a report that is too large without them is refused.
    if (!removed) return fail("Diagnose te groot");
  }
  return out;
}

// Does not hand the received object on but builds a new one through report(), so unlisted keys
// vanish and the texts are redacted here too, whatever the sender did. The size is checked before
// that work starts, and on the compact form, so white space in the received text does not count.
Result<json> validate(const json& received) {
  if (!received.is_object()) return fail("Diagnose ongeldig of te groot");
  const auto protocol = received.find("protocol");
  if (protocol == received.end() || *protocol != kProtocol || compact(received).size() > kMaxReportBytes) {
    return fail("Diagnose ongeldig of te groot");
  }
  const auto apps = received.find("apps");
  if (apps == received.end() || !apps->is_array() || apps->empty() || apps->size() > kMaxApps) {
    return fail("Diagnose-apps ontbreken");
  }
  const auto member = received.find("member");
  // A missing or non-string member is not refused; like a name outside the roster it ends up as an
  // empty string.
  const std::string member_text = member != received.end() && member->is_string() ? member->get<std::string>() : "";
  const auto band = received.find("band");
  std::optional<json> summary;
  if (band != received.end()) summary = *band;
  VELTRA_ASSIGN(json rebuilt, report(member_text, std::vector<json>(apps->begin(), apps->end()), summary));
  const auto generated = received.find("generated_at");
  if (generated == received.end() || !(generated->is_number_unsigned() ||
                                        (generated->is_number_integer() && generated->get<std::int64_t>() >= 0))) {
    return fail("Diagnosetijd ontbreekt");
  }
  // report() has stamped the current time; the sender's own time goes back in its place, as it
  // tells when the report was made.
  rebuilt["generated_at"] = *generated;
  return rebuilt;
}

}  // namespace veltra_network::diagnostics
