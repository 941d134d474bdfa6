/*
 * Checks that the mixer is in the expected state and reads its scene nodes as text lines.
 * check_scene goes through identity, input routing, status and stereo links, and stops at the
 * first that does not fit. The routing step relies on read_scene_node, which sends a request,
 * repairs the address of each answer and picks the line that belongs to the path.
 */
#include <korvala_core/osc/checks.hpp>
#include <korvala_core/osc/subscriptions.hpp>
#include <korvala_core/osc/x32.hpp>

#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>
#include <veltra_support/words.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvala_core::osc {
namespace {

// Below U+0020 except tab, and U+007F to U+009F.
bool has_line_control(std::string_view line) {
  // Bytes are compared as unsigned, since a plain char may be negative above 0x7F and would then
  // count as below 0x20.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    // U+0080..U+009F is encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < line.size()) {
      const auto next = static_cast<unsigned char>(line[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Status from_guard(veltra_support::Status guard) {
  if (!guard.ok()) return fail(guard.error());
  return {};
}

}  // namespace

bool valid_node_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxNodePathBytes && path.front() == '/' &&
         veltra_support::valid_utf8(path) && !veltra_support::contains_white_space(path);
}

// Brings an answer into the form of a path line: "config/x 1" with a trailing line feed becomes
// "/config/x 1". Only line ends at the back are removed, so one in the middle is still there for
// has_line_control to find.
std::string node_answer_line(std::string_view answer_text) {
  while (!answer_text.empty() && (answer_text.back() == '\r' || answer_text.back() == '\n')) {
    answer_text.remove_suffix(1);
  }
  std::string line;
  if (!answer_text.starts_with('/')) line = "/";
  line += answer_text;
  return line;
}

std::optional<std::string> node_line_for(std::string_view path, std::string_view answer_text) {
  std::string line = node_answer_line(answer_text);
  const auto words = veltra_support::split_white_space(line);
  // The whole first word must equal the path, so an answer for a longer path with the same
  // beginning does not match.
  if (words.empty() || words.front() != path) return std::nullopt;
  if (line.size() > kMaxNodeLineBytes || has_line_control(line)) return std::nullopt;
  return line;
}

// Both forms fill 8 bytes, as OSC pads strings with zeros to a multiple of four. The address can
// therefore be replaced in place without moving the arguments. A shorter datagram is left alone.
void fix_node_address(std::span<std::uint8_t> datagram) {
  static constexpr char kBare[8] = {'n', 'o', 'd', 'e', 0, 0, 0, 0};
  static constexpr char kSlashed[8] = {'/', 'n', 'o', 'd', 'e', 0, 0, 0};
  if (datagram.size() >= 8 && std::memcmp(datagram.data(), kBare, 8) == 0) std::memcpy(datagram.data(), kSlashed, 8);
}

Result<std::vector<Buslink>> configured_buslinks(const nlohmann::json& band_config) {
  // The built-in configuration always has an object of booleans here; anything else is refused
  // rather than letting the check pass without comparing the links.
  const auto found = band_config.is_object() ? band_config.find("buslinks") : band_config.end();
  if (!band_config.is_object() || found == band_config.end() || !found->is_object()) {
    return fail("Stereolinks ontbreken in de bandconfiguratie");
  }
  std::vector<Buslink> links;
  for (const auto& [key, value] : found->items()) {
    if (!value.is_boolean()) return fail("Stereolink " + key + " ongeldig in de bandconfiguratie");
    links.push_back({key, value.get<bool>()});
  }
  // Sorted so that the order of the checks, and with it the first difference reported, depends
  // only on the keys.
  std::sort(links.begin(), links.end(), [](const Buslink& a, const Buslink& b) { return a.key < b.key; });
  return links;
}

Status X32::check_scene(const nlohmann::json& band_config) {
  VELTRA_ASSIGN(const auto links, configured_buslinks(band_config));
  VELTRA_ASSIGN(const auto info, query_until("/info"));
  VELTRA_TRY(subscriptions::validate_identity(info));
  VELTRA_TRY(require_stage());
  // The status and the links in one read, then judged in that order as if asked one by one.
  std::vector<std::string> addresses{"/status"};
  // The status takes index 0, so link i is found at i + 1 in both addresses and answers.
  for (const auto& link : links) addresses.push_back("/config/buslink/" + link.key);
  VELTRA_ASSIGN(const auto answers, query_each(addresses));
  VELTRA_ASSIGN(const auto status, answered(addresses[0], answers[0]));
  if (status.empty() || status[0].text() != "active") return fail("X32 meldt geen actieve verbinding");
  for (std::size_t i = 0; i < links.size(); ++i) {
    VELTRA_ASSIGN(const auto answer, answered(addresses[i + 1], answers[i + 1]));
    const std::string differs = "Stereolink " + links[i].key + " wijkt af";
    if (answer.size() != 1) return fail(differs);
    VELTRA_ASSIGN(const double value, answer[0].number());
    // The answer must be exactly 1 for a link configured as true and 0 for false; any other number
    // counts as a difference.
    if (value != (links[i].linked ? 1.0 : 0.0)) return fail(differs);
  }
  return {};
}

// The IN routing must always pass. With the switch at 0 that is enough; at 1 the PLAY routing must
// pass as well, and any other value is refused.
Status X32::require_stage() {
  VELTRA_ASSIGN(const auto in, read_scene_node("/config/routing/IN"));
  VELTRA_TRY(from_guard(veltra_network::mixer_model::require_stage_routing(in)));
  VELTRA_ASSIGN(const double routing_switch, scalar("/config/routing/routswitch"));
  if (routing_switch == 0.0) return {};
  if (routing_switch != 1.0) return fail("Actieve ingangsrouting niet bevestigd");
  VELTRA_ASSIGN(const auto play, read_scene_node("/config/routing/PLAY"));
  VELTRA_TRY(from_guard(veltra_network::mixer_model::require_stage_routing(play)));
  // Read once more because the switch may have moved while PLAY was being read, and the verdict
  // would then concern a route no longer in use.
  VELTRA_ASSIGN(const double again, scalar("/config/routing/routswitch"));
  if (again != 1.0) return fail("Ingangsroute veranderde tijdens controle");
  return {};
}

// Sends the request at most twice and listens for one receive window each time. Answers are
// matched by path and not by attempt, so a late answer to the first request still counts in the
// second window.
Result<std::string> X32::read_scene_node(std::string_view path, NodeAnswer which) {
  if (!valid_node_path(path)) return fail("Scènenode ongeldig");
  // The request carries the path without leading slashes; node_answer_line puts one back on the
  // answer.
  std::string_view bare = path;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  const Bytes request = encode("/node", {Arg::Text(std::string(bare))});

  for (int attempt = 0; attempt < 2; ++attempt) {
    VELTRA_TRY(socket_.send_to(mixer(), request));
    const SteadyPoint window_end = clock_->steady_now() + kReceiveWindow;
    while (true) {
      VELTRA_ASSIGN(const auto got, receive_from_mixer(window_end));
      // An empty result ends this window and leads to the next attempt, or to the error below
      // after the second.
      if (!got) break;
      const std::span<std::uint8_t> datagram(buffer_.data(), got->size);
      // Must come before decode, because the loop below accepts only messages addressed to
      // "/node".
      fix_node_address(datagram);
      auto messages = decode(datagram);
      // A datagram that cannot be decoded is skipped without ending the window, as the wanted
      // answer may still follow.
      if (!messages.ok()) continue;
      for (const auto& message : *messages) {
        if (message.address != "/node" || message.args.size() != 1 || message.args[0].kind() != Arg::Kind::kText) {
          continue;
        }
        // In this mode the first text answer is returned without comparing its path or looking for
        // control characters.
        if (which == NodeAnswer::kFirst) return node_answer_line(message.args[0].as_text());
        if (auto line = node_line_for(path, message.args[0].as_text())) return std::move(*line);
      }
    }
  }
  return fail("Geen scène-teruglezing van " + std::string(path) + "; onvolledige back-up wordt niet opgeslagen");
}

}  // namespace korvala_core::osc
