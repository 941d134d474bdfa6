// Feeds arbitrary bodies to the app API on every path it serves, with and without a session,
// and checks that the band data in memory always stays a record the next start accepts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "headless_controller.hpp"
#include <korvala_core/controller.hpp>
#include <nlohmann/json.hpp>

namespace {

const std::vector<std::string> kPaths = {
    "bootstrap", "pair",         "user/switch",     "song",          "song/list",      "song/step",
    "profiles/export", "profiles/import", "inspect/read", "mix/undo", "mix/send",    "mix/duck",
    "mix/fx",    "recorder/host", "recorder/state", "live/disconnect", "network/rescan", "network/status",
    "peer/join", "state",        "soundcheck/stop", "nothing",
};

korvala_core::Controller& controller() {
  static const std::unique_ptr<korvala_core::Controller> made = korvala_core::fuzzing::headless_controller("api");
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  auto& c = controller();
  const std::string& path = kPaths[bytes[0] % kPaths.size()];
  const std::uint8_t flags = bytes[1];
  std::string_view text(reinterpret_cast<const char*>(bytes + 2), size - 2);
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;

  // Now and then work as Beheer on an unbound device, else as the member the first pairing bound.
  if ((flags & 0x81) == 0x81) {
    c.data.device_role = "admin";
    c.data.device_owner.reset();
    c.user.reset();
  }
  if ((flags & 1) && !c.session_token) {
    const std::string pin = (flags & 0x80) ? "admin" : std::string(korvala_core::kRoster[flags % 5]);
    (void)c.api("pair", nlohmann::json{{"pin", pin}}, std::nullopt, std::nullopt);
  }
  std::optional<std::string> token;
  if (flags & 1) token = c.session_token;
  std::optional<std::string> member;
  if (flags & 2) member = std::string(korvala_core::kRoster[(flags >> 2) % korvala_core::kRoster.size()]);
  if (flags & 0x40) member = "admin";

  auto answer = c.api(path, std::move(body), token, member);
  if (!answer.ok() && answer.error().empty()) std::abort();
  if (!c.validate(c.data).ok()) std::abort();
  return 0;
}
