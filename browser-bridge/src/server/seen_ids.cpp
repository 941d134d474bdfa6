#include <veltra_browser_bridge/server/seen_ids.hpp>

#include <cstring>
#include <span>
#include <utility>

#include <veltra_support/random.hpp>

namespace veltra_browser_bridge::server {

namespace {

constexpr std::size_t kFirstSlots = 64;

// Probe runs stay short while at most 7 of 8 slots are taken; the 100,001 ids of a session at
// its end fit in 131,072 slots.
bool too_full(std::size_t count, std::size_t slots) { return count * 8 > slots * 7; }

}  // namespace

SeenIds::SeenIds() { veltra_support::random_bytes(key_); }

// The first 8 bytes of the id's HMAC-SHA256 under this set's key. An id whose digest equals an
// earlier id's counts as seen: it gets the repeat notice and runs nothing, so a collision never
// runs a request twice. At 100,000 ids one happens about 3 times in 10^10 sessions, and a
// browser that does not know the key can neither aim for one nor pile its ids into one probe
// run; 16 bytes of an unkeyed digest would double the table and leave the second open.
std::uint64_t SeenIds::digest(std::string_view id) const {
  const auto tag =
      veltra_support::hmac_sha256(key_, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  std::uint64_t value = 0;
  std::memcpy(&value, tag.data(), sizeof value);
  // 0 marks a free slot: the digest 0 is kept as 1.
  return value == 0 ? 1 : value;
}

bool SeenIds::insert(std::string_view id) {
  if (too_full(count_ + 1, slots_.size())) grow();
  const std::uint64_t value = digest(id);
  std::uint64_t& slot = slots_[slot_of(value)];
  if (slot == value) return false;
  slot = value;
  ++count_;
  return true;
}

std::size_t SeenIds::slot_of(std::uint64_t value) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = value & mask;
  while (slots_[at] != value && slots_[at] != 0) at = (at + 1) & mask;
  return at;
}

void SeenIds::grow() {
  const std::vector<std::uint64_t> old =
      std::exchange(slots_, std::vector<std::uint64_t>(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0));
  for (const std::uint64_t value : old) {
    if (value != 0) slots_[slot_of(value)] = value;
  }
}

}  // namespace veltra_browser_bridge::server
