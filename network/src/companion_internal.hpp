// Pieces shared by the companion link's source files; not part of the library's interface.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <veltra_network/companion.hpp>

namespace veltra_network::companion::detail {

// Read and write timeouts of a query exchange: 40 s for a diagnostic upload, 5 s otherwise.
std::chrono::milliseconds query_timeout(const Query& question);

// `before` + the app's display name + `after`.
std::string with_app(std::string_view before, App app, std::string_view after);

// Starts the app's installed program in the background ("--veltra-background"); waits only
// for the launcher, not for the program. Error texts are the unwrapped launch errors.
veltra_support::Status launch_installed(App app);

}  // namespace veltra_network::companion::detail
