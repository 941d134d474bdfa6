// The system's "open" command: hands one address or folder to the desktop's opener, which shows
// it in the default browser or file manager. Any thread; never waits for the opener.
#pragma once

#include <string>

namespace korvala_app_lib::system_open {

// Starts the opener with `argument` as its one argument; false when it cannot be started.
bool start(const std::string& argument);

}  // namespace korvala_app_lib::system_open
