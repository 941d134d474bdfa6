// Pieces shared by the plain request and the streamed turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_network/https.hpp>

namespace veltra_ruvo::detail {

inline bool success(long status) { return status >= 200 && status <= 299; }

// Bearer token, "Accept", the user agent, the web client key when given and "Content-Type"
// when a body goes along.
std::vector<veltra_network::https::Header> headers(std::string_view token, std::string_view accept,
                                                   const std::optional<std::string>& client_key, bool with_body);

std::string compact(const nlohmann::json& body);

}  // namespace veltra_ruvo::detail
