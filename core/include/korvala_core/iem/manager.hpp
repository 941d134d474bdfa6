// The listen-along manager: the one listen-along session of this app as its journal
// "iem-recovery.json" holds it, the journal's load error and whether the mixer was seen to
// carry the session's routing. It switches a listener's in-ear outputs to another member's bus
// pair and back, journaling every step before it writes. Used only under the Controller lock,
// on the calling request's thread; every mixer read and write blocks that thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/iem/records.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::iem {

inline constexpr std::size_t kJournalMaxBytes = 16384;

// One 32-bit integer read from the mixer ("Ongeldige uitgangsteruglezing: " + address).
veltra_support::Result<std::int32_t> read_int(osc::X32& x32, const std::string& address);
// The pair's two routes, left first: src, pos, invert of each output.
veltra_support::Result<std::array<Route, 2>> routes(osc::X32& x32, const Output& output);
// The mixer's network name, model and firmware from "/xinfo".
veltra_support::Result<std::vector<std::string>> identity(osc::X32& x32);
// The mixer client's address as "a.b.c.d:port".
std::string endpoint_of(const osc::X32& x32);

class Manager {
 public:
  // Never fails: a missing journal gives no session; a journal that cannot be read, is too
  // large or holds no valid session is left as it is and kept as the load error.
  static Manager open(const std::filesystem::path& journal);

  // Writes {"session": ...} with the crash-safe write; on success the manager holds `session`.
  // A write that failed before its rename changed nothing. One whose folder flush failed after
  // the rename fails too, but the manager then holds `session`, as the file does.
  veltra_support::Status commit(const std::optional<Session>& session);

  // The member's view of listen-along (never fails, reads nothing).
  nlohmann::json status(const std::string& member) const;
  // The member's offerable output pair (read live), the other members and the status.
  veltra_support::Result<nlohmann::json> choices(osc::X32& x32, const std::string& member);

  // Plans a switch of the member's outputs to the target's mix; writes nothing.
  veltra_support::Result<nlohmann::json> prepare(osc::X32& x32, const std::string& member, const std::string& target);
  // Prepares again, journals, switches both sources, reads them back, journals "listening".
  veltra_support::Result<nlohmann::json> start(osc::X32& x32, const std::string& member, const std::string& target);
  // Switches the member's outputs back to their routes from before and clears the journal.
  veltra_support::Result<nlohmann::json> stop(osc::X32& x32, const std::string& member);
  // Takes a session from a client's proof into this manager and stops it.
  veltra_support::Result<nlohmann::json> recover(osc::X32& x32, const std::string& member, const nlohmann::json& proof);
  // Clears the confirmed flag when the mixer no longer shows the listening routes.
  void observe(osc::X32& x32);
  // The member whose mix the listener edits: the target of a confirmed "listening" session.
  std::optional<std::string> edit_target() const;
  // The member's fixed output pairs with their routes, when they carry the member's own mix.
  veltra_support::Result<nlohmann::json> own_output(osc::X32& x32, const std::string& member);
  // Before every write: each side shows its old or its new route, nothing else.
  veltra_support::Status check_current(osc::X32& x32, const Session& session);

  std::filesystem::path journal;
  std::optional<Session> session;
  std::optional<std::string> load_error;
  // Set only while the outputs were seen carrying the target's mix in phase "listening".
  bool verified = false;

 private:
  veltra_support::Status commit_phase(const std::string& phase);
};

}  // namespace korvala_core::iem
