// Checking, merging and serving revocations, and the worker that fetches them from the band's
// other bridges.
#include <veltra_browser_bridge/server/revocations.hpp>

#include <algorithm>
#include <chrono>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_network/https.hpp>
#include <veltra_support/address_text.hpp>

#include "server/http_status.hpp"

namespace veltra_browser_bridge::server {
namespace {

namespace https = veltra_network::https;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// Spreads revocations between bridges by polling one peer per cycle. RevocationWorker::cycle picks
// a peer, fetches its list over HTTPS and passes it to merge_revocations. That method checks the
// records without holding the configuration lock, merges them into the live list under the lock,
// saves, and then tells the handler. The checking and merging steps work on plain lists and take
// the time as an argument. The worker thread holds the service weakly between cycles, so it does
// not keep a closed service alive.
constexpr std::chrono::seconds kPeerPeriod{2};
constexpr std::chrono::seconds kSuspendedPeriod{1};
constexpr std::chrono::seconds kConnectTimeout{2};
constexpr std::chrono::seconds kRequestTimeout{3};

bool contains(const std::vector<Revocation>& list, const Revocation& record) {
  return std::any_of(list.begin(), list.end(), [&](const Revocation& stored) { return stored.same(record); });
}

// Cheap checks before the costly certificate and signature work. The time may lie ahead of this
// clock by up to kLeadS, and the saturating sum cannot wrap round to a small limit.
bool well_formed(const Revocation& record, std::uint64_t now_s) {
  return veltra_support::is_uuid_text(record.id) && veltra_support::is_uuid_text(record.issuer) && record.at != 0 &&
         record.at <= grants::saturating_add(now_s, grants::kLeadS) &&
         record.certificate.size() <= kMaxRevocationCertificateBytes &&
         record.intermediate.size() <= kMaxRevocationCertificateBytes;
}

// The other bridges of this band and service that can be reached, in the table's order.
Result<std::vector<Endpoint>> peers(Inner& inner, const identity::Identity& own) {
  // The caller must have checked that the bundle is there, as cycle does.
  const identity::Bundle& bundle = *own.bundle;
  VELTRA_ASSIGN(auto found, endpoints(inner, bundle.root_hash, bundle.namespace_, own.service));
  // Drops this bridge itself and peers without an address, which lets cycle take the first address
  // unchecked.
  std::erase_if(found, [&](const Endpoint& peer) { return peer.id == own.id || peer.addresses.empty(); });
  return found;
}

}  // namespace

Result<std::vector<Revocation>> read_revocation_list(std::string_view text) {
  VELTRA_ASSIGN(auto list, veltra_support::record::read_text<RevocationList>(
                               text, {.max_bytes = kMaxRevocationAnswerBytes}));
  return std::move(list.revoked);
}

// The sum saturates, so a huge `at` does not wrap round and look old. A record is outlived from
// the very second the period ends.
bool revocation_outlived(std::uint64_t at, std::uint64_t now_s) {
  return grants::saturating_add(at, kRevocationRelevanceS) <= now_s;
}

// Returns the received records that are new and proven. One bad record fails the whole list, so
// nothing from that answer is stored.
Result<std::vector<Revocation>> accepted_revocations(const identity::Identity& own,
                                                     const std::vector<Revocation>& stored,
                                                     const std::vector<Revocation>& received, std::uint64_t now_s) {
  if (!own.bundle) return fail("Brug niet ingericht");
  const identity::Bundle& bundle = *own.bundle;
  std::vector<Revocation> accepted;
  for (const Revocation& record : received) {
    // Known records are skipped first, which spares a repeated poll the certificate and signature
    // checks.
    if (contains(stored, record)) continue;
    if (!well_formed(record, now_s)) return fail("Webintrekking ongeldig");
    // Its grant has ended whatever the record says; its certificate may well have expired too.
    if (revocation_outlived(record.at, now_s)) continue;
    // Checked at the time it was made: a record stays good after its issuer's certificate ends,
    // so that a bridge that missed it can still learn of it.
    VELTRA_ASSIGN(const identity::Leaf leaf,
                  identity::verify_leaf_at(bundle.root, record.intermediate, record.certificate,
                                           identity::host_name(record.issuer, own.service),
                                           static_cast<std::int64_t>(record.at)));
    // A valid certificate is not enough: its scope must name this namespace and service and the
    // issuer that the record claims.
    if (leaf.scope.namespace_ != bundle.namespace_ || leaf.scope.service != own.service ||
        leaf.scope.id != record.issuer) {
      return fail("Webintrekking hoort bij een andere band/app");
    }
    VELTRA_TRY(identity::verify_signature(leaf.public_key, record.signed_text(), record.signature));
    accepted.push_back(record);
  }
  return accepted;
}

// Drops outlived records before counting, so old entries make room for new ones. Searching
// `merged` also removes a record that appears twice in `accepted`. Above the limit it fails rather
// than dropping a live revocation.
Result<std::vector<Revocation>> merged_revocations(const std::vector<Revocation>& stored,
                                                   const std::vector<Revocation>& accepted, std::uint64_t now_s) {
  std::vector<Revocation> merged;
  for (const Revocation& record : stored) {
    if (!revocation_outlived(record.at, now_s)) merged.push_back(record);
  }
  for (const Revocation& record : accepted) {
    if (!contains(merged, record)) merged.push_back(record);
  }
  if (merged.size() > kMaxRevocations) return fail("Webintrekkingshistorie vol; bestaande intrekkingen behouden");
  return merged;
}

Status merge_revocations(Inner& inner, const std::vector<Revocation>& received) {
  if (received.size() > kMaxRevocations) return fail("Te veel webintrekkingen");
  identity::Identity own;
  std::vector<Revocation> stored;
  {
    // Copies what the checks need and lets go of the lock, so slow signature work does not hold up
    // other users of the configuration.
    VELTRA_ASSIGN(auto held, lock(inner.config));
    own = held->identity;
    stored = held->revoked;
  }
  if (!own.bundle) return fail("Brug niet ingericht");
  const std::uint64_t now = inner.now_s();
  VELTRA_ASSIGN(const auto accepted, accepted_revocations(own, stored, received, now));
  // Without news there is no save and the handler is not called.
  if (accepted.empty()) return {};
  {
    // Checked again against the live list: another writer may have stored some meanwhile.
    VELTRA_ASSIGN(auto held, lock(inner.config));
    Config changed = *held;
    VELTRA_ASSIGN(changed.revoked, merged_revocations(held->revoked, accepted, now));
    VELTRA_TRY(commit(inner, held, std::move(changed)));
    stored = held->revoked;
  }
  // Runs after the lock is released and covers the whole stored list, including records another
  // writer added meanwhile.
  for (const Revocation& record : stored) inner.handler->ruvo_revoke(record.issuer, record.id);
  return {};
}

// If the lock cannot be had, the answer is an empty list and not an error.
nlohmann::json revocations(Inner& inner) {
  nlohmann::json list = nlohmann::json::array();
  if (auto held = inner.config.lock()) {
    for (const Revocation& record : (*held)->revoked) list.push_back(veltra_support::record::write_value(record));
  }
  return nlohmann::json{{"revoked", std::move(list)}};
}

void RevocationWorker::cycle(Inner& inner) {
  identity::Identity own;
  {
    auto held = inner.config.lock();
    if (!held) return;
    if (!(*held)->enabled || !(*held)->identity.bundle) return;
    own = (*held)->identity;
  }
  const auto found = peers(inner, own);
  if (!found || found->empty()) return;
  // Moves on to another peer in each cycle, so one that does not answer cannot block the rest.
  // With three peers, a counter of 5 gives 5 % 3 = 2, the last one.
  ++counter_;
  const Endpoint& peer = (*found)[counter_ % found->size()];
  const identity::Bundle& bundle = *own.bundle;
  if (!identity::actual_expiry(bundle.root)) return;

  // Trusts the band's own root alone and connects to the address from the table, so the host name
  // needs no DNS lookup.
  https::ClientBuilder builder;
  builder.https_only()
      .connect_timeout(kConnectTimeout)
      .total_timeout(kRequestTimeout)
      .trust_only(bundle.root)
      .fixed_address(peer.host, peer.port, peer.addresses.front());
  auto client = builder.build();
  if (!client) return;
  const https::Request request{
      "GET", "https://" + peer.host + ":" + std::to_string(peer.port) + std::string(kRevocationsPath), {}, {}};
  const auto answer = https::send_capped(*client, request,
                                         {kMaxRevocationAnswerBytes, "Webintrekkingen te groot",
                                          success_status});
  // An unfinished answer is dropped whole; a later cycle tries again.
  if (!answer || answer->outcome != https::Outcome::kComplete) return;
  auto received = read_revocation_list(answer->body);
  if (!received) return;
  (void)merge_revocations(inner, *received);
}

void revocation_worker(std::weak_ptr<Inner> weak) {
  std::shared_ptr<veltra_support::Clock> pace;
  if (auto inner = weak.lock()) pace = inner->pace;
  if (pace == nullptr) return;
  RevocationWorker worker;
  for (;;) {
    std::chrono::seconds wait = kPeerPeriod;
    {
      // The strong reference ends with this block, before the sleep, so the service can be
      // destroyed while the thread waits.
      const auto inner = weak.lock();
      if (inner == nullptr || inner->closing.load()) return;
      if (inner->suspended.load()) {
        wait = kSuspendedPeriod;
      } else {
        worker.cycle(*inner);
      }
    }
    pace->sleep_for(wait);
  }
}

}  // namespace veltra_browser_bridge::server
