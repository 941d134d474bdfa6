// Tests that need a process of their own (to kill it, or to give it an environment of its own)
// start this test binary again as a child running one test case. Test code only.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace veltra_testing {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Starts this test binary as a child that runs only `test_case` ("Suite.Name"), with this
// process's environment plus `variables` (which win over variables of the same name). This
// process's own environment is left as it is. Answers the child's pid, or -1 when it could not
// be started; the caller waits for it.
pid_t spawn_test_case(const std::string& test_case, const Variables& variables);

}  // namespace veltra_testing
