// The phase changes that start a mixer read (a run's start, a measurement, acceptance, resuming,
// the end of a measurement): a read starts only once the run record of the new phase is stored.
// Under the core lock.
#pragma once

#include <string_view>

#include <korvala_core/soundcheck/runtime.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck {

// Changes the phase to `name` (no timer) and starts a mixer read there. When the run record
// cannot be stored the run pauses instead and nothing starts: the answer is the pause message.
veltra_support::Status read_in(Runtime& runtime, std::string_view name, bool with_backup);

}  // namespace korvala_core::soundcheck
