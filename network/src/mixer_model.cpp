/*
 * Looks up mixer models in one fixed table and decides from it what may be shown, restored or
 * operated. Callers pass model text in loose spelling; normalize() brings it to the table's form
 * and find() returns the row, on which names, preamp counts and scene compatibility rest. A
 * separate path parses the input routing text and refuses it unless its first four blocks are AN
 * or CARD blocks of eight. Nothing here keeps state between calls.
 */
#include <veltra_network/mixer_model.hpp>

#include <veltra_support/words.hpp>

#include <array>
#include <optional>
#include <vector>

namespace veltra_network::mixer_model {
namespace {

// The string views point at literals, so rows and pointers to them stay valid for the whole run.
struct Model {
  std::string_view code;
  std::string_view display_name;
  std::uint8_t local_preamps;
};

// Codes must be in normalize()'s form, upper case without spaces, or find() cannot match them.
// Several codes may share a display name: "X32 Compact" becomes X32COMPACT, which has its own row
// beside X32C.
constexpr std::array<Model, 10> kModels{{
    {"X32", "X32", 32},
    {"X32C", "X32 Compact", 16},
    {"X32COMPACT", "X32 Compact", 16},
    {"X32P", "X32 Producer", 16},
    {"X32PRODUCER", "X32 Producer", 16},
    {"X32RACK", "X32 Rack", 16},
    {"X32CORE", "X32 Core", 0},
    {"M32", "M32", 32},
    {"M32R", "M32R", 16},
    {"M32C", "M32C", 0},
}};

const Model* find(std::string_view model) {
  const std::string code = normalize(model);
  for (const auto& row : kModels) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

bool producer_or_rack(std::string_view normalized) {
  return normalized == "X32P" || normalized == "X32PRODUCER" || normalized == "X32RACK";
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Empty pieces are kept, so "A--B" gives three pieces and an empty text gives one. The views point
// into the caller's text.
std::vector<std::string_view> split_hyphen(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t hyphen = text.find('-', start);
    if (hyphen == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, hyphen - start));
    start = hyphen + 1;
  }
}

// An optional "+" then one or more decimal digits, at most 255.
std::optional<unsigned> read_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow: "300" stops at its third
    // digit.
    if (value > 255) return std::nullopt;
  }
  return value;
}

constexpr const char* kFohMessage =
    "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op het podium.";

veltra_support::Status check_block(std::string_view piece) {
  // AN also begins with A, so it has to be excluded here or local inputs would be refused with the
  // A and B blocks.
  if (piece.starts_with('B') || (piece.starts_with('A') && !piece.starts_with("AN"))) {
    return veltra_support::fail(kFohMessage);
  }
  std::string_view rest;
  if (piece.starts_with("AN")) {
    rest = piece.substr(2);
  } else if (piece.starts_with("CARD")) {
    rest = piece.substr(4);
  } else {
    return veltra_support::fail("Onbekende ingangsrouting; bediening geblokkeerd");
  }
  const std::size_t hyphen = rest.find('-');
  if (hyphen == std::string_view::npos) return veltra_support::fail("Onbekend ingangsblok");
  // "AN9-16" leaves "9-16", which passes: 9 % 8 is 1 and 16 is 9 + 7. "AN2-9" fails on its start
  // and "AN33-40" on its end.
  const auto start = read_u8(rest.substr(0, hyphen));
  const auto end = read_u8(rest.substr(hyphen + 1));
  if (!start || !end) return veltra_support::fail("Onbekend ingangsblok");
  // Unsigned arithmetic on the widened values: a start of 249 must not wrap round to end 0.
  if (*start % 8 != 1 || *end != *start + 7 || *end > 32) {
    return veltra_support::fail("Ongeldig ingangsblok; bediening geblokkeerd");
  }
  return {};
}

}  // namespace

// Drops space characters and raises ASCII letters, so "x32 rack" becomes "X32RACK". Tabs and other
// bytes stay as they are.
std::string normalize(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  for (char c : model) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

bool supported(std::string_view model) { return find(model) != nullptr; }

// An unknown model comes back exactly as given, not normalized.
std::string name(std::string_view model) {
  const Model* row = find(model);
  return std::string(row != nullptr ? row->display_name : model);
}

nlohmann::json names() {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : kModels) out[std::string(row.code)] = std::string(row.display_name);
  return out;
}

std::uint8_t local_preamps(std::string_view model) {
  const Model* row = find(model);
  // An unknown model gets 32, the highest count in the table.
  return row != nullptr ? row->local_preamps : 32;
}

bool scene_compatible(std::string_view backup_model, std::string_view mixer_model) {
  if (!supported(backup_model) || !supported(mixer_model)) return false;
  // Comparing display names rather than codes makes aliases equal, such as X32C and X32COMPACT.
  // The next line adds the one pairing across names, Producer with Rack.
  if (name(backup_model) == name(mixer_model)) return true;
  return producer_or_rack(normalize(backup_model)) && producer_or_rack(normalize(mixer_model));
}

// True for a known model followed by three two-digit hex pieces, such as "X32-0A-1B-2C".
bool default_network_name(std::string_view network_name) {
  const auto pieces = split_hyphen(network_name);
  if (pieces.size() != 4 || !supported(pieces[0])) return false;
  for (std::size_t i = 1; i < 4; ++i) {
    if (pieces[i].size() != 2 || !hex_digit(pieces[i][0]) || !hex_digit(pieces[i][1])) return false;
  }
  return true;
}

nlohmann::json describe(std::string_view model, std::string_view network_name, std::string_view host,
                        std::string_view firmware) {
  const std::string model_name = name(model);
  std::string label = model_name;
  const auto add = [&label](std::string_view piece) {
    label += " \u00b7 ";
    label += piece;
  };
  // The network name joins the label only when it tells the reader something new: a default name
  // or a repeat of the model is left out. Model X32RACK named "Podium" gives "X32 Rack · Podium".
  if (!network_name.empty() && !default_network_name(network_name) && normalize(network_name) != normalize(model)) {
    add(network_name);
  }
  if (!host.empty()) add(host);
  if (!firmware.empty()) add("firmware " + std::string(firmware));
  return nlohmann::json{
      {"firmware", std::string(firmware)}, {"host", std::string(host)},       {"label", label},
      {"model", std::string(model)},       {"model_name", model_name},        {"name", std::string(network_name)},
  };
}

std::string mismatch(std::string_view backup_model, std::string_view mixer_model) {
  return "Back-up is van een " + name(backup_model) + ", deze mixer is een " + name(mixer_model) +
         ". Gebruik voor migratie X32-Edit";
}

veltra_support::Status require_stage_routing(std::string_view routing) {
  if (routing.starts_with('/')) {
    if (routing.starts_with("/config/routing/IN ")) {
      // 19 is the length of the matched prefix with its trailing space, and 21 below that of the
      // PLAY one; each number must change with its text.
      routing.remove_prefix(19);
    } else if (routing.starts_with("/config/routing/PLAY ")) {
      routing.remove_prefix(21);
    } else {
      return veltra_support::fail("Ingangsrouting niet bevestigd; bediening geblokkeerd");
    }
  }
  const auto pieces = veltra_support::split_white_space(routing);
  if (pieces.size() < 4) return veltra_support::fail("Ingangsrouting onvolledig; bediening geblokkeerd");
  // Only the first four blocks are judged; later pieces are ignored. The first refusal is returned
  // as it stands.
  for (std::size_t i = 0; i < 4; ++i) {
    auto checked = check_block(pieces[i]);
    if (!checked.ok()) return checked;
  }
  return {};
}

}  // namespace veltra_network::mixer_model
