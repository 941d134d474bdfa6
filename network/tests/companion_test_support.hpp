// Helpers of the companion tests; the doubles themselves are shared with other libraries' tests.
#pragma once

#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/testing/matchers.hpp>

