// The form of the browsers' assistant requests and of what they are shown of errors. Pure.
#include <veltra_ruvo/web/relay.hpp>

#include <algorithm>
#include <array>

#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

#include <veltra_ruvo/client.hpp>

namespace veltra_ruvo::web {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Status;

namespace {

// The whole body is limited in serialised bytes, while the texts inside it are mostly limited in
// characters, which may take several bytes each.
constexpr std::size_t kMaxBodyBytes = 300'000;
constexpr std::size_t kMaxMessageChars = 8'000;
constexpr std::size_t kMaxContextChars = 60;
constexpr std::size_t kMaxToolResults = 20;
constexpr std::size_t kMaxToolUseIdChars = 200;
constexpr std::size_t kMaxToolContentChars = 32'000;
constexpr std::size_t kMaxCardIdBytes = 128;
constexpr std::size_t kMaxSafeErrorChars = 300;

bool is_text(const json& value, const char* name) {
  const auto found = value.find(name);
  return found != value.end() && found->is_string();
}

// Throws when the member is absent or not a string, so callers test is_text first.
const std::string& text_of(const json& value, const char* name) { return value.at(name).get_ref<const std::string&>(); }

bool message_ok(const json& body) {
  if (!is_text(body, "message")) return false;
  const auto& message = text_of(body, "message");
  const auto count = veltra_support::char_count(message);
  // A text whose characters cannot be counted is refused, as is one that is empty after trimming.
  // The length is taken before trimming, so surrounding spaces count towards the 8000.
  return count && *count <= kMaxMessageChars && !veltra_support::trim(message).empty();
}

// Context is optional and so is each of its three fields, but one that is present must be a short
// string without control characters.
bool context_ok(const json& body) {
  const auto context = body.find("context");
  if (context == body.end()) return true;
  if (!keys(*context, {"version", "screen", "local_time"})) return false;
  return std::all_of(context->begin(), context->end(), [](const json& value) {
    return value.is_string() && short_text(value.get_ref<const std::string&>(), kMaxContextChars);
  });
}

bool tool_results_ok(const json& body) {
  if (!keys(body, {"tool_results", "continue"})) return false;
  const auto more = body.find("continue");
  if (more != body.end() && !more->is_boolean()) return false;
  // at() would throw without this member; validate_turn calls here only after finding it. An empty
  // list passes.
  const json& results = body.at("tool_results");
  if (!results.is_array() || results.size() > kMaxToolResults) return false;
  return std::all_of(results.begin(), results.end(), [](const json& result) {
    // Only tool_use_id is required; content and is_error are checked when present.
    if (!keys(result, {"content", "is_error", "tool_use_id"}) || !is_text(result, "tool_use_id")) return false;
    const auto& id = text_of(result, "tool_use_id");
    if (id.empty() || !short_text(id, kMaxToolUseIdChars)) return false;
    const auto content = result.find("content");
    if (content != result.end()) {
      if (!content->is_string()) return false;
      const auto count = veltra_support::char_count(content->get_ref<const std::string&>());
      if (!count || *count > kMaxToolContentChars) return false;
    }
    const auto is_error = result.find("is_error");
    return is_error == result.end() || is_error->is_boolean();
  });
}

// The member present picks the form, message first. A body with both message and tool_results is
// refused, because the message form allows only context beside it.
Status validate_turn(const json& body) {
  if (body.is_object() && body.contains("message")) {
    if (!keys(body, {"message", "context"}) || !message_ok(body)) return fail("Je bericht is leeg of te lang.");
    if (!context_ok(body)) return fail("Ongeldige Ruvo-context.");
    return {};
  }
  if (body.is_object() && body.contains("tool_results")) {
    if (!tool_results_ok(body)) return fail("Ongeldige Ruvo-actieresultaten.");
    return {};
  }
  // Compares the whole object, so {"stop": false} or a stop with an extra member is refused.
  if (body == json{{"stop", true}} || body == json{{"retry", true}}) return {};
  return fail("Ongeldige Ruvo-beurt.");
}

bool card_id_ok(const json& body) {
  if (!keys(body, {"tool_use_id"}) || !is_text(body, "tool_use_id")) return false;
  const auto& id = text_of(body, "tool_use_id");
  // The size is in bytes, which equals characters here because only ASCII letters, digits, hyphen
  // and underscore pass.
  return !id.empty() && id.size() <= kMaxCardIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool ticket_ok(const json& body) {
  return keys(body, {"ticket"}) && is_text(body, "ticket") && veltra_ruvo::uuid(text_of(body, "ticket"));
}

bool empty_object(const json& body) { return body.is_object() && body.empty(); }

}  // namespace

// Checks that no other names occur, not that the given ones are present: an empty object passes,
// so callers test required members themselves.
bool keys(const json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return false;
  return std::all_of(value.items().begin(), value.items().end(), [&](const auto& item) {
    return std::find(names.begin(), names.end(), item.key()) != names.end();
  });
}

// An empty text passes; a caller that needs content checks for that separately.
bool short_text(std::string_view text, std::size_t maximum) {
  const auto count = veltra_support::char_count(text);
  return count && *count <= maximum && !veltra_support::has_control(text);
}

// Size and encoding are checked before the kind, so they hold for every request. A kind not named
// below is refused.
Status validate(std::string_view kind, const json& body) {
  std::string text;
  try {
    text = body.dump();
  } catch (const json::exception&) {
    return fail("Te veel gegevens in één keer.");  // text that is no UTF-8 cannot be passed on
  }
  if (text.size() > kMaxBodyBytes) return fail("Te veel gegevens in één keer.");
  if (kind == "ruvo/status" || kind == "ruvo/view" || kind == "ruvo/open" || kind == "ruvo/forget") {
    if (!empty_object(body)) return fail("Deze Ruvo-aanvraag verwacht geen gegevens.");
    return {};
  }
  if (kind == "ruvo/evening") {
    if (!empty_object(body)) return fail("Geen extra gegevens toegestaan");
    return {};
  }
  if (kind == "ruvo/turn") return validate_turn(body);
  if (kind == "ruvo/help-prepare" || kind == "ruvo/agenda-prepare") {
    if (!card_id_ok(body)) return fail("Ongeldig agendavoorstel");
    return {};
  }
  if (kind == "ruvo/help-execute" || kind == "ruvo/agenda-execute") {
    if (!ticket_ok(body)) return fail("Ongeldig agendaticket");
    return {};
  }
  return fail("Deze Ruvo-webfunctie is niet toegestaan.");
}

// The zero bytes mark where each part ends: without them issuer "ab" with grant "c" would hash
// like "a" with "bc". The same pair gives the same key, which retain and revoke rely on to find a
// record, so changing the text would orphan stored records.
std::string client_key(std::string_view issuer, std::string_view grant_id) {
  std::string text = "VELTRA-RUVO-WEB-1";
  text.push_back('\0');
  text.append(issuer);
  text.push_back('\0');
  text.append(grant_id);
  return veltra_support::hex_lower(veltra_support::sha256(text));
}

json error(std::string_view text) { return json{{"error", std::string(text)}}; }

// Builds a new object from a fixed list of names, so other details of an error do not reach the
// browser. An error without a text gets a general one, and a long text is cut at 300 characters.
json safe_error(const json& error) {
  json safe = json::object();
  // For a value that is no object, end() stands in for "not found", so the test below never
  // dereferences it.
  const auto text = error.is_object() ? error.find("error") : error.end();
  safe["error"] = text != error.end() && text->is_string()
                      ? veltra_support::truncate_chars(text->get_ref<const std::string&>(), kMaxSafeErrorChars)
                      : std::string("Ruvo niet bereikbaar");
  if (!error.is_object()) return safe;
  for (const char* name : {"reason", "retry", "outdated", "expired", "not_configured", "status"}) {
    const auto found = error.find(name);
    if (found != error.end()) safe[name] = *found;
  }
  return safe;
}

// True when either flag is the boolean true or the status is 404 or 410. A flag holding the string
// "true" or a status that is not an integer does not count.
bool expired(const json& error) {
  if (!error.is_object()) return false;
  for (const char* name : {"outdated", "expired"}) {
    const auto found = error.find(name);
    if (found != error.end() && *found == true) return true;
  }
  const auto status = error.find("status");
  return status != error.end() && status->is_number_integer() && (*status == 404 || *status == 410);
}

}  // namespace veltra_ruvo::web
