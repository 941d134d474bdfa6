// The assistant's read-only window on the mixer: the strict reader of one read request, the
// bounded node list of a section, the paced, budgeted reading of those nodes, and the answer of
// "inspect/read" with its cache of confirmed readings. The reading and the answer run on the
// caller's thread under the core lock; the rest is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {
struct Data;
}
namespace korvala_core::osc {
class X32;
}
namespace korvala_core::iem {
class Manager;
}

namespace korvala_core::ruvo_read {

// {section, channel}: exactly those two keys, or the array [section, channel].
struct Request {
  std::string section;
  std::uint8_t channel = 0;
};

inline constexpr std::size_t kMaxNodes = 96;
inline constexpr std::size_t kMaxReplyBytes = 2048;
inline constexpr std::size_t kByteBudget = 17999;  // a reading stops asking once past this
inline constexpr int kSecondsBudget = 5;            // ... or once more whole seconds have passed

// The reading guide handed to the assistant with every live answer.
extern const char* const kFormat;

// The request in `body`, or "Ongeldige leesvraag; alleen section en channel zijn toegestaan".
veltra_support::Result<Request> read_request(const nlohmann::json& body);

// The value of the reads' `beheer_view` switch, named at every call: the Beheer view, which
// shows the routing section too.
inline constexpr bool kBeheerView = true;

// The node paths of the request's section for the member's own bus, in reading order, limited
// to the scene manifest; "routing" only with `beheer_view`.
veltra_support::Result<std::vector<std::string>> plan(const Request& request, unsigned own_bus, bool beheer_view);

// Reads the nodes one by one (5 ms apart) within the time and byte budgets:
// {nodes, missing, partial, duration_ms}. Never fails; a node's problem is a missing entry.
nlohmann::json inspect(const std::vector<std::string>& nodes, osc::X32& x32, veltra_support::Clock& clock);

// The assistant's confirmed readings and the mixer they belong to.
struct Cache {
  struct Mixer {
    std::uint32_t ip = 0;  // host byte order
    std::uint16_t port = 0;
  };
  struct Reading {
    veltra_support::Clock::SteadyPoint taken;
    nlohmann::json answer;  // the complete live answer
  };
  std::optional<Mixer> mixer;
  std::map<std::string, Reading> readings;  // "{member}:{section}:{channel}"
};

// What an answer is made of: the band data, the mixer client (none while no mixer is
// connected), the confirmed readings, the listen-along session, the time of each member's last
// live read of the app's own view, and the clock.
struct Sources {
  const Data& data;
  osc::X32* mixer;
  Cache& cache;
  const iem::Manager& listening;
  const std::map<std::string, veltra_support::Clock::SteadyPoint>& live_reads;
  veltra_support::Clock& clock;
};

// The answer to one read of the own mix or of a mixer section for `member`: a live reading
// with a mixer client, else the last confirmed reading of the same request, else
// "unavailable". A live reading that answered is kept as the confirmed one.
veltra_support::Result<nlohmann::json> read(const Sources& sources, const std::string& member, bool beheer_view,
                                            const nlohmann::json& body);

}  // namespace korvala_core::ruvo_read
