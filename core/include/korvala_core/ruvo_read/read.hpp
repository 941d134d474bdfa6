// The assistant's read-only window on the mixer: the strict reader of one read request, the
// bounded node list of a section, and the paced, budgeted reading of those nodes. The reading
// runs on the caller's thread with the Controller lock held; the rest is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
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

// The node paths of the request's section for the member's own bus, in reading order, limited
// to the scene manifest; "routing" only with `beheer_view`.
veltra_support::Result<std::vector<std::string>> plan(const Request& request, unsigned own_bus, bool beheer_view);

// Reads the nodes one by one (5 ms apart) within the time and byte budgets:
// {nodes, missing, partial, duration_ms}. Never fails; a node's problem is a missing entry.
nlohmann::json inspect(const std::vector<std::string>& nodes, osc::X32& x32, veltra_support::Clock& clock);

}  // namespace korvala_core::ruvo_read
