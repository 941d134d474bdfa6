/*
 * Fills a parameter store with the state of a freshly started mixer: identity answers, link
 * switches, routing nodes, then sends and strips. Round values such as 0.75 are written first, and
 * a last pass moves them onto the console's grids, so anything set after that pass would miss it.
 */
#include <x32sim/defaults.hpp>

#include <x32sim/value_grid.hpp>

namespace x32sim {
namespace {

// Each source gets three parameters per bus and four of its own: "/ch" with 32 sources and 16
// buses makes 32 * 16 * 3 + 32 * 4 = 1664 entries.
void install_sends(ParamStore& store, const std::string& prefix, int sources, int buses) {
  for (int source = 1; source <= sources; ++source) {
    for (int bus = 1; bus <= buses; ++bus) {
      const std::string base = prefix + "/" + two_digits(source) + "/mix/" + two_digits(bus);
      store.set(base + "/level", {Arg::Float(0.0f)});
      store.set(base + "/pan", {Arg::Float(0.5f)});
      store.set(base + "/on", {Arg::Int(1)});
    }
    const std::string strip = prefix + "/" + two_digits(source);
    store.set(strip + "/mix/fader", {Arg::Float(0.75f)});
    store.set(strip + "/mix/on", {Arg::Int(1)});
    store.set(strip + "/config/name", {Arg::Text("")});
    store.set(strip + "/config/color", {Arg::Int(0)});
  }
}

}  // namespace

// Pads to at least two digits and never cuts: 7 gives "07", 16 stays "16".
std::string two_digits(int number) {
  std::string text = std::to_string(number);
  return text.size() < 2 ? "0" + text : text;
}

std::vector<Arg> info_answer(const Identity& identity) {
  return {Arg::Text("V2.07"), Arg::Text(identity.name), Arg::Text(identity.model), Arg::Text(identity.firmware)};
}

void install_defaults(ParamStore& store, const Identity& identity) {
  store.set("/info", info_answer(identity));
  store.set("/status", {Arg::Text("active"), Arg::Text(identity.host), Arg::Text(identity.name)});

  // Link addresses use plain numbers ("1-2", not "01-02"). Pairs 1-2 to 11-12 start linked, 13-14
  // and 15-16 unlinked.
  for (int left = 1; left <= 15; left += 2) {
    const std::string pair = std::to_string(left) + "-" + std::to_string(left + 1);
    store.set("/config/buslink/" + pair, {Arg::Int(left <= 11 ? 1 : 0)});
  }
  for (int left = 1; left <= 31; left += 2) {
    store.set("/config/chlink/" + std::to_string(left) + "-" + std::to_string(left + 1), {Arg::Int(0)});
  }
  // Only the last pair, 7-8, starts linked.
  for (int left = 1; left <= 7; left += 2) {
    store.set("/config/auxlink/" + std::to_string(left) + "-" + std::to_string(left + 1), {Arg::Int(left == 7 ? 1 : 0)});
  }
  store.set("/config/routing/routswitch", {Arg::Int(0)});
  store.set_node("/config/routing/IN", "AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4");
  store.set_node("/config/routing/PLAY", "CARD1-8 CARD9-16 CARD17-24 CARD25-32 AUX1-4");

  install_sends(store, "/ch", 32, 16);
  install_sends(store, "/auxin", 8, 16);
  install_sends(store, "/fxrtn", 8, 16);
  for (int bus = 1; bus <= 16; ++bus) {
    const std::string base = "/bus/" + two_digits(bus);
    store.set(base + "/mix/fader", {Arg::Float(0.75f)});
    store.set(base + "/mix/on", {Arg::Int(1)});
    store.set(base + "/config/name", {Arg::Text("")});
    store.set(base + "/config/color", {Arg::Int(0)});
  }
  store.set("/main/st/mix/fader", {Arg::Float(0.75f)});
  store.set("/main/st/mix/on", {Arg::Int(1)});

  // Factory values sit on the console's grids like everything it holds: 0 dB is 767/1023.
  std::vector<std::pair<std::string, std::vector<Arg>>> snapped;
  for (const auto& [address, args] : store.values()) {
    // A fader at 0.75 lies at step 0.75 * 1023 = 767.25, so 767/1023 (about 0.74976) replaces it;
    // a pan of 0.5 is step 50 of 100 and stays. Changes are collected first so that the store is
    // not modified while its values are being walked.
    if (auto kept = stored_value(address, args); kept && *kept != args) snapped.emplace_back(address, std::move(*kept));
  }
  for (auto& [address, args] : snapped) store.set(std::move(address), std::move(args));
}

}  // namespace x32sim
