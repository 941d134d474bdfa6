// The assistant's member tools: the common refusals, the three read tools, the check of one
// proposed change of the member's own personal mix, and its single execution after the card.
// Called under the core lock; what they need of the app around them comes through `Host`.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/ruvo_actions/actions.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {
struct Data;
}
namespace korvala_core::fx {
struct Runtime;
}
namespace korvala_core::iem {
class Manager;
}

namespace korvala_core::ruvo_actions {

// The flags of the member tools' calls: a request that may change the mix and one of a paired
// browser (a read's view is `ruvo_read::kBeheerView`).
inline constexpr bool kMayWrite = true;
inline constexpr bool kBrowser = true;

// The app's conditions, checks and mix operations the member tools use.
class Host {
 public:
  virtual ~Host() = default;

  // The soundcheck fence holds (a local run, or a leading app's fresh status).
  virtual bool soundcheck_fenced() const = 0;
  // The app is paused, or a stored listening mode or band lock waits for its confirmation.
  virtual bool paused() const = 0;
  virtual bool mixer_connected() const = 0;
  // A mixer write could not be confirmed since the link was made.
  virtual bool live_error() const = 0;
  // The id of the current mixer link (made anew on every connection and disconnection).
  virtual const std::string& connection_id() const = 0;
  // The connected mixer's address text, or none.
  virtual const std::optional<std::string>& mixer_host() const = 0;
  // The fixed user of this device, or none.
  virtual std::optional<std::string> device_owner() const = 0;
  // This device holds the Beheer right.
  virtual bool explicit_beheer() const = 0;

  // The editability checks before a change of the member's own mix.
  virtual veltra_support::Status editable_base() = 0;
  // The scene check before a mixer read or write.
  virtual veltra_support::Status guard() = 0;
  // Reads the member's mix from the mixer into the band data (not through a subscription).
  virtual veltra_support::Status sync_read(const std::string& member) = 0;
  // Refreshes the member's FX sends from the mixer, however recent the last read.
  virtual veltra_support::Status read_fx(const std::string& member) = 0;
  // The member's FX panel.
  virtual nlohmann::json fx_view(const std::string& member) = 0;
  // The read-only view of the own mix or of a mixer section ("inspect/read").
  virtual veltra_support::Result<nlohmann::json> ruvo_read(const std::string& member, bool beheer_view,
                                                           const nlohmann::json& body) = 0;
  // "mix/send" writing only the patched fields, "mix/master", and "mix/fx" writing only the
  // patched fields of the FX returns.
  virtual veltra_support::Result<nlohmann::json> change_selected(const std::string& member,
                                                                 const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> master(const std::string& member, const nlohmann::json& body) = 0;
  virtual veltra_support::Result<nlohmann::json> fx_change_selected(const std::string& member,
                                                                    const nlohmann::json& body) = 0;
};

// What the member tools read or keep besides the host: the band data, the assistant's own
// state, the cached FX sends and the listen-along session.
struct Parts {
  Host& host;
  const Data& data;
  Actions& actions;
  const fx::Runtime& fx;
  const iem::Manager& iem;
};

// A member tool request of this app's tools handler, for the device owner; `context` is the
// requester's actor text.
veltra_support::Result<nlohmann::json> local(const Parts& parts, const std::string& context,
                                             const nlohmann::json& request);
// The common refusals and the dispatch of "read", "prepare" and "execute" for `member`.
veltra_support::Result<nlohmann::json> scoped(const Parts& parts, const std::string& context, const std::string& member,
                                              bool may_write, bool browser, const nlohmann::json& request);
// Checks one proposed change {tool: "propose_my_mix_change", input} of the member's own mix
// against a fresh live read: the card's lines and warnings and the fence to keep.
veltra_support::Result<Proposal> propose(const Parts& parts, const std::string& member,
                                          const nlohmann::json& request);

}  // namespace korvala_core::ruvo_actions
