// Shared pieces of the start-mix paths (api.cpp, loading.cpp): the folder, the release-gate
// text, the mixer-path checks and the four paths that lead towards the mixer.
#pragma once

#include <filesystem>
#include <string_view>

#include <korvala_core/startmix_api/api.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::startmix_api {

inline constexpr const char* kReleaseGate =
    "Adviesmodus verandert geen mixerinstellingen. Automatisch afstellen en startmixen toepassen zijn geblokkeerd "
    "totdat de X32/Reaper-kalibratie en de afzonderlijk toegestane praktijkproeven zijn afgerond.";

// "soundcheck-startmixes" beside the data file.
std::filesystem::path folder(const Situation& s);
// "confirm" is the JSON value true.
bool confirmed(const nlohmann::json& body);
nlohmann::json roster();

// Soundcheck fence, blocked storage, the app's editability check and, with a mixer, the scene
// check (whose failure takes the mixer offline).
veltra_support::Status mixer_path_checks(Context& c);

// "prepare" and "all/prepare" (`rest` tells which), "load" and "undo".
veltra_support::Result<nlohmann::json> prepare(Context& c, const std::string& user, std::string_view rest,
                                               const nlohmann::json& body);
veltra_support::Result<nlohmann::json> load(Context& c, const std::string& user, const nlohmann::json& body);
veltra_support::Result<nlohmann::json> undo(const nlohmann::json& body);

}  // namespace korvala_core::startmix_api
