// Identity checks of an "/info" answer and, beside them, the monitor-mix subscription reads.
// Pure functions unless they take a client; the thread that owns the client calls them.
#pragma once

#include <vector>

#include <korvala_core/osc/message.hpp>

namespace korvala_core::osc::subscriptions {

// At least four arguments with a Text model (third) and firmware (fourth); a supported model;
// firmware "major.minor" or "major.minor.patch" of at least 1.14.
Status validate_identity(const std::vector<Arg>& info);

}  // namespace korvala_core::osc::subscriptions
