// The small shared checks of the technical (Beheer) assistant tools: the tool set, exact input
// members, reason texts, read-back comparison at the mixer's resolution, the summary of one
// applied mix parameter and the masking of addresses, links and secrets. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace korvala_core::ruvo_admin {

// The nine technical tools; "prepare" refuses every other name.
inline constexpr std::array<std::string_view, 9> kTechnicalTools = {
    "read_log",         "read_admin_overview", "switch_user",      "iem_listen",        "reconnect",
    "set_config_value", "scene_action",        "recorder_control", "propose_mix_change"};
bool technical_tool(std::string_view name);

inline constexpr const char* kInvalidInput = "Ongeldige technische Ruvo-invoer";

// Succeeds when `value` is an object with exactly as many members as `keys`, each named in it.
veltra_support::Status fields(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// A text, not empty after trimming, at most `max_chars` characters, without control characters.
bool text_ok(const nlohmann::json& value, std::size_t max_chars);

// Whether the read-back `a` equals the requested `b` at the mixer's resolution for `kind`.
bool ruvo_near(std::string_view kind, double a, double b);

// {route, type, verified, outcome, message?} of one applied parameter of `kind`.
nlohmann::json ruvo_route_summary(std::string_view kind, const nlohmann::json& result);

// The masking of everything the journal stores or shows: texts lose words that are addresses,
// links or token-like (and are cut to 700 characters), arrays keep their first 1000 elements,
// objects lose secret-bearing members. Idempotent.
inline constexpr const char* kMasked = "[afgeschermd]";
inline constexpr std::size_t kScrubTextChars = 700;
inline constexpr std::size_t kScrubArrayItems = 1000;
nlohmann::json scrub(const nlohmann::json& value);
std::string scrub_text(std::string_view text);

// The fixed beginnings of the maker's sync tokens (12 characters) and device codes
// (14 characters), build settings.
std::string_view sync_token_prefix();
std::string_view device_code_prefix();

}  // namespace korvala_core::ruvo_admin
