// Numbers as text for everything the system writes (Dutch messages, OSC texts, logs): always in
// the C locale's form ("-10.00"), whatever locale the process was given by the desktop. Pure
// functions; any thread.
#pragma once

#include <string>

namespace veltra_support {

// `value` with exactly `decimals` digits after a '.', rounded to nearest ("-10.00" for -10, 2).
std::string fixed_text(double value, int decimals);
std::string fixed_text(long double value, int decimals);

}  // namespace veltra_support
