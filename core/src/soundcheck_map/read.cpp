// The input-map read: queries only, one at a time, in a fixed order per channel.
#include <korvala_core/soundcheck_map/read.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include <korvala_core/osc/subscriptions.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_support/text.hpp>
#include <veltra_support/words.hpp>

#include "soundcheck_map/numbers.hpp"

namespace korvala_core::soundcheck_map {
namespace {

using veltra_support::fail;
using Args = std::vector<osc::Arg>;

// Builds a Snapshot of the mixer's inputs by asking for identity, routing and then each channel in
// turn. read_channel needs the model and routing text already in the map to resolve a channel's
// source, so those come first. Identity and the REC/PLAY switch are queried again at the end, and
// a map read across a change is refused. The first failure ends the read with its message, and no
// partial map is returned.
constexpr double kScaleToleranceDb = 0.26;
constexpr const char* kRoutingRefused =
    "Routing staat niet op REC; PLAY is alleen toegestaan in de virtuele trimtest";

// The mixer client's errors cross as their message alone.
template <class T>
veltra_support::Result<T> plain(osc::Result<T> result) {
  if (!result.ok()) return fail(std::move(result).error().message);
  return std::move(result).value();
}

// `value` in decimal with at least `digits` digits, zero-padded.
std::string padded(unsigned value, std::size_t digits) {
  std::string text = std::to_string(value);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

// Count, type and value must all match, so a float 1.0 or an extra argument isn't taken for the
// integer 1.
bool exactly_int(const Args& args, std::int32_t value) {
  return args.size() == 1 && args[0].kind() == osc::Arg::Kind::kInt && args[0].as_int() == value;
}

// A node text without a usable number counts as not close, which leaves the scale unverified.
bool close_to(std::optional<double> node_value, double read_db) {
  return node_value && std::fabs(*node_value - read_db) <= kScaleToleranceDb;
}

class Reader {
 public:
  Reader(osc::X32& mixer, const ReadScope& scope) : mixer_(mixer), scope_(scope) {}

  veltra_support::Result<Snapshot> run() {
    VELTRA_ASSIGN(const Args info, query("/info"));
    // The size is checked first because items 2 and 3 are indexed here and again for the model and
    // firmware.
    if (info.size() < 4 || info[2].kind() != osc::Arg::Kind::kText || info[3].kind() != osc::Arg::Kind::kText) {
      return fail("Mixeridentiteit onvolledig");
    }
    if (auto identity = osc::subscriptions::validate_identity(info); !identity.ok()) {
      return fail(std::move(identity).error().message);
    }
    Snapshot map;
    map.model = info[2].as_text();
    map.firmware = info[3].as_text();

    VELTRA_ASSIGN(const Args routswitch, query("/config/routing/routswitch"));
    std::string routing_node;
    // 0 reads the IN routing; 1 reads PLAY, and only when the scope allows the virtual trim test.
    // Any other value or type is refused.
    if (exactly_int(routswitch, 0)) {
      routing_node = "/config/routing/IN";
    } else if (exactly_int(routswitch, 1) && scope_.virtual_trim) {
      routing_node = "/config/routing/PLAY";
    } else {
      return fail(kRoutingRefused);
    }
    VELTRA_ASSIGN(const std::string routing_text, node(routing_node));
    const auto space = routing_text.find(' ');
    if (space == std::string::npos) return fail("Ingangsrouting ontbreekt");
    // Drops everything up to the first space and keeps the rest as the routing text that headamp()
    // later gets.
    map.routing = veltra_support::trim(std::string_view(routing_text).substr(space + 1));

    VELTRA_ASSIGN(const double hadly, scalar("/config/linkcfg/hadly"));
    // A single mixer-wide setting, read once and copied into each channel.
    const bool link_hadly = hadly == 1.0;

    for (unsigned number = scope_.all_channels ? 1 : 17; number <= 32; ++number) {
      VELTRA_ASSIGN(Channel channel, read_channel(number, map));
      channel.link_hadly = link_hadly;
      map.channels.emplace(static_cast<std::uint8_t>(number), std::move(channel));
    }

    VELTRA_ASSIGN(const Args info_after, query("/info"));
    // Compares the whole replies, so a change in any argument rejects the map, not just another
    // model or firmware.
    if (info_after != info) return fail("Mixeridentiteit veranderde tijdens het lezen");
    VELTRA_ASSIGN(const Args routswitch_after, query("/config/routing/routswitch"));
    if (routswitch_after != routswitch) return fail("REC/PLAY veranderde tijdens het lezen");
    return map;
  }

 private:
  veltra_support::Result<Args> query(std::string_view address) { return plain(mixer_.query_until(address)); }
  veltra_support::Result<double> scalar(std::string_view address) { return plain(mixer_.scalar(address)); }
  veltra_support::Result<std::string> node(std::string_view path) { return plain(mixer_.read_scene_node(path)); }

  bool measured(unsigned number) const {
    return std::find(scope_.measured_channels.begin(), scope_.measured_channels.end(), number) !=
           scope_.measured_channels.end();
  }

  veltra_support::Result<Channel> read_channel(unsigned number, const Snapshot& map) {
    const std::string strip = "/ch/" + padded(number, 2);
    Channel channel;

    VELTRA_ASSIGN(const Args source, query(strip + "/config/source"));
    // The type and range are checked before the value is narrowed to eight bits; otherwise 256
    // would turn into 0 and pass as a valid source.
    if (source.size() != 1 || source[0].kind() != osc::Arg::Kind::kInt || source[0].as_int() < 0 ||
        source[0].as_int() > 255) {
      return fail("Broncode ongeldig");
    }
    if (source[0].as_int() > 64) return fail("Onbekende kanaalbron");
    channel.source = static_cast<std::uint8_t>(source[0].as_int());

    VELTRA_ASSIGN(const std::string config, node(strip + "/config"));
    const auto words = veltra_support::split_white_space(config);
    // The last word of the config node must repeat the source number just queried. No words, or a
    // last word that isn't a number up to 255, fails the same way as a different number.
    const auto last = words.empty() ? std::nullopt : parse_u8(words.back());
    if (!last || *last != channel.source) return fail("Kanaalbron en scènetekst verschillen");

    VELTRA_ASSIGN(SourceInput resolved, headamp(channel.source, map.routing, map.model));
    channel.input = std::move(resolved.input);
    channel.headamp = resolved.headamp;
    // Headamp indexes from 32 up are treated as AES50. For index 40, a channel outside the
    // measured set is read without its gain, while a measured one fails the whole read unless the
    // scope allows stagebox preamps.
    const bool aes50 = channel.headamp && *channel.headamp >= 32;
    bool read_headamp = channel.headamp.has_value();
    if (aes50) {
      if (!measured(number)) {
        read_headamp = false;
      } else if (!scope_.stagebox_preamps) {
        return fail("CH " + std::to_string(number) +
                    " komt via AES50. Doe de soundcheck op de podium-Rack, niet op de FOH-X32. Alleen een in de "
                    "basis bevestigde stagebox waarvan je de preamps kunt bedienen is toegestaan.");
      }
    }

    VELTRA_ASSIGN(const double trim, scalar(strip + "/preamp/trim"));
    // Maps the 0 to 1 reading onto -18 to +18 dB, so 0.5 is 0 dB.
    channel.trim_db = trim * 36.0 - 18.0;
    VELTRA_ASSIGN(const std::string preamp, node(strip + "/preamp"));
    // Checks the conversion against the dB value that the mixer itself writes in the node text; a
    // gap over the tolerance marks the scale as unverified but doesn't stop the read.
    bool verified = close_to(node_db(preamp), channel.trim_db);

    if (read_headamp) {
      const std::string amp = "/headamp/" + padded(*channel.headamp, 3);
      VELTRA_ASSIGN(const double gain, scalar(amp + "/gain"));
      // Maps 0 to 1 onto -12 to +60 dB, so 0.5 is 24 dB. When the headamp isn't read, gain and
      // phantom stay empty and setting_db falls back to the trim.
      channel.gain_db = gain * 72.0 - 12.0;
      VELTRA_ASSIGN(const std::string amp_node, node(amp));
      verified = verified && close_to(node_db(amp_node), *channel.gain_db);
      VELTRA_ASSIGN(const double phantom, scalar(amp + "/phantom"));
      channel.phantom = phantom == 1.0;
    }
    // An AES50 channel whose headamp was skipped stays unverified even if its trim matches, since
    // its gain is unknown; the check judgement then gives no gain advice. A channel without any
    // headamp can be verified on trim alone.
    channel.scale_verified = verified && !(aes50 && !read_headamp);

    VELTRA_ASSIGN(const double gate, scalar(strip + "/gate/on"));
    channel.gate_on = gate == 1.0;
    VELTRA_ASSIGN(const double dyn, scalar(strip + "/dyn/on"));
    channel.dyn_on = dyn == 1.0;
    // The mixer names its channel links without leading zeros ("/config/chlink/1-2"); for the
    // stage pairs 17-18 to 31-32 that is the two-digit form.
    const unsigned odd = number % 2 == 1 ? number : number - 1;
    // Both channels of a pair ask for the same address: 17 and 18 each query "17-18".
    VELTRA_ASSIGN(const double link,
                  scalar("/config/chlink/" + std::to_string(odd) + "-" + std::to_string(odd + 1)));
    channel.linked = link == 1.0;
    return channel;
  }

  // The mixer and scope are held by reference and must outlive the Reader; read_inner meets this
  // by building and running it in one expression.
  osc::X32& mixer_;
  const ReadScope& scope_;
};

}  // namespace

veltra_support::Result<Snapshot> read_inner(osc::X32& mixer, const ReadScope& scope) {
  return Reader(mixer, scope).run();
}

}  // namespace korvala_core::soundcheck_map
