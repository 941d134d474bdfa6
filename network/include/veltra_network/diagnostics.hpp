// The diagnostic report "veltra-diagnose-1" of the maker's three desktop apps: the redacted
// log history of each app, the redaction of one text, the normalisation of one app's part, the
// assembly and size limit of the report, the check of a report that arrives from another app,
// and the collection of the parts over the companion link. Any thread may call everything;
// `network` and `collect` block (a proxy probe, companion queries), so run them on workers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace veltra_network::diagnostics {

inline constexpr const char* kProtocol = "veltra-diagnose-1";
inline constexpr std::size_t kMaxReportBytes = 16384;
inline constexpr std::size_t kMaxLogLines = 30;
inline constexpr const char* kRedacted = "[weggefilterd]";
inline constexpr const char* kAbsentAppLine =
    "App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend.";

// Keeps `line`, redacted, as the newest of at most 30 lines of the app `key` ("tavendro",
// "korvala", "quenmar"; other keys are ignored). An empty result or a repeat of the newest
// line is not kept.
void remember(std::string_view key, std::string_view line);
// A copy of the app's lines, oldest first.
std::vector<std::string> logs(std::string_view key);

// The first 2,048 characters, with secrets, personal data, addresses and song texts replaced
// by "[weggefilterd]", cut to 300 characters. Invalid UTF-8 is replaced first.
std::string text(std::string_view input);

// The listed keys of `source` that have the right type: booleans, texts (redacted with
// `text`) and counts (non-negative integers, capped at 2^53 - 1). Anything else is left out.
nlohmann::json fields(const nlohmann::json& source, std::span<const std::string_view> booleans,
                      std::span<const std::string_view> texts, std::span<const std::string_view> counts);

// The text itself when it is a version of three dot-separated numbers (at most 4,294,967,295
// each, shorter than 32 bytes); null for anything else.
nlohmann::json version(const nlohmann::json& value);

// One app's part in its normalised form, or "Onbekende diagnose-app".
veltra_support::Result<nlohmann::json> app(const nlohmann::json& part);
// `app` of the part with the app's remembered lines put before its own.
veltra_support::Result<nlohmann::json> snapshot(const nlohmann::json& part);

// This app's network view from the proxy's transport status.
nlohmann::json network();

// The report of up to three app parts; "Onbekende diagnose-app" or "Diagnose te groot".
veltra_support::Result<nlohmann::json> report(std::string_view member, const std::vector<nlohmann::json>& parts,
                                              const std::optional<nlohmann::json>& band,
                                              const veltra_support::Clock& clock = *veltra_support::system_clock());

// The check of a received report: the report rebuilt from its parts with the received time.
veltra_support::Result<nlohmann::json> validate(const nlohmann::json& report);

// The report of the three desktop apps: `own` for this app, the others asked over the
// companion link ("diagnostics"), a placeholder for an app that does not answer.
veltra_support::Result<nlohmann::json> collect(const nlohmann::json& own, std::string_view member,
                                               const std::optional<nlohmann::json>& band);

// The compact JSON text whose bytes the size limits count.
std::string compact(const nlohmann::json& value);

}  // namespace veltra_network::diagnostics
