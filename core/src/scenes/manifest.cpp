// The built-in list of scene nodes, generated section by section: configuration, input
// channels, aux inputs, FX returns, mix buses, matrices, main buses, DCA groups, effects,
// outputs and head amplifiers.
#include <korvala_core/scenes/backup.hpp>

#include <algorithm>
#include <initializer_list>

namespace korvala_core::scenes {
namespace {

// Pads with zeros on the left up to the width and never shortens: 7 at width 2 gives "07", 127 at
// width 3 stays "127".
std::string digits(int value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  return text;
}

// Appends, for each number from first to last inclusive, the prefix, the padded number and every
// suffix in turn. An empty suffix yields the bare node, so "/dca/" with {"", "/config"} gives
// "/dca/1", "/dca/1/config", "/dca/2" and so on.
void indexed(std::vector<std::string>& out, std::string_view prefix, int first, int last, int width,
             const std::vector<std::string>& suffixes) {
  for (int i = first; i <= last; ++i) {
    const std::string base = std::string(prefix) + digits(i, width);
    for (const auto& suffix : suffixes) out.push_back(base + suffix);
  }
}

std::vector<std::string> numbered(std::string_view stem, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::string(stem) + std::to_string(i));
  return out;
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Send numbers have two digits, "/mix/01", whereas numbered leaves them unpadded, as in "/eq/1".
// The two forms are not interchangeable, since in_manifest compares exact text.
std::vector<std::string> mix_sends(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back("/mix/" + digits(i, 2));
  return out;
}

// The order of the sections here is the order in which manifest() lists the addresses.
std::vector<std::string> build() {
  std::vector<std::string> out;
  for (const char* address :
       {"/config/chlink", "/config/auxlink", "/config/fxlink", "/config/buslink", "/config/mtxlink", "/config/mute",
        "/config/linkcfg", "/config/mono", "/config/solo", "/config/talk", "/config/talk/A", "/config/talk/B",
        "/config/osc", "/config/userrout/out", "/config/userrout/in", "/config/routing", "/config/routing/IN",
        "/config/routing/AES50A", "/config/routing/AES50B", "/config/routing/CARD", "/config/routing/OUT",
        "/config/routing/PLAY", "/config/userctrl/A", "/config/userctrl/A/enc", "/config/userctrl/A/btn",
        "/config/userctrl/B", "/config/userctrl/B/enc", "/config/userctrl/B/btn", "/config/userctrl/C",
        "/config/userctrl/C/enc", "/config/userctrl/C/btn", "/config/tape", "/config/amixenable", "/config/dp48",
        "/config/dp48/assign", "/config/dp48/link", "/config/dp48/grpname"}) {
    out.emplace_back(address);
  }
  const auto eq4 = numbered("/eq/", 1, 4);
  const auto eq6 = numbered("/eq/", 1, 6);
  // Each channel gets 32 suffixes: 9 fixed ones, 4 for eq, "/mix", 16 sends and 2 at the end. With
  // 32 channels that makes 1024 addresses.
  indexed(out, "/ch/", 1, 32, 2,
          join({{"/config", "/delay", "/preamp", "/gate", "/gate/filter", "/dyn", "/dyn/filter", "/insert", "/eq"},
                eq4, {"/mix"}, mix_sends(16), {"/grp", "/automix"}}));
  indexed(out, "/auxin/", 1, 8, 2, join({{"/config", "/preamp", "/eq"}, eq4, {"/mix"}, mix_sends(16), {"/grp"}}));
  indexed(out, "/fxrtn/", 1, 8, 2, join({{"/config", "/eq"}, eq4, {"/mix"}, mix_sends(16), {"/grp"}}));
  // Shared by the buses and both mains below, so a change here alters all of them. It holds 5 + 6
  // + 1 + 6 + 1 = 19 suffixes.
  const auto bus_suffixes =
      join({{"/config", "/dyn", "/dyn/filter", "/insert", "/eq"}, eq6, {"/mix"}, mix_sends(6), {"/grp"}});
  indexed(out, "/bus/", 1, 16, 2, bus_suffixes);
  indexed(out, "/mtx/", 1, 6, 2,
          join({{"/config", "/preamp", "/dyn", "/dyn/filter", "/insert", "/eq"}, eq6, {"/mix", "/grp"}}));
  for (const char* main : {"/main/st", "/main/m"}) {
    for (const auto& suffix : bus_suffixes) out.push_back(main + suffix);
  }
  indexed(out, "/dca/", 1, 8, 1, {"", "/config"});
  for (int fx = 1; fx <= 8; ++fx) {
    const std::string base = "/fx/" + std::to_string(fx);
    out.push_back(base);
    // Only numbers 1 to 4 have a source node, so this loop adds 8 * 2 + 4 = 20 addresses.
    if (fx <= 4) out.push_back(base + "/source");
    out.push_back(base + "/par");
  }
  indexed(out, "/outputs/main/", 1, 16, 2, {"", "/delay"});
  indexed(out, "/outputs/aux/", 1, 6, 2, {""});
  indexed(out, "/outputs/p16/", 1, 16, 2, {"", "/iQ"});
  for (const char* output : {"/outputs/aes/01", "/outputs/aes/02", "/outputs/rec/01", "/outputs/rec/02"}) {
    out.emplace_back(output);
  }
  // This range starts at zero and uses three digits: "/headamp/000" up to "/headamp/127", 128
  // addresses.
  indexed(out, "/headamp/", 0, 127, 3, {""});
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. The list is in build order, not sorted.
const std::vector<std::string>& manifest() {
  static const std::vector<std::string> addresses = build();
  return addresses;
}

// Looks for an exact match: "/ch/01/mix" is found, "/ch/1/mix" is not. The search needs a sorted
// list, so it uses its own sorted copy and leaves the order of manifest() alone.
bool in_manifest(std::string_view address) {
  static const std::vector<std::string> sorted = [] {
    auto copy = manifest();
    std::sort(copy.begin(), copy.end());
    return copy;
  }();
  // The string_view comparison orders text just as the sort did, which binary_search requires, and
  // it avoids making a string for each lookup.
  return std::binary_search(sorted.begin(), sorted.end(), address,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace korvala_core::scenes
