// The routes of the local web server beside the session routes: discovery and the two
// member-profile routes, with the small answer helpers every route uses. They run on the local
// server's async worker thread; the profile routes hand the app's work to the blocking pool.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_browser_bridge/server/service.hpp>

#include "server/local_http.hpp"

namespace veltra_browser_bridge::server::local {

// `value` as compact JSON with `status`, through `finish`.
Response json_answer(unsigned status, const nlohmann::json& value);
// The request's Cookie header values.
std::vector<std::string_view> cookies(const Headers& headers);

// GET /local/discover: the checks on the request head (origin, nonce, then `guard` without the
// origin), and the signed answer.
std::optional<Response> check_discovery(Inner& inner, const PlainHead& head);
Response discovery(Inner& inner, const HttpRequest& request);

// GET and PUT /local/member-profile, POST /local/member-profile/lan, after `guard`.
Routed member_profile(const std::shared_ptr<Inner>& inner, boost::asio::thread_pool& blocking, HttpRequest request);
Routed member_profile_lan(const std::shared_ptr<Inner>& inner, boost::asio::thread_pool& blocking,
                          HttpRequest request);

}  // namespace veltra_browser_bridge::server::local
