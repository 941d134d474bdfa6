// The band soundcheck exchange relayed by Tavendro: the outgoing packet (this device's own
// band-form status and its acknowledgement of the view it follows) and the answer with the
// band's devices, which fills the members' presence and may adopt the leading device's status
// as the band soundcheck view. Pure functions; callers hold the core lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <korvala_core/soundcheck/view.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

inline constexpr std::size_t kExportTrimBytes = 3200;

// One member's device as the relay last saw it.
struct Presence {
  View::Instant seen{};
  std::optional<std::pair<std::string, std::uint64_t>> ack;  // run id and revision it follows
};

// What the exchange keeps between answers.
struct Band {
  std::map<std::string, Presence> peers;  // by member name; replaced whole by every answer
  std::optional<std::pair<std::string, std::string>> followed_run;  // peer id, run id
};

// The outgoing packet: {"protocol": 1, "status", "ack"}. `own_status` is this device's status in
// its band form; it goes out only when it has a text "run", with "order" emptied above 3200
// bytes of compact text.
nlohmann::json band_packet(nlohmann::json own_status, const std::optional<View>& view);

// Applies the relay's answer at `now`. Fails with "Onbekende soundcheckverbinding" (another
// protocol) or "Ongeldige soundcheckaanwezigheid" (no list of at most 16 peers), changing
// nothing. While `own_run_active` only the presence is refreshed.
veltra_support::Status band_receive(Band& band, std::optional<View>& view, bool own_run_active,
                                    const nlohmann::json& answer, View::Instant now);

}  // namespace korvala_core::soundcheck
