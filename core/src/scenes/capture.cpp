// Reading the whole scene from the mixer and writing a backup back to it. Both use the mixer
// client alone for their whole run and pause through the client's clock, so tests on a manual
// clock run at loopback speed.
#include <korvala_core/scenes/backup.hpp>

#include <algorithm>
#include <chrono>

#include <korvala_core/osc/subscriptions.hpp>
#include <korvala_core/osc/x32.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/words.hpp>

namespace korvala_core::scenes {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// With two thousand nodes, the read pauses alone come to about ten seconds.
constexpr std::chrono::milliseconds kNodeReadPause{5};
constexpr std::chrono::milliseconds kNodeWritePause{10};

// The pause before a node step, kept against deadlines: it ends a pause after the step before
// it was due (never before now), so neither the time that step took nor a late wake-up adds to
// every one of two thousand pauses.
osc::SteadyPoint pause_after(osc::X32& x32, osc::SteadyPoint due_before, std::chrono::milliseconds pause) {
  // With a step due at 100 ms and a pause of 5, a call at 103 waits until 105, and a call at 109
  // goes on at once with 109 as its due time. Lost time is therefore not made up by a burst of
  // quick steps. The due time is returned, not the wake-up time, so waking at 107 still puts the
  // next step at 110.
  const osc::SteadyPoint due = std::max(due_before + pause, x32.clock().steady_now());
  x32.clock().sleep_until(due);
  return due;
}

// When the mixer client's last paced query was due.
osc::SteadyPoint last_query_due(const osc::X32& x32) { return x32.next_send() - osc::X32::kQueryPacing; }

Result<std::vector<osc::Arg>> identity(osc::X32& x32) {
  auto info = x32.query_until("/info");
  if (!info.ok()) return fail(std::move(info).error().message);
  return std::move(info).value();
}

// The two overloads turn the mixer client's errors into this module's Status, keeping only the
// message, so that VELTRA_TRY can pass them on.
template <class T>
Status passed(const Result<T, osc::Error>& result) {
  if (!result.ok()) return fail(result.error().message);
  return {};
}

Status passed(const osc::Status& status) {
  if (!status.ok()) return fail(status.error().message);
  return {};
}

Result<Backup> capture_with(osc::X32& x32, std::string name, std::atomic<unsigned>* progress,
                            const std::atomic<bool>* cancel) {
  VELTRA_ASSIGN(const auto reference, identity(x32));
  // Must come before the node loop: elements 2 and 3 of the reference are read further down
  // without a size check of their own.
  VELTRA_TRY(passed(osc::subscriptions::validate_identity(reference)));
  std::string scn(kHeader);
  scn += '\n';
  const auto& addresses = manifest();
  osc::SteadyPoint read_due = x32.clock().steady_now();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Stored before the node is read, so it counts finished nodes: with 2000 addresses, i = 500
    // gives 25. The last node gives 99; 100 is never stored here.
    if (progress != nullptr) progress->store(static_cast<unsigned>(i * 100 / addresses.size()));
    // Cancelling is noticed between nodes only; a read already under way ends first. The text
    // gathered so far is dropped.
    if (cancel != nullptr && cancel->load()) return fail("Scène lezen geannuleerd");
    read_due = pause_after(x32, read_due, kNodeReadPause);
    auto line = x32.read_scene_node(addresses[i]);
    if (!line.ok()) return fail(std::move(line).error().message);
    scn += *line;
    scn += '\n';
  }
  VELTRA_ASSIGN(const auto after, identity(x32));
  // A different answer means that the nodes may come from two devices or firmware states, so the
  // mixed text is not kept.
  if (after != reference) return fail("Mixeridentiteit veranderde tijdens de back-up; niets opgeslagen");

  Backup backup;
  backup.format = std::string(kFormat);
  backup.id = veltra_support::uuid_v4();
  backup.name = std::move(name);
  backup.created_at = now(x32.clock());
  backup.model = reference[2].as_text();
  backup.firmware = reference[3].as_text();
  // The checksum must be taken before the next line moves the text away.
  backup.sha256 = checksum(scn);
  backup.scn = std::move(scn);
  // Holds the mixer's answers to the same rules as a stored file: a wrong, repeated or overlong
  // node line means no backup is returned.
  VELTRA_TRY(backup.validate());
  return backup;
}

// Node lines are sent to the address "/" with their own leading slashes removed: "/a/b 1" goes out
// as "a/b 1".
std::string_view without_slashes(std::string_view line) {
  while (line.starts_with('/')) line.remove_prefix(1);
  return line;
}

std::string with_number(const char* before, std::size_t n, const char* after) {
  return std::string(before) + std::to_string(n) + after;
}

}  // namespace

Result<Backup> Backup::capture(osc::X32& x32, std::string name) {
  return capture_with(x32, std::move(name), nullptr, nullptr);
}

Result<Backup> Backup::capture_progress(osc::X32& x32, std::string name, std::atomic<unsigned>* progress,
                                        const std::atomic<bool>& cancel) {
  return capture_with(x32, std::move(name), progress, &cancel);
}

// Decides from the given identity alone and sends nothing, so it can also be asked before a
// restore. The model only has to be compatible, but the firmware must match exactly.
Result<nlohmann::json> Backup::restore_target(const Backup& backup, const std::vector<osc::Arg>& info) {
  VELTRA_TRY(passed(osc::subscriptions::validate_identity(info)));
  const std::string& mixer_model = info[2].as_text();
  namespace model = veltra_network::mixer_model;
  if (!model::scene_compatible(backup.model, mixer_model)) return fail(model::mismatch(backup.model, mixer_model));
  if (info[3].as_text() != backup.firmware) return fail("Firmware wijkt af; gebruik voor migratie X32-Edit");
  const std::string from = model::name(backup.model);
  const std::string to = model::name(mixer_model);
  // Compares the display names, not the model codes, so the notice appears only when the names
  // differ.
  const bool change = from != to;
  std::string notice;
  if (change) {
    notice = "Scène van " + from + " wordt geladen op " + to +
             ". Rack en Producer zijn voor deze configuratie toegestaan; de huidige mixer wordt niet anders "
             "geïdentificeerd.";
  }
  return nlohmann::json{
      {"model", mixer_model}, {"model_name", to}, {"compatible_model_change", change}, {"notice", notice}};
}

Status Backup::restore(const Backup& backup, osc::X32& x32) {
  // The backup is checked before the mixer is contacted, and identity, compatibility, stage and
  // routing before the first write, so a refusal up to the loop leaves the mixer unchanged.
  VELTRA_TRY(backup.validate());
  VELTRA_ASSIGN(const auto info, identity(x32));
  VELTRA_TRY(passed(osc::subscriptions::validate_identity(info)));
  VELTRA_TRY(restore_target(backup, info));
  VELTRA_TRY(passed(x32.require_stage()));

  const auto lines = scene_lines(backup.scn);
  // Points into `lines`, which must not change while it is in use. The space that ends the prefix
  // keeps longer addresses from matching.
  const std::string_view* routing = nullptr;
  for (const auto& line : lines) {
    if (line.starts_with("/config/routing/IN ")) {
      routing = &line;
      break;
    }
  }
  if (routing == nullptr) return fail("Scène mist bevestigde ingangsrouting");
  VELTRA_TRY(veltra_network::mixer_model::require_stage_routing(*routing));

  // Starts behind the header, so n is also the node number in the messages: 1 is the first node.
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // Asked again for each node, because the state may change during a long restore. A stop at
    // node n leaves nodes 1 to n - 1 written.
    if (auto stage = x32.require_stage(); !stage.ok()) {
      return fail(with_number("Herstel gestopt vóór node ", n, ": ") + stage.error().message);
    }
    // The pause follows the stage check, whose last step is a paced query.
    (void)pause_after(x32, last_query_due(x32), kNodeWritePause);
    if (!x32.write("/", {osc::Arg::Text(std::string(without_slashes(line)))}).ok()) {
      return fail(with_number("Herstel onderbroken bij node ", n,
                              "; mixer kan deels gewijzigd zijn. Geen automatische herhaling."));
    }
    // The first word exists because validate() refused empty lines. Each node is read back before
    // the next one is written, so the run ends at the first node that did not arrive as sent.
    const std::string address(veltra_support::split_white_space(line).front());
    auto answered = x32.read_scene_node(address);
    if (!answered.ok()) {
      return fail("Teruglezing ontbreekt bij " + address +
                  "; mixer kan deels gewijzigd zijn. Geen automatische herhaling.");
    }
    // Both sides are normalized, so different spacing between values does not count as a
    // deviation, while a difference inside a quoted text does.
    if (normalize(*answered) != normalize(line)) {
      return fail("Herstel wijkt af bij " + address + "; gestopt zonder automatische herhaling.");
    }
  }
  return {};
}

}  // namespace korvala_core::scenes
