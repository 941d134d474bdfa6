// End-to-end tests against an address of the band network without leaving this machine: the
// current test case runs again, alone, in a network namespace of its own (unshare -rn) where
// the address lives on the loopback. Test code only; call from the test's thread.
#pragma once

#include <string>

namespace veltra_testing {

// True inside the run that `rerun_in_network_namespace` started (its marker variable is set).
bool in_network_namespace(const char* marker);

// Starts this test binary again, filtered to the current test case, inside a fresh network
// namespace with `address`/32 on its loopback and the environment variable `marker` set to
// "1"; waits for it and answers its exit status (-1 when it could not be started).
int rerun_in_network_namespace(const char* marker, const std::string& address);

// The same with a network the test lays out itself: `setup` is the shell commands (fixed text of
// the test) that run inside the new namespace before the test case does.
int rerun_in_laid_out_namespace(const char* marker, const std::string& setup);

}  // namespace veltra_testing
