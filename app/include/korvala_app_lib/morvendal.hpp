// The help portal command: opens the maker's full help portal in the user's default browser.
// It only starts the browser (never waits for it); called on the main thread by the dispatcher.
#pragma once

#include <string_view>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::morvendal {

inline constexpr std::string_view kFailedText = "Browser kon niet openen";

// Starts the system's opener with the portal address as its one argument; the Dutch failure
// text when the opener cannot be started.
veltra_support::Status open_morvendal();

}  // namespace korvala_app_lib::morvendal
