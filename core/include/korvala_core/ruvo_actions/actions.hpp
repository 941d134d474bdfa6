// The assistant's action state, owned by the core and used under the core lock: the mixer the
// technical tools last verified, the pending confirmation cards and the members' assistant
// notices. Beside it the types of the member-scope proposals that the technical drafts reuse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_network/assistant/confirmations.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::ruvo_actions {

struct Mixer {
  std::string address;  // dotted text
  std::uint16_t port = 0;
  nlohmann::json identity;
};

struct Actions {
  explicit Actions(std::shared_ptr<const veltra_support::Clock> clock) : confirmations(std::move(clock)) {}

  // The last verified mixer: every successful connection sets it, except the reconnect that met
  // another mixer, which keeps the one before.
  std::optional<Mixer> mixer;
  veltra_network::assistant::Confirmations confirmations;
  std::map<std::string, nlohmann::json> notices;  // member name ("" without fixed user) -> notice
};

// One parameter of the member's own personal mix that a proposal may set.
enum class Kind { kMyVolume, kSendLevel, kPan, kChannelOn, kFxLevel };

// The kind named by its tool text ("my_volume", "send_level", "pan", "channel_on", "fx_level").
std::optional<Kind> kind_named(std::string_view name);
std::string_view kind_name(Kind kind);
// my_volume, send_level and fx_level: the kinds measured in dB.
bool is_level(Kind kind);

// The result of a member proposal: the card's lines, the fence that must hold unchanged until
// execution, and the card's warnings.
struct Proposal {
  std::vector<std::string> lines;
  nlohmann::json fence;
  std::vector<std::string> warnings;
};

// True for a text that is not empty after trimming white space, holds at most `max_chars`
// characters (Unicode scalar values) and no control character (tab and line feed included).
bool clean_text(const nlohmann::json& value, std::size_t max_chars);

}  // namespace korvala_core::ruvo_actions
