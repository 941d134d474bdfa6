// The scene backup record: its JSON form, the validity rules with their Dutch texts, the header
// rule and the comparison form of node lines.
#include <korvala_core/scenes/backup.hpp>

#include <set>

#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/text.hpp>
#include <veltra_support/uuid_text.hpp>
#include <veltra_support/words.hpp>

namespace korvala_core::scenes {
namespace {

using veltra_support::fail;
using veltra_support::Status;

constexpr const char* kInvalidFile = "Scènebestand of controlegetal ongeldig";
constexpr const char* kBadNodes = "Scène bevat onbekende, dubbele of ongeldige nodes";

// A control character other than the tab.
bool control_besides_tab(std::string_view text) {
  // Tests the pieces between tabs one by one: "a\tb" is checked as "a" and then "b". Without a
  // further tab, min turns npos into the text's size, so the last piece runs to the end and start
  // moves past the size, which ends the loop.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t tab = std::min(text.find('\t', start), text.size());
    if (veltra_support::has_control(text.substr(start, tab - start))) return true;
    start = tab + 1;
  }
  return false;
}

// Returns `at` itself when no white space stands there, so callers that need at least one must
// test for it first.
std::size_t skip_white(std::string_view text, std::size_t at) {
  while (const std::size_t n = veltra_support::white_space_at(text, at)) at += n;
  return at;
}

// The position just after a quoted text starting at `at`, or npos when none starts or ends there.
std::size_t quoted_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::string_view::npos;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the character after a backslash, so an escaped quote does not close the text. A
      // backslash as the last character runs off the end and gives npos.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool parses_as_uuid(std::string_view text) {
  return veltra_support::is_uuid(text, veltra_support::UuidForm::kFourForms);
}

// The lines are views into `scn`, so the text must outlive them and stay unchanged. "a\r\nb\n"
// gives "a" and "b": a final feed adds no empty line, but "a\n\nb" keeps the empty one in the
// middle.
std::vector<std::string_view> scene_lines(std::string_view scn) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < scn.size()) {
    const std::size_t feed = scn.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(scn.substr(start));
      break;
    }
    std::string_view line = scn.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

bool valid_header(std::string_view line) {
  if (line.size() > 512 || control_besides_tab(line)) return false;
  if (!line.starts_with("#4.0#")) return false;
  // Index 5 is just behind "#4.0#". White space is required here, while skip_white also accepts
  // none, so the two quoted texts may touch.
  std::size_t at = 5;
  if (veltra_support::white_space_at(line, at) == 0) return false;
  for (int quoted = 0; quoted < 2; ++quoted) {
    at = quoted_end(line, skip_white(line, at));
    if (at == std::string_view::npos) return false;
  }
  const auto words = veltra_support::split_white_space(line.substr(at));
  if (words.size() != 2 || words[1] != "1") return false;
  const std::string_view bits = words[0];
  // A percent sign with 1 to 64 binary digits: "%01" passes, "%" and "%012" do not.
  if (bits.size() < 2 || bits.size() > 65 || bits.front() != '%') return false;
  return bits.find_first_not_of("01", 1) == std::string_view::npos;
}

// Outside quotes a run of white space becomes one space, and it disappears at both ends; inside
// quotes every byte stays. So `  /a   1 "x  y" ` becomes `/a 1 "x  y"`.
std::string normalize(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool quoted = false;
  bool gap = false;
  std::size_t at = 0;
  while (at < line.size()) {
    if (!quoted) {
      if (const std::size_t n = veltra_support::white_space_at(line, at)) {
        gap = true;
        at += n;
        continue;
      }
      // The space is written only once another character follows, which is what drops trailing
      // white space.
      if (gap && !out.empty()) out += ' ';
      gap = false;
    }
    if (line[at] == '"') quoted = !quoted;
    out += line[at];
    ++at;
  }
  return out;
}

// A clock before 1970 gives 0, and validate() refuses a created_at of 0.
std::uint64_t now(const veltra_support::Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Status Backup::validate() const {
  const auto chars = veltra_support::char_count(name);
  // The order matters: `!chars` guards the dereference after it, and the size limit on scn comes
  // before the checksum, so an oversized text is never hashed.
  if (format != kFormat || !parses_as_uuid(id) || veltra_support::trim(name).empty() || !chars ||
      *chars > kMaxNameChars || veltra_support::has_control(name) || created_at == 0 || model.size() > kMaxModelBytes ||
      firmware.size() > kMaxFirmwareBytes || scn.size() > kMaxSceneBytes || sha256 != checksum(scn)) {
    return fail(kInvalidFile);
  }
  const auto lines = scene_lines(scn);
  if (lines.empty() || !valid_header(lines.front())) return fail("Niet-ondersteund scèneformaat");
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto words = veltra_support::split_white_space(line);
    if (words.empty()) return fail("Lege scèneregel");
    // The insert comes last, so only manifest addresses enter `seen`, and a repeated address fails
    // because insert reports false.
    if (words.size() < 2 || line.size() > kMaxNodeLineBytes || control_besides_tab(line) ||
        !in_manifest(words.front()) || !seen.insert(words.front()).second) {
      return fail(kBadNodes);
    }
  }
  // `seen` holds manifest addresses only, each once, so with a manifest free of repeats equal
  // sizes mean that no node is missing. The order of the node lines does not matter.
  if (seen.size() != manifest().size()) return fail("Onvolledige scène; herstel is geblokkeerd");
  return {};
}

veltra_support::Result<Backup> read_backup(const nlohmann::json& value) {
  if (!value.is_object()) return fail("geen back-upobject");
  return veltra_support::record::read_value<Backup>(value);
}

nlohmann::ordered_json write_backup(const Backup& backup) { return veltra_support::record::write_json(backup); }

}  // namespace korvala_core::scenes
