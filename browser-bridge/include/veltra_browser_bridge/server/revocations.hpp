// Revocations between the band's bridges: the check of received records against the band root,
// their merge into the stored list, the answer of "/v1/revocations" and the worker that fetches
// the other bridges' lists one bridge at a time. The checks are pure functions; the merge, the
// route answer and the worker may run on any thread and never hold a lock across the network
// or the Handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/records.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::server {

struct Inner;

// The most revocations a bridge keeps, and the most one received list may hold.
inline constexpr std::size_t kMaxRevocations = 512;
// A revoked grant has ended by this long after its revocation at the latest (a grant's lifetime).
inline constexpr std::uint64_t kRevocationRelevanceS = 15'552'000;
inline constexpr std::size_t kMaxRevocationCertificateBytes = 8'192;
// The largest "/v1/revocations" answer that is read.
inline constexpr std::size_t kMaxRevocationAnswerBytes = 2'097'152;
inline constexpr std::string_view kRevocationsPath = "/v1/revocations";

// The answer of "/v1/revocations": {"revoked": [records]}; other members are ignored.
struct RevocationList {
  std::vector<Revocation> revoked;
  bool operator==(const RevocationList&) const = default;
};

constexpr auto record_fields(veltra_support::record::Tag<RevocationList>) {
  using veltra_support::record::field;
  return std::tuple{field("revoked", &RevocationList::revoked)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<RevocationList>) {
  return {.object_only = true, .name = "RevocationList"};
}

// Reads an answer of "/v1/revocations" (at most 2,097,152 bytes); errors are the reader's own.
veltra_support::Result<std::vector<Revocation>> read_revocation_list(std::string_view text);

// True once a revocation made at `at` can concern no live grant any more.
bool revocation_outlived(std::uint64_t at, std::uint64_t now_s);

// The records of `received` that are not yet in `stored` and still matter, each checked against
// `own` (the band root and namespace of its bundle, its service), in list order. Each chain is
// checked at the record's own time. The first record that fails ends the check with its error.
veltra_support::Result<std::vector<Revocation>> accepted_revocations(const identity::Identity& own,
                                                                     const std::vector<Revocation>& stored,
                                                                     const std::vector<Revocation>& received,
                                                                     std::uint64_t now_s);

// `stored` without the records that no longer matter, with the `accepted` ones that it lacks
// appended; "Webintrekkingshistorie vol; bestaande intrekkingen behouden" above 512 records.
veltra_support::Result<std::vector<Revocation>> merged_revocations(const std::vector<Revocation>& stored,
                                                                   const std::vector<Revocation>& accepted,
                                                                   std::uint64_t now_s);

// Checks a list received from another bridge, stores its new records and then tells the app
// about every stored revocation. Nothing is stored when any record fails.
veltra_support::Status merge_revocations(Inner& inner, const std::vector<Revocation>& received);

// The answer of "/v1/revocations": {"revoked": every stored record}; an empty list when the
// configuration's lock is poisoned.
nlohmann::json revocations(Inner& inner);

// The revocation worker's state for the life of its thread.
class RevocationWorker {
 public:
  // One pass: fetches and merges the list of the next other bridge of the band. Every failure
  // leaves the state as it was and is reported nowhere.
  void cycle(Inner& inner);

 private:
  std::uint64_t counter_ = 0;
};

// Body of the revocation worker thread: one pass every 2 s while the service exists.
void revocation_worker(std::weak_ptr<Inner> weak);

}  // namespace veltra_browser_bridge::server
