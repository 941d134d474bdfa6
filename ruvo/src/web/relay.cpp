// The relay object and the admission of one request: checks that need no lock first, then one
// hold of the state lock for the running set, the places in flight and the rate windows.
#include <veltra_ruvo/web/relay.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <veltra_browser_bridge/identity.hpp>

#include "job.hpp"
#include "shared.hpp"

namespace veltra_ruvo::web {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr std::size_t kMaxPerHour = 30;
constexpr std::size_t kMaxPerDay = 150;
constexpr std::uint64_t kHourSeconds = 3'600;
constexpr std::uint64_t kDaySeconds = 86'400;

constexpr const char* kOtherApp = "Deze Ruvo-koppeling hoort bij een andere app.";
constexpr const char* kTooMany = "Je hebt Ruvo nu veel gevraagd. Probeer het later opnieuw of vraag het aan Beheer.";

// An absent member is refused just like a name that is not on the roster.
bool roster_member(const std::optional<std::string>& member) {
  const auto& roster = veltra_browser_bridge::identity::kRoster;
  return member && std::find(roster.begin(), roster.end(), *member) != roster.end();
}

// These two kinds may run beside another request of the same browser, but they still take a place
// in flight.
bool light(std::string_view kind) { return kind == "ruvo/status" || kind == "ruvo/view"; }

// The grant's service and member must fit the relay: a Korvala relay serves only the band's own
// members, a Tavendro relay no member at all.
Status check_claims(std::string_view namespace_, const veltra_browser_bridge::grants::Claims& claims,
                    std::string_view kind) {
  if (claims.service != namespace_) return fail(kOtherApp);
  // For tavendro the mere presence of a member is a mismatch; for the other namespace, a member
  // off the roster or none at all is.
  if (namespace_ == "tavendro" ? claims.member.has_value() : !roster_member(claims.member)) return fail(kOtherApp);
  const bool mix = namespace_ == "mix";
  if (kind == "ruvo/evening" || kind == "ruvo/agenda-prepare" || kind == "ruvo/agenda-execute") {
    if (!mix || !claims.writable) {
      return fail(
          "Deze webkoppeling kan de eigen bandagenda niet invullen. Gebruik een persoonlijke, schrijfbare "
          "Korvala-koppeling.");
    }
  }
  if ((kind == "ruvo/help-prepare" || kind == "ruvo/help-execute") && !mix) {
    return fail("Een hulpvraag hoort bij een persoonlijke Korvala-webkoppeling.");
  }
  return {};
}

// The rate windows of one browser's message turns; an admitted turn is counted.
bool admit_message(std::deque<std::uint64_t>& times, std::uint64_t now) {
  // A time later than now, as after the clock was set back, has age 0 instead of wrapping round:
  // with now 100 and t 130 the entry counts as fresh.
  const auto age = [now](std::uint64_t t) { return t > now ? 0 : now - t; };
  while (!times.empty() && age(times.front()) >= kDaySeconds) times.pop_front();
  if (times.size() >= kMaxPerDay) return false;
  // An entry exactly 3600 seconds old no longer counts for the hour but still counts for the day.
  // With 30 younger entries the turn is refused, and a refused turn is not recorded.
  const auto last_hour = std::count_if(times.begin(), times.end(), [&](std::uint64_t t) { return age(t) < kHourSeconds; });
  if (static_cast<std::size_t>(last_hour) >= kMaxPerHour) return false;
  times.push_back(now);
  return true;
}

}  // namespace

Permit::Permit(std::string key, std::shared_ptr<Relay> relay, bool holds_slot)
    : key_(std::move(key)), relay_(std::move(relay)), holds_slot_(holds_slot) {}

// Gives the place back however the request ends, so no path has to call release itself. The permit
// owns a reference to the relay, which is therefore still alive here.
Permit::~Permit() { relay_->release(key_, holds_slot_); }

Relay::Relay(std::filesystem::path path, std::string namespace_, TargetSource target, Options options, Store store)
    : path_(std::move(path)), namespace_(std::move(namespace_)), target_(std::move(target)), options_(std::move(options)) {
  auto held = state_.lock();
  (*held)->records = std::move(store.records);
  (*held)->deleted = std::move(store.deleted);
}

Relay::~Relay() = default;

// Refuses an unknown namespace before touching the store, and a store that fails to load stops the
// creation.
Result<std::shared_ptr<Relay>> Relay::create(const std::filesystem::path& data_folder, std::string namespace_,
                                             TargetSource target, Options options) {
  if (namespace_ != "mix" && namespace_ != "tavendro") return fail("Onbekende webdienst");
  auto path = data_folder / kStoreFile;
  VELTRA_ASSIGN(Store store, load(path));
  auto clock = options.clock;
  std::shared_ptr<Relay> relay(
      new Relay(std::move(path), std::move(namespace_), std::move(target), std::move(options), std::move(store)));
  // Runs before the maintenance thread exists, so expired records are already queued for deletion
  // when the relay is handed out.
  relay->reap_expired();
  try {
    // The thread is detached and gets a weak pointer; a strong one would keep the relay alive for
    // good.
    std::thread(maintain, std::weak_ptr<Relay>(relay), std::move(clock)).detach();
  } catch (const std::system_error&) {
    return fail("Ruvo-onderhoud kon niet starten");
  }
  return relay;
}

bool Relay::available() const {
  if (paused_.load()) return false;
  return target_().ok();
}

void Relay::suspend(bool paused) { paused_.store(paused); }

// Claims, target and body are checked before the lock, so a refusal there costs no place and no
// rate count. Success means only that a thread was started; later failures reach the browser
// through the sink.
Status Relay::start(veltra_browser_bridge::stream::RuvoRequest request, veltra_browser_bridge::stream::RuvoSink sink) {
  if (paused_.load()) return fail("App gepauzeerd; open de app opnieuw");
  VELTRA_TRY(check_claims(namespace_, request.claims, request.path));
  VELTRA_ASSIGN(Target target, target_());
  VELTRA_TRY(validate(request.path, request.body));
  auto key = client_key(request.claims.issuer, request.claims.id);
  const bool is_light = light(request.path);
  {
    auto held = state_.lock();
    if (!held) return fail(kBusyLock);
    State& state = **held;
    if (!is_light && state.running.contains(key)) return fail("Ruvo is nog bezig met je vorige vraag.");
    // A running cleanup takes one of the three places: two requests in flight plus maintenance
    // already refuse a third.
    if (state.in_flight + (state.maintenance_busy ? 1 : 0) >= kMaxInFlight) {
      return fail("Ruvo is even druk via dit bandtoestel. Probeer het zo opnieuw.");
    }
    // The rate check comes last because it records the turn; a browser turned away as busy has not
    // used up any of its allowance. Only bodies with a message count, not tool results, stop or
    // retry.
    if (request.body.is_object() && request.body.contains("message")) {
      const auto now = unix_seconds(*options_.clock);
      if (!admit_message(state.requests[key], now)) return fail(kTooMany);
    }
    ++state.in_flight;
    if (!is_light) state.running.insert(key);
  }
  // Braced initialisers are evaluated left to right, so the permit copies key before the job moves
  // it away.
  auto job = std::make_unique<Job>(Job{std::make_unique<Permit>(key, shared_from_this(), !is_light), std::move(sink),
                                       std::move(key), std::move(target), std::move(request)});
  try {
    // The lambda owns both the relay and the job, so the relay outlives the request even if its
    // other owners let go.
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
      ::pthread_setname_np(::pthread_self(), "ruvo-web");
      self->serve(std::move(job));
    }).detach();
  } catch (const std::system_error&) {
    return fail("Ruvo-taak kon niet starten");  // the lambda and with it the permit are gone
  }
  return {};
}

void Relay::release(const std::string& key, bool holds_slot) {
  auto held = state_.lock();
  if (!held) return;
  State& state = **held;
  // The test keeps the unsigned count from wrapping below zero.
  if (state.in_flight > 0) --state.in_flight;
  if (holds_slot) state.running.erase(key);
}

void Relay::serve(std::unique_ptr<Job> job) {
  if (job->sink.cancelled()) return;  // the permit goes first, with the job
  std::optional<json> failed;
  try {
    failed = run(*job);
  } catch (const std::exception&) {
    failed = error(kBusyLock);
  }
  // The place is released before the closing events, so a browser that asks again on receiving
  // "end" is not refused because of the request that just finished.
  job->permit.reset();
  if (failed) job->sink.event("error", safe_error(*failed));
  // Sent after success and failure alike; when there is an error event, it comes first.
  job->sink.event("end", json::object());
}

// Hands out a copy, so the caller can read it without holding the lock.
Result<Store> Relay::stored() {
  auto held = state_.lock();
  if (!held) return fail(kBusyLock);
  return Store{(*held)->records, (*held)->deleted};
}

}  // namespace veltra_ruvo::web
