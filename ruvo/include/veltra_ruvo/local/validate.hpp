// The form of one assistant tool request, shared by the local tools link, the desktop's
// `ruvo_tool` and the browser path: which members each "op" takes and the size cap. Pure.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace veltra_ruvo::local {

inline constexpr std::size_t kMaxRequestBytes = 4096;
inline constexpr std::size_t kMaxProfileRequestBytes = 307200;  // "read" of "korvala_member_profile"
inline constexpr std::size_t kTicketBytes = 36;

// Nothing for a valid tool request, else "Ongeldige Ruvo-functie".
veltra_support::Status validate(const nlohmann::json& request);

}  // namespace veltra_ruvo::local
