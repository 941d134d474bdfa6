// The help portal opens through the system's opener (see system_open).
#include <korvala_app_lib/morvendal.hpp>

#include <string>

#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/system_open.hpp>

namespace korvala_app_lib::morvendal {

veltra_support::Status open_morvendal() {
  if (!system_open::start(std::string(context::kHelpPortal))) return veltra_support::fail(std::string(kFailedText));
  return {};
}

}  // namespace korvala_app_lib::morvendal
