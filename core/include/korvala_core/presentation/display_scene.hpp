// The display scene: the band configuration's channels and buses with the names and colours the
// mixer shows, or the built-in display labels where none has been read. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <korvala_core/presentation/labels.hpp>

namespace korvala_core::presentation {

// The configuration's channel and bus lists filled in with the `stored` labels.
nlohmann::json display_scene(const nlohmann::json& config, const Labels& stored);

}  // namespace korvala_core::presentation
