/*
 * Gives every scene node in the manifest a text line to answer with, and makes scene reads and
 * writes misbehave on request. At setup, install_scene_nodes fills the store with a factory line
 * for each manifest path that has no node yet. After that a hook counts "/node" requests and
 * triggers scheduled changes, while the "/" handler stores node lines sent by clients.
 * apply_scene_fault turns command words into settings in faults.scene, the state it shares with
 * the hook and the handler.
 */
#include <x32sim/scene_nodes.hpp>

#include <charconv>

#include <korvala_core/scenes/backup.hpp>
#include <x32sim/simulator.hpp>
#include <veltra_support/words.hpp>

namespace x32sim {
namespace {

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// The number in a path segment such as "/ch/05/..." (0 when there is none).
std::string first_number(std::string_view path) {
  const std::size_t start = path.find_first_of("0123456789");
  if (start == std::string_view::npos) return "0";
  const std::size_t end = path.find_first_not_of("0123456789", start);
  return std::string(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

// The tests run from special to general, and the first match wins. The path must not be empty,
// because substr(1) throws on an empty view.
std::string factory_node_values(std::string_view path) {
  const auto segments = path.substr(1);
  if (path.starts_with("/headamp/")) return "+0.0 OFF";
  if (path.starts_with("/outputs/")) {
    if (ends_with(path, "/delay")) return "OFF   0.3";
    if (ends_with(path, "/iQ")) return "OFF none Linear 0";
    return "4 POST OFF";
  }
  if (path.starts_with("/dca/")) return ends_with(path, "/config") ? "\"\" 1 WH" : "ON   -oo";
  if (path.starts_with("/fx/")) {
    if (ends_with(path, "/source")) return "INS INS";
    if (ends_with(path, "/par")) return "40 1.57 60 5k74 25 0.0 10 5k00 0";
    return "HALL";
  }
  // Must come before the "/config" suffix test below, which is meant for strips such as
  // "/ch/05/config".
  if (path.starts_with("/config/")) {
    if (path == "/config/routing/IN") return "AN1-8 AN9-16 CARD17-24 CARD25-32 AUX1-4";
    if (path == "/config/routing/PLAY") return "CARD1-8 CARD9-16 CARD17-24 CARD25-32 AUX1-4";
    if (path.starts_with("/config/routing/")) return "AN1-8 AN9-16 AN17-24 AN25-32";
    if (ends_with(path, "/enc") || ends_with(path, "/btn")) return "\"\" \"\" \"\" \"\"";
    return "OFF OFF OFF OFF";
  }
  if (ends_with(path, "/config")) {
    // The digits keep their leading zero: "/ch/05/config" gives "Kanaal  05" in quotes, then 1 YE
    // 05.
    if (path.starts_with("/ch/")) return "\"Kanaal  " + first_number(segments) + "\" 1 YE " + first_number(segments);
    return "\"\" 1 WH 1";
  }
  if (ends_with(path, "/delay")) return "OFF   0.3";
  if (ends_with(path, "/preamp")) return "+0.0 OFF OFF 24  77";
  if (ends_with(path, "/gate")) return "GATE -80.0 60.0 7 10 199 0";
  if (ends_with(path, "/filter")) return "OFF 3 1k00";
  if (ends_with(path, "/dyn")) return "OFF COMP RMS LOG 0.0 3.0 1 0.00 10 10.0 151 POST 0 100 OFF";
  if (ends_with(path, "/insert")) return "OFF POST OFF";
  if (ends_with(path, "/eq")) return "ON";
  // Only bands below an equalizer get here, such as "/ch/01/eq/1"; the bare "/eq" node ended one
  // test earlier.
  if (path.find("/eq/") != std::string_view::npos) return "PEQ 1k00 +0.00 2.0";
  if (ends_with(path, "/mix")) return "ON  -oo ON +0 OFF -oo";
  if (path.find("/mix/") != std::string_view::npos) return "ON -oo +0 POST 0";
  if (ends_with(path, "/grp")) return "%00000000 %000000";
  if (ends_with(path, "/automix")) return "OFF -12.0";
  return "OFF";
}

void install_scene_nodes(ParamStore& store) {
  for (const auto& path : korvala_core::scenes::manifest()) {
    // Nodes already in the store keep their values, so this has to run after the installers whose
    // nodes should win.
    if (!store.node(path)) store.add_factory_node(path, factory_node_values(path));
  }
}

void install_scene_handlers(Dispatcher& dispatcher) {
  dispatcher.before_each([](Context& context, const Message& message) {
    if (message.address != "/node") return;
    SceneFaults& faults = context.state().faults.scene;
    ++faults.nodes_asked;
    // The counter is raised first, so a setting of 3 fires on the third request itself. Testing
    // for equality makes it fire once per count, until nodes_asked is reset.
    if (faults.identity_change_after_nodes && faults.nodes_asked == *faults.identity_change_after_nodes) {
      // The firmware is the fourth argument, so a shorter answer is left alone.
      if (auto info = context.store().get("/info"); info && info->size() >= 4) {
        (*info)[3] = Arg::Text(faults.changed_firmware);
        context.store().set("/info", std::move(*info));
      }
    }
    if (faults.change_after_nodes && faults.nodes_asked == *faults.change_after_nodes) {
      context.store().set(faults.change_address, faults.change_args);
    }
  });
  dispatcher.on("/", [](Context& context, const Message& message) {
    if (message.args.size() != 1 || message.args[0].kind() != Arg::Kind::kText) return;
    const std::string& line = message.args[0].as_text();
    const auto words = veltra_support::split_white_space(line);
    if (words.size() < 2) return;
    const std::string path = "/" + std::string(words.front());
    if (!context.store().node(path)) return;  // the mixer ignores lines of unknown nodes
    // The offset comes from pointers, so the words must be views into line. Cutting the original
    // line here, rather than joining the words again, keeps spaces inside quoted names.
    const std::size_t rest = static_cast<std::size_t>(words[1].data() - line.data());
    std::string values = korvala_core::scenes::normalize(std::string_view(line).substr(rest));
    // A diverging node stores something other than what was sent: "ON" becomes "ON1", so reading
    // it back shows a difference.
    if (context.faults().scene.diverging_nodes.contains(path)) values += "1";
    context.store().set_node(path, std::move(values));
  });
}

// Returns nullopt when the knob is not a scene fault, so the caller can tell that from a scene
// fault with bad arguments. words needs at least two entries, or at(1) throws.
std::optional<veltra_support::Status> apply_scene_fault(Simulator& simulator, const std::vector<std::string>& words) {
  const std::string& knob = words.at(1);
  if (knob == "silent-node" || knob == "diverging-node") {
    if (words.size() != 3 || !words[2].starts_with('/')) return veltra_support::fail("fault " + knob + " needs a node path");
    simulator.update_faults([&](Faults& faults) {
      auto& nodes = knob == "silent-node" ? faults.scene.silent_nodes : faults.scene.diverging_nodes;
      nodes.insert(words[2]);
    });
    return veltra_support::Status();
  }
  if (knob == "identity-change-after-nodes") {
    int count = 0;
    // The whole word must be a number: "12x" stops at the x and is refused. A number too large for
    // int leaves count at 0, which the last test refuses.
    if (words.size() < 3 || words.size() > 4 ||
        std::from_chars(words[2].data(), words[2].data() + words[2].size(), count).ptr !=
            words[2].data() + words[2].size() ||
        count < 1) {
      return veltra_support::fail("fault identity-change-after-nodes needs a count and optionally a firmware");
    }
    simulator.update_faults([&](Faults& faults) {
      faults.scene.identity_change_after_nodes = count;
      // Restarting the count makes it run from this command, not from requests asked earlier.
      faults.scene.nodes_asked = 0;
      if (words.size() == 4) faults.scene.changed_firmware = words[3];
    });
    return veltra_support::Status();
  }
  return std::nullopt;
}

}  // namespace x32sim
