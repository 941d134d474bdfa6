// Checking the start-mix settings, the default settings from the soundcheck layout, the
// generation of one start mix, the checks of a stored plan and of its monitor destination, and
// the allow-list of mixer addresses.
#include <korvala_core/startmix/allow.hpp>
#include <korvala_core/startmix/records.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include <veltra_network/mixer_model.hpp>

namespace korvala_core::startmix {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// Both bounds are inclusive, and NaN or infinity fails whatever the bounds are.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// The highest number a source kind allows; 0 for an unknown kind.
int last_number(std::string_view kind) {
  if (kind == "auxin") return 8;
  if (kind == "fxrtn") return 4;
  return 0;
}

// An unknown kind gets an upper limit of 0, so the range 1..0 is empty and refuses every number.
bool valid_source_number(std::string_view kind, int number) {
  if (kind == "ch") return number >= 17 && number <= 32;
  return number >= 1 && number <= last_number(kind);
}

bool is_group(std::string_view group) { return std::find(kGroups.begin(), kGroups.end(), group) != kGroups.end(); }

struct DefaultSource {
  const char* kind;
  int number;
  const char* group;
  double pan;
  bool enabled;
};

// One row for each of channels 17 to 32. These 16, the 8 aux inputs and the 4 effect returns added
// in from_steps make the 28 sources that validate() demands.
constexpr DefaultSource kDefaultChannels[] = {
    {"ch", 17, "kick", 0, true},     {"ch", 18, "snare", 0, true},    {"ch", 19, "cymbal", 0, true},
    {"ch", 20, "tom", 0, true},      {"ch", 21, "tom", 0, true},      {"ch", 22, "tom", 0, true},
    {"ch", 23, "cymbal", -100, true}, {"ch", 24, "cymbal", 100, true}, {"ch", 25, "guitar", 0, false},
    {"ch", 26, "guitar", -50, true}, {"ch", 27, "guitar", 50, true},  {"ch", 28, "guitar", 50, true},
    {"ch", 29, "vocal", -20, true},  {"ch", 30, "vocal", 20, true},   {"ch", 31, "bass", 0, true},
    {"ch", 32, "vocal", 0, true},
};

// In each pair, plan() reads the first level for slot A and the second for slot B. The own_vocal
// and own_instrument types differ: their first level serves both slots, and slot B adds more_me_db
// to it.
constexpr std::pair<const char*, Pair> kDefaultLevels[] = {
    {"own_vocal", {-2, 2}},   {"own_instrument", {-4, 0}}, {"vocal", {-6, -9}},   {"kick", {-8, -10}},
    {"snare", {-8, -10}},     {"tom", {-12, -14}},         {"cymbal", {-14, -17}}, {"bass", {-8, -10}},
    {"guitar", {-10, -13}},   {"sample", {-8, -10}},       {"fx", {-16, -16}},
};

}  // namespace

// ---- Settings ------------------------------------------------------------------------------

Status Config::validate() const {
  // The equal sizes, with the lookup of each type below, also keep out unknown types as long as
  // kLevelTypes has no repeats.
  if (version != 1 || sources.size() != 28 || !within(master_db, -30.0, -10.0) || !within(more_me_db, 0.0, 6.0) ||
      levels.size() != kLevelTypes.size()) {
    return fail("Ongeldige startmixinstellingen");
  }
  for (const auto type : kLevelTypes) {
    const auto found = levels.find(std::string(type));
    if (found == levels.end()) return fail("Startmixtype ontbreekt");
    if (!within(found->second.a, -60.0, 6.0) || !within(found->second.b, -60.0, 6.0)) {
      return fail("Startmixniveau buiten bereik");
    }
  }
  for (const auto& [name, role] : roles) {
    if (!is_member(name)) return fail("Onbekende startmixrol");
  }
  std::set<std::pair<std::string, int>> seen;
  for (const Source& source : sources) {
    // The number is checked before the pair is recorded as seen. There are 16 + 8 + 4 = 28 valid
    // pairs, so 28 sources that are valid and distinct cover each one exactly once.
    const bool valid = valid_source_number(source.kind, source.number) &&
                       seen.emplace(source.kind, source.number).second && within(source.pan, -100.0, 100.0) &&
                       (!source.owner || is_member(*source.owner)) && is_group(source.group);
    if (!valid) return fail("Ongeldige startmixbron of eigenaar");
  }
  return {};
}

// The steps supply only the owners; groups, pans and levels come from the tables above. Nothing is
// validated here, so an out-of-range more_me is refused later, when plan() calls validate().
Config Config::from_steps(const std::vector<soundcheck_v2::Step>& steps, double more_me) {
  Config config;
  config.version = 1;
  for (const DefaultSource& row : kDefaultChannels) {
    Source source{row.kind, static_cast<std::uint8_t>(row.number), row.group, std::nullopt, row.pan, row.enabled};
    // The first step that lists the channel decides, even when its player is empty.
    for (const auto& step : steps) {
      if (std::find(step.channels.begin(), step.channels.end(), row.number) == step.channels.end()) continue;
      if (!step.player.empty()) source.owner = step.player;
      break;
    }
    if (source.owner) {
      // operator[] creates a role with default flags for each owner found. The owner of channel 17
      // becomes the drummer and the owner of 31 the bassist, and one member can be both.
      Role& role = config.roles[*source.owner];
      if (row.number == 17) role.drummer = true;
      if (row.number == 31) role.bassist = true;
    }
    config.sources.push_back(std::move(source));
  }
  for (int number = 1; number <= 8; ++number) {
    // Odd numbers go hard left and even ones hard right, here and for the effect returns. Aux 1
    // and 2 start disabled.
    config.sources.push_back({"auxin", static_cast<std::uint8_t>(number), "sample", std::nullopt,
                              number % 2 == 1 ? -100.0 : 100.0, number > 2});
  }
  for (int number = 1; number <= 4; ++number) {
    config.sources.push_back(
        {"fxrtn", static_cast<std::uint8_t>(number), "fx", std::nullopt, number % 2 == 1 ? -100.0 : 100.0, true});
  }
  for (const auto& [type, pair] : kDefaultLevels) config.levels[type] = pair;
  // -10 is the highest master level that validate() accepts.
  config.master_db = -10.0;
  config.more_me_db = more_me;
  return config;
}

// ---- Generation ----------------------------------------------------------------------------

Result<Plan> Config::plan(std::string_view member, std::string_view slot, const Mix& base,
                          std::string_view model) const {
  // Must come first: levels.at() below throws on a missing type, and a Config can be filled
  // without passing validate().
  VELTRA_TRY(validate());
  if (!is_member(member) || (slot != "A" && slot != "B") || !veltra_network::mixer_model::supported(model)) {
    return fail("Kies bandlid, startmix A/B en mixermodel");
  }
  const bool slot_b = slot == "B";
  const double lift = slot_b ? more_me_db : 0.0;
  const double own_vocal = levels.at("own_vocal").a + lift;
  const double own_instrument = levels.at("own_instrument").a + lift;
  // With the default levels, slot A puts the own vocal at -2 and the ceiling at -3. With a
  // more_me_db of 3, slot B moves them to 1 and 0.
  const double ceiling = own_vocal - 1.0;

  // A disabled vocal does not count, so a member whose only vocal is off gets no ceiling.
  const bool has_own_vocal = std::any_of(sources.begin(), sources.end(), [&](const Source& source) {
    return source.enabled && source.group == "vocal" && source.owner == member;
  });
  Role role;
  if (const auto found = roles.find(std::string(member)); found != roles.end()) role = found->second;

  Plan plan;
  plan.version = 1;
  plan.member = member;
  plan.slot = slot;
  plan.model = model;
  // The base mix is copied whole, so its buses and the sends under other keys carry over; below,
  // the master and the sends of the "ch" sources are replaced.
  plan.mix = base;
  plan.mix.master_db = master_db;
  for (const Source& source : sources) {
    const bool own = source.owner == member;
    double level = 0.0;
    if (own) {
      level = source.group == "vocal" ? own_vocal : own_instrument;
    } else {
      const Pair& pair = levels.at(source.group);
      level = slot_b ? pair.b : pair.a;
    }
    const std::string_view group = source.group;
    // The extra 3 dB comes before the ceiling, so it cannot lift a source over it. In slot A with
    // default levels, a drummer's own kick goes from -4 to -1 and is then held at -3 if that
    // member also has an enabled vocal.
    if ((role.drummer && (group == "kick" || group == "snare" || group == "bass")) ||
        (role.bassist && group == "kick")) {
      level += 3.0;
    }
    // The member's own instruments are held under the ceiling too; only the own vocal escapes it.
    if (has_own_vocal && !(own && group == "vocal")) level = std::min(level, ceiling);
    // Set after the boost and the ceiling, so a disabled source ends at -90 in both slots.
    if (!source.enabled) level = -90.0;
    // Own sources are centred for their owner, whatever pan the settings give them.
    const Send send{level, own ? 0.0 : source.pan, source.enabled};
    if (source.kind == "ch") {
      plan.mix.sends[std::to_string(source.number)] = send;
    } else {
      // The 8 aux inputs and 4 effect returns land here, which gives the 12 entries that
      // Plan::validate() requires.
      plan.extra.push_back({source.kind, source.number, send});
    }
  }
  return plan;
}

// ---- Plans ---------------------------------------------------------------------------------

Status Plan::validate(const Mixes& mixes) const {
  if (version != 1 || (slot != "A" && slot != "B") || !veltra_network::mixer_model::supported(model) ||
      extra.size() != 12) {
    return fail("Ongeldige opgeslagen startmix");
  }
  VELTRA_TRY(valid_mix(member, mix, mixes));
  // The start mix has its own range for the master, checked in addition to what valid_mix()
  // accepts.
  if (mix.master_db < -30.0 || mix.master_db > -10.0) return fail("Startmixniveau buiten het ingestelde bereik");
  for (const auto& [key, send] : mix.sends) {
    if (send.level_db > 6.0) return fail("Startmixniveau buiten het ingestelde bereik");
  }
  std::set<std::pair<std::string, int>> seen;
  for (const Extra& entry : extra) {
    // The kind is tested first because valid_source_number() would also accept "ch". Twelve valid
    // and distinct entries cover aux 1-8 and returns 1-4 exactly once.
    const bool valid = (entry.kind == "auxin" || entry.kind == "fxrtn") &&
                       valid_source_number(entry.kind, entry.number) && seen.emplace(entry.kind, entry.number).second &&
                       within(entry.send.level_db, -90.0, 6.0) && within(entry.send.pan, -100.0, 100.0);
    if (!valid) return fail("Ongeldige aux-/FX-startmix");
  }
  return {};
}

Status Plan::destination() const {
  const int bus = mix.bus;
  const int right = mix.right_bus;
  if (bus < 2 || right < 2) {
    return fail(
        "Bus 1 is de ButtKicker. Bevestig eerst de afzonderlijke IEM-bestemming van dit bandlid; bus 1 blijft "
        "ongemoeid.");
  }
  // Equal buses mean mono. Stereo needs an odd bus and the one after it: 3 with 4 passes, 4 with 5
  // does not.
  if (bus <= 16 && right <= 16 && (right == bus || (bus % 2 == 1 && right == bus + 1))) return {};
  return fail("Ongeldige IEM-bestemming");
}

// ---- Allow-list ----------------------------------------------------------------------------

namespace {

// An unsigned decimal from 0 to 255: leading zeros and one leading "+" are accepted.
std::optional<int> address_number(std::string_view piece) {
  // A lone "+" is empty after this and is refused by the next line.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
  // With the leading zeros gone, three digits give at most 999, so the conversion below cannot
  // overflow and its result needs no error check; "00017" becomes 17.
  if (piece.size() > 3) return std::nullopt;
  int value = 0;
  std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (value > 255) return std::nullopt;
  return value;
}

// Empty pieces are kept, so "/ch/17/mix/03/level" gives six pieces with an empty first one, and a
// doubled slash changes the count.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    pieces.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace

// Works as a closed list: an address passes only through one of the shapes below, and whatever
// matches none of them is refused.
bool allow(std::string_view path, ChannelFaders channel_faders) {
  const auto pieces = split(path);
  if (pieces.empty() || !pieces[0].empty()) return false;
  if (pieces.size() == 6 && pieces[3] == "mix") {
    const auto source = address_number(pieces[2]);
    const auto bus = address_number(pieces[4]);
    if (!source || !bus) return false;
    const std::string_view kind = pieces[1];
    const std::string_view field = pieces[5];
    // Channel sends are limited to sources 17-32 and to buses 2-16, so bus 1 cannot be reached
    // through this shape or through the bus fader below.
    return (kind == "ch" || kind == "auxin" || kind == "fxrtn") && valid_source_number(kind, *source) && *bus >= 2 &&
           *bus <= 16 && (field == "level" || field == "pan" || field == "on");
  }
  if (pieces.size() == 5 && pieces[3] == "mix" && pieces[4] == "fader") {
    const auto number = address_number(pieces[2]);
    if (!number) return false;
    if (pieces[1] == "bus") return *number >= 2 && *number <= 16;
    // The faders of channels 1-16 pass only with the caller's permission; those of 17-32 are
    // refused either way.
    if (pieces[1] == "ch") return channel_faders == ChannelFaders::kAllowed && *number >= 1 && *number <= 16;
  }
  return false;
}

}  // namespace korvala_core::startmix
