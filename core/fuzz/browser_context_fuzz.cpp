// Feeds arbitrary text to the check of a web change's browser context: the first byte picks
// the member and whether the text is the whole context or only its time part, put before the
// MAC of a context just issued. No crash; a made-up context is never accepted, and a time part
// passes only when it names the issued time (an optional "+", then its digits).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "headless_controller.hpp"
#include <korvala_core/controller.hpp>
#include <korvala_core/mix.hpp>

namespace {

korvala_core::Controller& controller() {
  static const std::unique_ptr<korvala_core::Controller> made = [] {
    auto clock = std::make_shared<veltra_support::ManualClock>();
    clock->set_system(veltra_support::Clock::SystemPoint(std::chrono::milliseconds(1'765'000'000'000)));
    return korvala_core::fuzzing::headless_controller("context", clock);
  }();
  return *made;
}

// Whether `time` is the decimal text of `millis`, with an optional leading "+" and zeros.
bool names(std::string_view time, const std::string& millis) {
  if (time.starts_with('+')) time.remove_prefix(1);
  while (time.size() > millis.size() && time.front() == '0') time.remove_prefix(1);
  return time == millis;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  auto& c = controller();
  const std::string member(korvala_core::kRoster[bytes[0] % korvala_core::kRoster.size()]);
  const std::string text(reinterpret_cast<const char*>(bytes + 1), size - 1);
  if ((bytes[0] / korvala_core::kRoster.size()) % 2 == 0) {
    if (c.check_browser_context(member, text).ok()) __builtin_trap();
    return 0;
  }
  const auto view = c.browser_state(member, true);
  if (!view.ok()) __builtin_trap();  // the web view answers also without a mixer
  const std::string issued = (*view)["browser_context"];
  const auto dot = issued.find('.');
  if (!c.check_browser_context(member, issued).ok()) __builtin_trap();
  const bool accepted = c.check_browser_context(member, text + issued.substr(dot)).ok();
  if (accepted != names(text, issued.substr(0, dot))) __builtin_trap();
  return 0;
}
