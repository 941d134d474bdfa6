// The listen-along manager: the optional listen-along session, the load error of the recovery
// journal "iem-recovery.json" and whether the session's routing was confirmed on the mixer.
// Used only under the Controller lock. Switching outputs is not built yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvala_core::iem {

struct Session {
  std::string id;  // a random version-4 UUID, new for every prepared session
  std::string listener;
  std::string target;
  std::string phase;
};

class Manager {
 public:
  // Never fails: no journal gives a manager without a session; a journal on disk is left
  // untouched and kept as a load error, since this version cannot take a session over.
  static Manager open(const std::filesystem::path& journal);

  // The member whose mix may be edited while listening along: none without a verified
  // session in phase "listening".
  std::optional<std::string> edit_target() const;

  std::filesystem::path journal;
  std::optional<Session> session;
  std::optional<std::string> load_error;
  bool verified = false;
};

}  // namespace korvala_core::iem
