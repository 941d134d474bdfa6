// Reading values out of app API bodies: every handler takes its texts and numbers through these
// two, each with the Dutch label the user sees in the error. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core {

// The text inside a JSON string, else "{label} moet tekst zijn". A string that is not valid
// UTF-8 is not text either and fails the same way, so it never reaches the data file.
veltra_support::Result<std::string> text(const nlohmann::json& value, std::string_view label);

// A JSON number (signed, unsigned or floating) as a 64-bit float when it is finite, else
// "{label} moet een eindig getal zijn". Strings holding digits are not numbers.
veltra_support::Result<double> number(const nlohmann::json& value, std::string_view label);

// A JSON integer from `low` to `high` (a floating 17.0 is not one), else none.
std::optional<unsigned> whole_number_in(const nlohmann::json& value, unsigned low, unsigned high);

// The member `key` of an object, or null when the object lacks it (or is no object).
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);

}  // namespace korvala_core
