// The Controller's FX cache: empty at construction and after every new mixer connection.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvala_core::fx {

struct Runtime {
  std::map<std::string, nlohmann::json> readings;  // FX readings per member
  std::optional<nlohmann::json> panel;             // the cached panel
};

}  // namespace korvala_core::fx
