/*
 * Turns a read question into the list of mixer paths to ask for. The body is first reduced to a
 * section and a small channel number; the section then picks a fixed template, and only numbers
 * are filled in, so no text from the request ends up in a path. Whatever the template yields is
 * cut down to paths the scene manifest knows and checked against a maximum count.
 */
#include <korvala_core/ruvo_read/read.hpp>

#include <algorithm>
#include <array>
#include <set>

#include <korvala_core/scenes/backup.hpp>

namespace korvala_core::ruvo_read {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kInvalidRequest = "Ongeldige leesvraag; alleen section en channel zijn toegestaan";

// Pads to two digits and never cuts: 7 becomes "07", 16 stays "16".
std::string two_digits(unsigned number) {
  std::string text = std::to_string(number);
  if (text.size() < 2) text.insert(0, "0");
  return text;
}

void add_fx_buses(std::vector<std::string>& nodes) {
  for (unsigned bus = 13; bus <= 16; ++bus) {
    nodes.push_back("/bus/" + two_digits(bus) + "/config");
    nodes.push_back("/bus/" + two_digits(bus) + "/mix");
  }
}

// Gives 15 channel parts, 4 or 5 sends and 8 bus paths, so 27 or 28 in all.
std::vector<std::string> channel_nodes(unsigned channel, unsigned own_bus) {
  static constexpr std::array<const char*, 15> kParts{"config", "delay", "preamp", "gate", "gate/filter",
                                                      "dyn",    "dyn/filter", "insert", "eq", "eq/1",
                                                      "eq/2",   "eq/3",  "eq/4",   "mix",  "grp"};
  const std::string base = "/ch/" + two_digits(channel) + "/";
  std::vector<std::string> nodes;
  for (const char* part : kParts) nodes.push_back(base + part);
  // The set drops a double send when the own bus is itself 13 to 16: own bus 3 gives five sends,
  // own bus 14 gives four.
  for (const unsigned bus : std::set<unsigned>{own_bus, 13, 14, 15, 16}) nodes.push_back(base + "mix/" + two_digits(bus));
  add_fx_buses(nodes);
  return nodes;
}

// Gives 56 paths: 8 slots with 3 each, 8 returns with 3 each, and 8 for the buses. Slot numbers
// are written without a leading zero, return numbers with one.
std::vector<std::string> fx_nodes(unsigned own_bus) {
  std::vector<std::string> nodes;
  for (unsigned slot = 1; slot <= 8; ++slot) {
    const std::string base = "/fx/" + std::to_string(slot);
    nodes.push_back(base);
    nodes.push_back(base + "/source");
    nodes.push_back(base + "/par");
  }
  for (unsigned ret = 1; ret <= 8; ++ret) {
    const std::string base = "/fxrtn/" + two_digits(ret);
    nodes.push_back(base + "/config");
    nodes.push_back(base + "/mix");
    nodes.push_back(base + "/mix/" + two_digits(own_bus));
  }
  add_fx_buses(nodes);
  return nodes;
}

std::vector<std::string> routing_nodes() {
  static constexpr std::array<std::string_view, 4> kPrefixes{"/config/routing", "/outputs/main/", "/outputs/aux/",
                                                             "/outputs/p16/"};
  std::vector<std::string> nodes;
  for (const std::string& line : scenes::manifest()) {
    // The first prefix has no closing slash, so it matches the node itself as well as everything
    // below it.
    if (std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return line.starts_with(p); })) {
      nodes.push_back(line);
    }
  }
  return nodes;
}

}  // namespace

// Takes two forms of the same question: {"section": "fx", "channel": 0} and ["fx", 0]. Both values
// are required, also where the channel can only be 0. Whether the section exists and the channel
// fits it is left to `plan`.
Result<Request> read_request(const json& body) {
  const json* section = nullptr;
  const json* channel = nullptr;
  if (body.is_object()) {
    // Size 2 with both keys present rules out any extra key.
    if (body.size() != 2 || !body.contains("section") || !body.contains("channel")) return fail(kInvalidRequest);
    section = &body["section"];
    channel = &body["channel"];
  } else if (body.is_array()) {
    if (body.size() != 2) return fail(kInvalidRequest);
    section = &body[0];
    channel = &body[1];
  } else {
    return fail(kInvalidRequest);
  }
  if (!section->is_string()) return fail(kInvalidRequest);
  std::uint64_t number = 0;
  // The unsigned test comes first because `is_number_integer` is true for unsigned values as well.
  // The signed branch serves JSON built from signed numbers; 1.0 is a float and is refused.
  if (channel->is_number_unsigned()) {
    number = channel->get<std::uint64_t>();
  } else if (channel->is_number_integer()) {
    if (channel->get<std::int64_t>() < 0) return fail(kInvalidRequest);
    number = static_cast<std::uint64_t>(channel->get<std::int64_t>());
  } else {
    return fail(kInvalidRequest);
  }
  // Keeps the cast to 8 bits exact; without it 257 would turn into channel 1.
  if (number > 255) return fail(kInvalidRequest);
  return Request{section->get<std::string>(), static_cast<std::uint8_t>(number)};
}

Result<std::vector<std::string>> plan(const Request& request, unsigned own_bus, bool beheer_view) {
  // The own bus is written into paths below, so it is checked before any section is looked at.
  if (own_bus < 1 || own_bus > 16) return fail("Persoonlijke mix ontbreekt");
  if (request.section == "channel") {
    if (request.channel < 1 || request.channel > 32) return fail("Kies kanaal 1 t/m 32");
  } else if (request.channel != 0) {
    return fail("Kanaal moet 0 zijn voor dit overzicht");
  }

  std::vector<std::string> nodes;
  if (request.section == "mix") {
    for (unsigned channel = 1; channel <= 32; ++channel) {
      nodes.push_back("/ch/" + two_digits(channel) + "/config");
      nodes.push_back("/ch/" + two_digits(channel) + "/mix/" + two_digits(own_bus));
    }
  } else if (request.section == "channels") {
    for (unsigned channel = 1; channel <= 32; ++channel) nodes.push_back("/ch/" + two_digits(channel) + "/config");
  } else if (request.section == "channel") {
    nodes = channel_nodes(request.channel, own_bus);
  } else if (request.section == "fx") {
    nodes = fx_nodes(own_bus);
  } else if (request.section == "routing") {
    if (!beheer_view) return fail("Globale uitgangsrouting is alleen beschikbaar in de native Beheer-weergave");
    nodes = routing_nodes();
  } else {
    return fail("Onbekend leesoverzicht");
  }

  // Drops template paths that the manifest lacks and keeps the order of the rest. The limit counts
  // what remains, and a dropped path is not reported as missing later, since it is never asked
  // for.
  std::erase_if(nodes, [](const std::string& path) { return !scenes::in_manifest(path); });
  if (nodes.size() > kMaxNodes) return fail("Leesoverzicht te groot");
  return nodes;
}

}  // namespace korvala_core::ruvo_read
