// The certificate worker and the manual certificate path of the bridge service.
#include <veltra_browser_bridge/server/certificate_worker.hpp>

#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>

#include "server/http_status.hpp"

namespace veltra_browser_bridge::server {
namespace {

namespace https = veltra_network::https;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// A pass is shorter than either interval below, so passes only look whether work is due; the
// intervals limit how often a request really goes out.
constexpr std::chrono::seconds kPassPeriod{1};
constexpr std::chrono::seconds kCertificateInterval{60};
constexpr std::chrono::seconds kPublicationInterval{30};
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kRequestTimeout{15};
// The publication's answer is not read; only its status counts.
constexpr std::size_t kMaxPublicationAnswerBytes = 4'096;

// A client of its own for the online service: never through the sibling app's route.
Result<https::Client, std::monostate> online_client() {
  https::ClientBuilder builder;
  builder.https_only().connect_timeout(kConnectTimeout).total_timeout(kRequestTimeout);
  const auto where = veltra_network::updates::origin();
  // The extra test CA is added only when the update origin names one; otherwise the client keeps
  // its default trust.
  if (!where.test_ca_pem.empty()) builder.trust_test_ca(where.test_ca_pem);
  return builder.build();
}

// With the `replace` handler, a string that is not valid UTF-8 is sent with replacement
// characters; the default handler would throw out of the worker.
https::Request online_post(std::string_view path, const Provisioning& provisioning, const nlohmann::json& body) {
  return https::Request{"POST",
                        veltra_network::updates::origin().url + std::string(path),
                        {{"Authorization", "Bearer " + provisioning.token},
                         {"Content-Type", "application/json"},
                         {"Accept", "application/json"}},
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// An empty text clears the last error. When the lock cannot be taken, the text is dropped, since
// no caller waits for it.
void report(Inner& inner, std::string text) {
  if (auto held = inner.online_error.lock()) **held = std::move(text);
}

// The answer to one certificate request, with the LAN address list it was made for.
Result<identity::Bundle> fetch_bundle(Inner& inner, const Config& config, const Provisioning& provisioning,
                                      std::optional<std::vector<std::string>>& addresses) {
  auto client = online_client();
  if (!client) return fail("Online brugclient niet beschikbaar");
  const identity::Identity& own = config.identity;
  // The role of the installed bundle goes before the provisioned one, which counts only until a
  // first bundle is there.
  VELTRA_ASSIGN(nlohmann::json body, certificate_body(own, own.bundle ? own.bundle->role : provisioning.role));
  // With the local server off, `addresses` stays empty, and `install` then leaves `certified_` as
  // it was.
  if (inner.local_enabled) {
    // The list is read back from the body rather than asked for again, so the addresses remembered
    // are exactly those sent, even if the network changes meanwhile.
    local::advertise(body, own.service);
    const auto listed = body.find("lan_ipv4");
    if (listed == body.end() || !listed->is_array()) return fail("Lokaal brugadres ongeldig");
    std::vector<std::string> list;
    for (const auto& item : *listed) {
      if (!item.is_string()) return fail("Lokaal brugadres ongeldig");
      list.push_back(item.get<std::string>());
    }
    addresses = std::move(list);
  }
  auto answer = https::send_capped(*client, online_post(kCertificatePath, provisioning, body),
                                   {kMaxBundleBytes, "Brugcertificaat te groot", success_status});
  if (!answer) return fail(answer.error());
  if (answer->outcome == https::Outcome::kNoAnswer) return fail("Online brugcertificaat nog niet bereikbaar");
  // The status is judged before completeness, so an error answer that broke off is still reported
  // with its HTTP number.
  if (!success_status(answer->status)) {
    return fail("Online brugcertificaat nog niet beschikbaar (HTTP " + std::to_string(answer->status) + ")");
  }
  if (answer->outcome != https::Outcome::kComplete) return fail("Brugcertificaat onderbroken");
  auto bundle = veltra_support::record::read_text<identity::Bundle>(answer->body);
  if (!bundle) return fail("Brugcertificaat ongeldig");
  return std::move(*bundle);
}

}  // namespace

// Shared by the worker and the manual path. Without a role the member is left out, not sent as
// null.
Result<nlohmann::json> certificate_body(const identity::Identity& identity, const std::optional<std::string>& role) {
  VELTRA_ASSIGN(std::string csr, identity.csr());
  nlohmann::json body{{"id", identity.id}, {"service", identity.service}, {"csr", std::move(csr)}};
  if (role) body["role"] = *role;
  return body;
}

// Both times start two intervals back, so the first pass already finds them due: 120 s is more
// than 60 s, and 60 s is more than 30 s.
CertificateWorker::CertificateWorker(const veltra_support::Clock& clock)
    : last_certificate_(clock.steady_now() - 2 * kCertificateInterval),
      last_publication_(clock.steady_now() - 2 * kPublicationInterval) {}

// One pass of the worker. It ends for good when the bridge closes or the config lock cannot be
// taken; a suspended bridge skips its requests but keeps the worker running.
CertificateWorker::Next CertificateWorker::cycle(Inner& inner) {
  if (inner.closing.load()) return Next::kEnd;
  if (inner.suspended.load()) {
    // Asleep, the online server stays down; a poisoned handle lock is left alone.
    (void)stop_online(inner);
    return Next::kContinue;
  }
  // The config is copied so that the requests below, which can take seconds, run without its lock.
  Config config;
  {
    auto held = inner.config.lock();
    if (!held) return Next::kEnd;
    config = **held;
  }
  publish(inner, config);
  renew(inner, config);
  return Next::kContinue;
}

// Sends the ids of this bridge's own revocations as one full list, not just the new ones. `joined`
// is the fingerprint of that list: once "a,b" is accepted, nothing is sent until a third
// revocation makes it "a,b,c".
void CertificateWorker::publish(Inner& inner, const Config& config) {
  std::vector<std::string> ids;
  std::string joined;
  for (const Revocation& record : config.revoked) {
    if (record.issuer != config.identity.id) continue;
    if (!ids.empty()) joined += ",";
    joined += record.id;
    ids.push_back(record.id);
  }
  const auto now = inner.clock->steady_now();
  if (!config.identity.bundle || ids.empty() || joined == published_ || now - last_publication_ <= kPublicationInterval) {
    return;
  }
  const auto provisioning = inner.handler->provisioning();
  if (!provisioning) return;
  // Stamped before the request, so a failed attempt also waits out the interval. The missing
  // provisioning above returns earlier and is simply looked at again on the next pass.
  last_publication_ = now;
  auto client = online_client();
  if (!client) return;
  const nlohmann::json body{{"issuer", config.identity.id}, {"service", config.identity.service}, {"ids", ids}};
  const auto answer = https::send_capped(*client, online_post(kOwnRevocationsPath, *provisioning, body),
                                         {kMaxPublicationAnswerBytes, "", [](long) { return false; }});
  // The list counts as published only after a 2xx status; after anything else `published_` keeps
  // its old value and the list is sent again later. An answer whose body was cut off still counts.
  if (answer && answer->outcome != https::Outcome::kNoAnswer && success_status(answer->status)) published_ = joined;
}

// Asks for a certificate when the LAN addresses differ from those last certified, when there is no
// bundle, or when the bundle nears its end.
void CertificateWorker::renew(Inner& inner, const Config& config) {
  const auto now = inner.clock->steady_now();
  if (!config.enabled || now - last_certificate_ <= kCertificateInterval) return;
  bool needed = false;
  if (inner.local_enabled) {
    const auto current = local::addresses();
    // `certified_` is empty until this worker has installed a bundle with addresses, so with the
    // local server on, a new worker requests one even if the stored bundle is still good.
    needed = !certified_ || *certified_ != current;
  }
  const auto& bundle = config.identity.bundle;
  // Dividing by 1000 brings the expiry to the seconds of `now_s`. With a margin of 100 s, an
  // expiry of 2'000'999 becomes 2'000: at 1'900 nothing is due, at 1'901 it is. The saturating sum
  // cannot wrap to a small number and hide a due renewal.
  if (!needed) needed = !bundle || bundle->expires_at / 1000 < grants::saturating_add(inner.now_s(), kRenewBeforeS);
  if (!needed) return;
  const auto provisioning = inner.handler->provisioning();
  if (!provisioning) return;
  // Set before the fetch, so a failing server is asked again after the interval and not on every
  // pass.
  last_certificate_ = now;
  std::optional<std::vector<std::string>> addresses;
  auto fetched = fetch_bundle(inner, config, *provisioning, addresses);
  if (!fetched) return report(inner, std::move(fetched).error());
  install(inner, std::move(*fetched), std::move(addresses));
}

void CertificateWorker::install(Inner& inner, identity::Bundle bundle,
                                std::optional<std::vector<std::string>> addresses) {
  bool changed_certificate = false;
  {
    auto held = inner.config.lock();
    if (!held) return;
    // The bundle goes into a copy, so when `install_at` refuses it the config in use still has the
    // previous one.
    Config changed = **held;
    const auto& before = (*held)->identity.bundle;
    // Compared before the next line moves `bundle` away.
    changed_certificate = !before || before->certificate != bundle.certificate;
    const auto installed = changed.identity.install_at(std::move(bundle), static_cast<std::int64_t>(inner.now_s()));
    if (!installed) return report(inner, installed.error());
    const auto saved = commit(inner, *held, std::move(changed));
    if (!saved) return report(inner, saved.error());
    // Remembered only once the commit succeeded; after a failure the addresses still differ and
    // the next due pass asks again.
    if (addresses) certified_ = std::move(addresses);
    report(inner, "");
  }
  // Only a signal: the server worker starts the server again with the bundle now installed.
  if (changed_certificate) (void)stop_online(inner);
}

// The thread's loop. It holds the bridge weakly and keeps its own share of the pacing clock, so it
// can sleep without the bridge and ends once that is gone.
void certificate_worker(std::weak_ptr<Inner> weak) {
  std::shared_ptr<veltra_support::Clock> pace;
  std::optional<CertificateWorker> worker;
  if (auto inner = weak.lock()) {
    pace = inner->pace;
    worker.emplace(*inner->clock);
  }
  if (pace == nullptr) return;
  for (;;) {
    {
      // This strong reference lives for one pass and is released before the sleep; held longer, it
      // would delay the bridge's destruction.
      const auto inner = weak.lock();
      if (inner == nullptr || worker->cycle(*inner) == CertificateWorker::Next::kEnd) return;
    }
    pace->sleep_for(kPassPeriod);
  }
}

// Unlike the worker, this path has no provisioned role to fall back on: without a bundle the
// request carries no role.
Result<nlohmann::json> Service::certificate_request() {
  Inner& inner = *inner_;
  VELTRA_ASSIGN(auto held, lock(inner.config));
  const identity::Identity& own = held->identity;
  VELTRA_ASSIGN(nlohmann::json body,
                certificate_body(own, own.bundle ? std::optional<std::string>(own.bundle->role) : std::nullopt));
  if (inner.local_enabled) local::advertise(body, own.service);
  return body;
}

// The new bundle is committed before the servers go down, so a refused bundle leaves them running.
// The lock's scope ends before the shutdown.
Status Service::install_certificate(identity::Bundle bundle) {
  Inner& inner = *inner_;
  {
    VELTRA_ASSIGN(auto held, lock(inner.config));
    Config changed = *held;
    VELTRA_TRY(changed.identity.install_at(std::move(bundle), static_cast<std::int64_t>(inner.now_s())));
    VELTRA_TRY(commit(inner, held, std::move(changed)));
  }
  // Both servers start again with the new bundle, whether or not the certificate changed.
  local::shutdown(inner);
  return stop_online(inner);
}

}  // namespace veltra_browser_bridge::server
