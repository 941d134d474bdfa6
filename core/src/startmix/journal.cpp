// The commands of a load, the preparation of its journal behind two equal fingerprints, and
// the checks of a journal read back from "last-run.json".
#include <korvala_core/startmix/journal.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include <korvala_core/osc/message.hpp>
#include <korvala_core/startmix/allow.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/uuid_text.hpp>

#include "startmix/files.hpp"

namespace korvala_core::startmix {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr double kRoomFader = 767.0 / 1023.0;  // 0 dB

// Source and bus numbers need two digits in these addresses, 3 as "03"; the link addresses below
// use plain numbers.
std::string two_digits(int number) { return (number < 10 ? "0" : "") + std::to_string(number); }

std::string send_address(std::string_view kind, int number, int bus, std::string_view field) {
  return "/" + std::string(kind) + "/" + two_digits(number) + "/mix/" + two_digits(bus) + "/" + std::string(field);
}

std::string master_address(int bus) { return "/bus/" + two_digits(bus) + "/mix/fader"; }

// Both sides of a pair lead to the same address: 17 and 18 give "17-18".
std::string link_address(std::string_view name, int number) {
  const int odd = number % 2 == 1 ? number : number - 1;
  return "/config/" + std::string(name) + "/" + std::to_string(odd) + "-" + std::to_string(odd + 1);
}

// Turns a journal's room flag into the allow-list permission, so the faders of channels 1-16 are
// accepted only in a load that includes the room.
ChannelFaders faders(bool room) { return room ? ChannelFaders::kAllowed : ChannelFaders::kRefused; }

bool unit(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

struct PlanSource {
  std::string kind;
  int number = 0;
  Send send;
};

// A link missing from the topology is an error, not "unlinked", because guessing could leave the
// second side of a pair without a command or a mirror.
Result<bool> linked(const Topology& topology, const std::string& address) {
  const auto found = topology.links.find(address);
  if (found == topology.links.end()) return fail("Stereokoppeling " + address + " niet bevestigd");
  return found->second;
}

// Appends to out as it goes, so a failure can leave commands of this plan behind; commands() then
// returns the error and drops the list.
Status plan_commands(const Plan& plan, const Topology& topology, std::vector<Command>& out) {
  const int bus = plan.mix.bus;
  const int right = plan.mix.right_bus;
  const bool stereo = right != bus;
  VELTRA_ASSIGN(const bool bus_linked, linked(topology, bus_link(bus)));
  // Refuses both mismatches: a stereo plan on unlinked buses and a mono plan on linked ones.
  if (stereo != bus_linked) return fail("IEM-stereokoppeling wijkt af; geen startmix toegepast");

  std::vector<PlanSource> sources;
  for (const auto& [key, send] : plan.mix.sends) {
    // A key that is no channel number becomes 0, which the allow-list refuses below.
    int channel = 0;
    const auto parsed = std::from_chars(key.data(), key.data() + key.size(), channel);
    if (parsed.ec != std::errc() || parsed.ptr != key.data() + key.size()) channel = 0;
    sources.push_back({"ch", channel, send});
  }
  for (const Extra& entry : plan.extra) sources.push_back({entry.kind, entry.number, entry.send});
  // Gives a fixed order by kind and then by number, whatever order the sends and extras came in.
  std::sort(sources.begin(), sources.end(), [](const PlanSource& a, const PlanSource& b) {
    return std::tie(a.kind, a.number) < std::tie(b.kind, b.number);
  });

  for (const PlanSource& source : sources) {
    bool pair_linked = false;
    // Effect returns have no link lookup here, so they are handled as separate sources.
    if (source.kind != "fxrtn") {
      VELTRA_ASSIGN(pair_linked, linked(topology, link_address(source.kind == "ch" ? "chlink" : "auxlink", source.number)));
    }
    const bool odd = source.number % 2 == 1;
    const PlanSource* partner = nullptr;
    if (pair_linked && odd) {
      const auto found = std::find_if(sources.begin(), sources.end(), [&](const PlanSource& other) {
        return other.kind == source.kind && other.number == source.number + 1;
      });
      if (found == sources.end()) return fail("Stereobron mist rechterkant");
      // One command will set both sides, so level and switch must agree, the level within 0.001
      // dB. Pan may differ because each side gets its own pan command.
      if (std::fabs(found->send.level_db - source.send.level_db) > 0.001 || found->send.on != source.send.on) {
        return fail("Gekoppelde stereobron heeft ongelijke startniveaus");
      }
      // Points into sources, which must not grow or be reordered after the sort.
      partner = &*found;
    }
    for (const std::string_view field : {"level", "pan", "on"}) {
      if (pair_linked && !odd && field != "pan") continue;  // follows the odd side
      Command command;
      command.path = send_address(source.kind, source.number, bus, field);
      if (field == "level") {
        command.value = osc::send_position(source.send.level_db);
      } else if (field == "pan") {
        command.value = osc::pan_to_position(source.send.pan);
      } else {
        command.value = source.send.on ? 1.0 : 0.0;
      }
      // Mirrors are the addresses expected to follow the written one. For linked channels 23 and
      // 24 on buses 3 and 4, the level of 23 on bus 3 mirrors 23 on bus 4, 24 on bus 3 and 24 on
      // bus 4. Pan gets none.
      if (field != "pan") {
        if (stereo) command.mirrors.push_back(send_address(source.kind, source.number, right, field));
        if (partner) {
          command.mirrors.push_back(send_address(source.kind, partner->number, bus, field));
          if (stereo) command.mirrors.push_back(send_address(source.kind, partner->number, right, field));
        }
      }
      out.push_back(std::move(command));
    }
  }
  // The bus master comes after the plan's sends, with the right bus as its mirror in stereo.
  Command master{master_address(bus), osc::master_position(plan.mix.master_db), {}};
  if (stereo) master.mirrors.push_back(master_address(right));
  out.push_back(std::move(master));
  return {};
}

Status check_entry(const Entry& entry, bool room) {
  const Command& command = entry.command;
  std::set<std::string> expected{command.path};
  for (const auto& mirror : command.mirrors) {
    if (!allow(mirror, faders(room))) return fail("mirror");
    expected.insert(mirror);
  }
  std::set<std::string> listed;
  for (const Before& before : entry.before) listed.insert(before.address);
  // The stored old values must name the path and its mirrors exactly. Comparing listed with the
  // entry's count rules out a repeated address among them; the last count also rules out a
  // repeated mirror or one equal to the path, since either would shrink the set.
  if (listed != expected || listed.size() != entry.before.size() || entry.before.size() != command.mirrors.size() + 1) {
    return fail("before");
  }
  // These short error texts stay internal: load() looks only at success and answers with its own
  // message.
  if (!allow(command.path, faders(room)) || !unit(command.value)) return fail("path");
  for (const Before& before : entry.before) {
    if (!unit(before.value) || !allow(before.address, faders(room))) return fail("value");
  }
  return {};
}

}  // namespace

std::string bus_link(int bus) {
  const int odd = bus % 2 == 1 ? bus : bus - 1;
  return "/config/buslink/" + std::to_string(odd) + "-" + std::to_string(odd + 1);
}

Result<std::vector<Command>> commands(const std::vector<Plan>& plans, const Topology& topology, bool room) {
  if (plans.empty() || plans.size() > 5) return fail("Kies 1 tot 5 eigen IEM-startmixen");
  std::vector<Command> out;
  std::set<int> used;
  for (const Plan& plan : plans) {
    VELTRA_TRY(plan.destination());
    const int bus = plan.mix.bus;
    const int right = plan.mix.right_bus;
    // Checked before this plan's buses are recorded, so a mono plan does not collide with itself.
    // After a plan on buses 3 and 4, a mono plan on 4 is refused.
    if (used.contains(bus) || (right != bus && used.contains(right))) return fail("Dubbele IEM-bestemming");
    used.insert(bus);
    used.insert(right);
    VELTRA_TRY(plan_commands(plan, topology, out));
  }
  // The sixteen room faders follow the monitor commands and have no mirrors.
  if (room) {
    for (int channel = 1; channel <= 16; ++channel) {
      out.push_back({"/ch/" + two_digits(channel) + "/mix/fader", kRoomFader, {}});
    }
  }
  // Every finished address is checked, mirrors included, and one refusal rejects the whole load.
  for (const Command& command : out) {
    const bool allowed = allow(command.path, faders(room)) &&
                         std::all_of(command.mirrors.begin(), command.mirrors.end(),
                                     [&](const std::string& mirror) { return allow(mirror, faders(room)); });
    if (!allowed) return fail("Startmixadres valt buiten de doorlaatlijst");
  }
  return out;
}

// Only reads from the mixer. The fingerprint is taken before and after reading the old values; if
// the two differ, those values may mix two mixer states and could not be trusted for an undo.
Result<Journal> Journal::prepare(const std::vector<Command>& commands, bool room, Transport& transport) {
  VELTRA_ASSIGN(std::string fence, transport.fence());
  Journal journal;
  for (const Command& command : commands) {
    // The commands arrive as an argument, so they are checked again before their addresses are
    // read.
    const bool safe = unit(command.value) && allow(command.path, faders(room)) &&
                      std::all_of(command.mirrors.begin(), command.mirrors.end(),
                                  [&](const std::string& mirror) { return allow(mirror, faders(room)); });
    if (!safe) return fail("Onveilig startmixadres");
    Entry entry{command, {}, false};
    // The written path comes first and its mirrors follow, each with its old value, as
    // check_entry() requires when the journal is loaded again.
    std::vector<std::string> addresses{command.path};
    addresses.insert(addresses.end(), command.mirrors.begin(), command.mirrors.end());
    for (const auto& address : addresses) {
      VELTRA_ASSIGN(const double value, transport.read(address));
      if (!unit(value)) return fail("Mixerwaarde buiten bereik");
      entry.before.push_back({address, value});
    }
    journal.entries.push_back(std::move(entry));
  }
  VELTRA_ASSIGN(const std::string again, transport.fence());
  if (again != fence) return fail("Mixer veranderde tijdens voorbereiden");
  journal.id = veltra_support::uuid_v4();
  journal.state = "prepared";
  journal.room = room;
  journal.fence = std::move(fence);
  return journal;
}

// The file is only read here, so a journal that is refused stays on disk. Parsing alone is not
// enough: limits, owners and each entry are checked before the contents are handed out.
Result<Journal> Journal::load(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kMaxJournalBytes);
  if (!text.ok()) {
    // An oversized file gets its own message; other read failures, a missing file among them, are
    // reported as no recovery being available.
    if (text.error().kind == veltra_support::FileError::Kind::kTooLarge) return fail("Startmixjournaal te groot");
    return fail("Geen startmixherstel beschikbaar");
  }
  auto journal = veltra_support::record::read_text<Journal>(*text);
  if (!journal.ok()) return fail("Startmixjournaal beschadigd; bestand behouden");
  constexpr const char* kInvalid = "Startmixjournaal ongeldig; niets herhaald";
  // A pending index must point at an existing entry, so with three entries 2 passes and 3 is
  // refused.
  if (!veltra_support::is_uuid(journal->id, veltra_support::UuidForm::kFourFormsAnyCaseUrn) ||
      journal->entries.size() > kMaxJournalEntries ||
      (journal->pending && *journal->pending >= journal->entries.size()) || journal->owners.size() > 5) {
    return fail(kInvalid);
  }
  for (const auto& owner : journal->owners) {
    if (!is_member(owner)) return fail(kInvalid);
  }
  for (const Entry& entry : journal->entries) {
    if (!check_entry(entry, journal->room).ok()) return fail(kInvalid);
  }
  return std::move(*journal);
}

// Needs both an open state and a sign that something may have been written: a pending entry or a
// done one. A "prepared" journal is not recoverable, nor is a "running" one with neither sign.
bool Journal::recoverable(const Journal& journal) {
  const std::string& state = journal.state;
  const bool open_state = state == "done" || state == "running" || state == "undoing" || state == "uncertain" ||
                          state.starts_with("writing:");
  if (!open_state) return false;
  return journal.pending.has_value() ||
         std::any_of(journal.entries.begin(), journal.entries.end(), [](const Entry& entry) { return entry.done; });
}

}  // namespace korvala_core::startmix
