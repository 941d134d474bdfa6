// The request ids one web session has accepted, held compactly: a keyed 64-bit digest of each
// id's exact text in a flat open-addressing table that doubles as it fills (1 MiB at 100,000
// ids). Belongs to one session and is used from that session's task only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veltra_browser_bridge::server {

class SeenIds {
 public:
  // Draws this set's own digest key from the system's random source.
  SeenIds();

  // Adds `id`; false when an id of exactly this text was added before.
  bool insert(std::string_view id);

  std::size_t size() const { return count_; }

 private:
  std::uint64_t digest(std::string_view id) const;
  // The slot that holds `value`, or the free one where it belongs.
  std::size_t slot_of(std::uint64_t value) const;
  void grow();

  std::array<std::uint8_t, 32> key_{};
  std::vector<std::uint64_t> slots_;  // 0 marks a free slot
  std::size_t count_ = 0;
};

}  // namespace veltra_browser_bridge::server
