// Feeds arbitrary text to the reader of "/v1/revocations" answers and to the checks and merge of
// received records; no crash, accepted records read back the same, and a merge never grows the
// list past its cap or stores a revocation twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/server/revocations.hpp>

#include "round_trip.hpp"

namespace {

namespace server = veltra_browser_bridge::server;

constexpr std::uint64_t kNow = 1'800'000'000;

// A bridge with a bundle whose root is no certificate: every chain check fails, so the checks
// before it (form, time, repeats) are what the fuzzer reaches.
const veltra_browser_bridge::identity::Identity& own() {
  static const auto identity = [] {
    veltra_browser_bridge::identity::Identity made;
    made.id = "0b0c6a52-52f4-4d5e-9a51-0c7b1f0e2a11";
    made.service = "mix";
    made.bundle = veltra_browser_bridge::identity::Bundle{};
    made.bundle->namespace_ = "band-1";
    return made;
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veltra_browser_bridge::fuzzing::round_trip<server::Revocation>(text);
  veltra_browser_bridge::fuzzing::round_trip<server::RevocationList>(text);
  const auto list = server::read_revocation_list(text);
  if (!list.ok()) return 0;
  (void)server::accepted_revocations(own(), {}, *list, kNow);
  // Everything already stored: nothing is checked and nothing is accepted.
  const auto repeated = server::accepted_revocations(own(), *list, *list, kNow);
  if (!repeated.ok() || !repeated->empty()) __builtin_trap();
  const auto merged = server::merged_revocations({}, *list, kNow);
  if (merged.ok()) {
    if (merged->size() > server::kMaxRevocations) __builtin_trap();
    for (std::size_t i = 0; i < merged->size(); ++i) {
      for (std::size_t j = i + 1; j < merged->size(); ++j) {
        if ((*merged)[i].same((*merged)[j])) __builtin_trap();
      }
    }
  }
  return 0;
}
