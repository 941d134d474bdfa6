// The internet light: a check thread at most once a second that asks the internet bridge for the
// phone route and, at most every 5 s, tests the direct route with the health request.
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include <korvala_core/status_lights/lights.hpp>
#include <veltra_network/gateway.hpp>
#include <veltra_network/https.hpp>
#include <veltra_network/updates.hpp>

namespace korvala_core::status_lights {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxHealthBytes = 4'096;

// The cast cuts off fractions: 1.9 s counts as 1. So ">= 1" needs a full second, and "< 3" holds
// until just before the third second is complete.
long whole_seconds(SteadyPoint from, SteadyPoint to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Runs on its own thread. The thread has its own shared_ptr, so the state stays alive when
// refresh() or reset() puts a new one in Lights, and a late result then lands in the old object.
void check(const std::shared_ptr<SharedInternet>& shared, SteadyPoint started, bool may_test_direct) {
  // Linux keeps at most 15 bytes of a thread name.
  (void)pthread_setname_np(pthread_self(), std::string("korvala-internet-status").substr(0, 15).c_str());
  const json bridge = veltra_network::gateway::transport_status();
  bool mobile = false;
  bool tunnel = false;
  bool test_direct = false;
  // A missing key gives null, so an absent answer and one of the wrong type both take the else
  // branch.
  const json active = bridge.is_object() ? bridge.value("mobile_tunnel_active", json()) : json();
  if (active.is_boolean() && active.get<bool>()) {
    mobile = true;
    tunnel = true;
  } else {
    const json recent = bridge.is_object() ? bridge.value("mobile_route_recent", json()) : json();
    if (recent.is_boolean()) {
      mobile = recent.get<bool>();
      // A recent phone route makes the direct test superfluous. When the bridge gives no boolean,
      // the route counts as absent and the direct test goes ahead if its turn has come.
      test_direct = may_test_direct && !mobile;
    } else {
      test_direct = may_test_direct;
    }
  }
  // The request can take up to two seconds, so it runs before the mutex is taken; otherwise
  // internet() would wait for it.
  const bool reachable = test_direct && direct_internet();
  std::lock_guard lock(shared->mutex);
  Internet& state = shared->state;
  state.mobile_route = mobile;
  state.tunnel_active = tunnel;
  // The time is the start of the check, not its end, so the duration of the check counts towards
  // the age of the result.
  state.mobile_time = started;
  // Without a direct test the previous result keeps its own time and expires by age in internet().
  if (test_direct) {
    state.direct_reachable = reachable;
    state.direct_time = started;
  }
  state.checking = false;
}

}  // namespace

// Every failure along the way, from building the client to reading the answer, gives false; the
// caller cannot tell them apart.
bool direct_internet() {
  veltra_network::https::ClientBuilder builder;
  builder.https_only().connect_timeout(std::chrono::seconds(1)).total_timeout(std::chrono::seconds(2));
  const auto origin = veltra_network::updates::origin();
  if (!origin.test_ca_pem.empty()) builder.trust_test_ca(origin.test_ca_pem);
  auto client = veltra_network::gateway::configure_direct_only(std::move(builder)).build();
  if (!client.ok()) return false;
  const veltra_network::https::Request request{
      "GET", origin.url + "/api/grupelo/v1/health", {{"Cache-Control", "no-cache"}}, {}};
  const auto received = veltra_network::https::send_capped(*client, request, {kMaxHealthBytes, {}});
  if (!received || received->outcome != veltra_network::https::Outcome::kComplete) return false;
  if (received->status < 200 || received->status > 299) return false;
  // Parsing without exceptions: broken JSON gives a value that is not an object. A 2xx answer
  // alone is not enough, because another server's page lacks the expected protocol value.
  const json parsed = json::parse(received->body, nullptr, false);
  return parsed.is_object() && parsed.value("protocol", json()) == json("veltra-cloud-1");
}

// Does not wait for the network check itself: it starts one when due and answers from the results
// stored so far.
json Lights::internet(veltra_support::Clock& clock) {
  const SteadyPoint now = clock.steady_now();
  std::unique_lock lock(internet_->mutex);
  Internet& state = internet_->state;
  // The checking flag keeps it to one check per state object. After a start at 0 s, a call at 0.9
  // s only reads the state.
  if (!state.checking && (!state.last_start || whole_seconds(*state.last_start, now) >= 1)) {
    // Counted from the last stored direct test: after one at 0 s, the checks started at 1 to 4 s
    // ask the bridge only.
    const bool may_test_direct = !state.direct_time || whole_seconds(*state.direct_time, now) >= 5;
    state.checking = true;
    state.last_start = now;
    try {
      check_.reset();
      // The new thread can store its result only after this call releases the mutex, so this
      // answer still shows earlier results, with "checking" true.
      check_.reset(new std::thread(check, internet_, now, may_test_direct));
    } catch (const std::system_error&) {
      // No thread runs that could clear the flag, so it is cleared here; left on true, it would
      // block every later check on this state. last_start stays, so the next attempt waits a
      // second.
      state.checking = false;
      state.direct_reachable = false;
      state.mobile_route = false;
    }
  }
  const bool phone = state.mobile_route && state.mobile_time && whole_seconds(*state.mobile_time, now) < 3;
  // Eight seconds bridges the gap between direct tests five seconds apart, so the light does not
  // drop out while a new test is on its way.
  const bool direct = state.direct_reachable && state.direct_time && whole_seconds(*state.direct_time, now) < 8;
  const char* route = phone ? "mobile_tunnel" : (direct ? "wifi" : "offline");
  // "known" separates "not tested yet" from "offline": before the first stored direct test and
  // without a phone route, both "online" and "known" are false.
  return json{{"online", direct || phone},
              {"route", route},
              {"checking", state.checking},
              {"known", state.direct_time.has_value() || phone},
              {"mobile_tunnel_active", phone && state.tunnel_active},
              {"mobile_route_recent", phone && !state.tunnel_active}};
}

}  // namespace korvala_core::status_lights
