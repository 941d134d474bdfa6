// The demo band's own band root for `make run`: made when the demo band is seeded, kept with
// its keys in "demo-band-root.json" (0600) in that data folder alone, and trusted by nothing but
// that folder's bridge, whose certificate it issues. On a band's own machine the bridge
// certificate and the phones' local access tickets come from the band's online account; this
// stands in for it on one computer. Called from korvala_demo_band's main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <veltra_support/result.hpp>

namespace korvala_demo_band {

inline constexpr const char* kRootFile = "demo-band-root.json";

// Makes the band root and the bridge of this computer as Beheer of `band_namespace`, and writes
// both files; the caller has made sure that neither is there yet.
veltra_support::Status seed_band_root(const std::filesystem::path& folder, std::string_view band_namespace,
                                      std::int64_t now_s);

// The files seeding writes, to be removed again when the seeding fails later on.
std::vector<std::filesystem::path> band_root_files(const std::filesystem::path& folder);

struct Phone {
  std::string member;
  std::string address;  // `origin` + "/#local=" + the ticket's JSON text, percent-encoded
};
// For every band member a fresh local access ticket, issued by a bridge of that member under the
// folder's band root and valid for `lifetime_s`, in the address a phone opens.
veltra_support::Result<std::vector<Phone>> phones(const std::filesystem::path& folder, std::string_view origin,
                                                  std::int64_t now_s, std::uint64_t lifetime_s);

// encodeURIComponent's form: every byte but A–Z a–z 0–9 - _ . ! ~ * ' ( ) as %XX.
std::string percent_encoded(std::string_view text);

}  // namespace korvala_demo_band
