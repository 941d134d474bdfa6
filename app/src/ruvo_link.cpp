#include <korvala_app_lib/ruvo_link.hpp>

#include <array>
#include <thread>

#include <veltra_ruvo/local/validate.hpp>

namespace korvala_app_lib::ruvo_link {

using nlohmann::json;
using veltra_browser_bridge::activity::Activity;
using veltra_network::companion::App;
using veltra_support::fail;
using veltra_support::Result;
namespace local = veltra_ruvo::local;

namespace {

constexpr std::array<std::string_view, 5> kRoster = {"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"};
constexpr std::size_t kMaxNamespaceBytes = 80;

std::string instance_text(const veltra_support::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::string fraction = std::to_string(nanos < 0 ? 0 : nanos);
  fraction.insert(0, 9 - std::min<std::size_t>(9, fraction.size()), '0');
  return std::to_string(seconds.count()) + "." + fraction;
}

// The access check under the Controller lock: the actor or the refusal.
Result<std::string> access(CoreLink& core, const std::optional<std::string>& token) {
  Result<std::string> actor = fail(kBusyText);
  if (core.ruvo_access(token, actor) != Access::kDone) return fail(kBusyText);
  return actor;
}

bool same_epoch(Activity& activity, std::uint64_t epoch) { return !activity.sleeping() && activity.epoch() == epoch; }

// Starts Tavendro and waits up to 3 s for its tools server to answer a probe.
veltra_support::Status start_tavendro(const Runtime& runtime, Activity& activity, std::uint64_t epoch) {
  auto& launcher = runtime.launcher ? *runtime.launcher : veltra_network::companion::Launcher::process();
  VELTRA_TRY(launcher.ensure(App::kTavendro));
  veltra_support::Clock& clock = *runtime.clock;
  const auto deadline = clock.steady_now() + kReadinessWait;
  while (true) {
    auto endpoint = local::desktop_endpoint("tavendro");
    if (endpoint && local::probe(*endpoint)) break;
    if (clock.steady_now() >= deadline) {
      return fail("De andere app is gestart, maar Ruvo is nog niet gereed. Controleer daar de koppeling.");
    }
    clock.sleep_for(kReadinessPause);
  }
  if (!same_epoch(activity, epoch)) return fail("Opdracht vervallen tijdens het starten van de andere app");
  return {};
}

// Every 700 ms after the previous pass: this device's soundcheck state to Tavendro and its
// answer into the Controller. Holds only weak references, so it ends once either is gone.
void soundcheck_worker(std::weak_ptr<CoreLink> weak_core, std::weak_ptr<Activity> weak_activity,
                       std::shared_ptr<veltra_support::Clock> clock,
                       std::shared_ptr<veltra_network::companion::Launcher> launcher) {
  auto& starter = launcher ? *launcher : veltra_network::companion::Launcher::process();
  // The first failure wakes Tavendro at once.
  Wake wake{clock->steady_now() - kWakePeriod - std::chrono::seconds(1), clock.get(), &starter};
  for (;;) {
    clock->sleep_for(kSoundcheckPeriod);
    auto core = weak_core.lock();
    auto activity = weak_activity.lock();
    if (!core || !activity) return;
    if (activity->sleeping()) continue;
    const std::uint64_t epoch = activity->epoch();
    std::optional<CoreLink::SoundcheckPacket> outgoing;
    const Access took = core->soundcheck_outgoing(outgoing);
    if (took == Access::kGone) return;
    if (took != Access::kDone || !outgoing) continue;

    auto endpoint = local::desktop_endpoint("tavendro");
    if (!endpoint) {
      wake_tavendro(wake, *activity, epoch);
      continue;
    }
    const json body{{"op", "read"},
                    {"tool", "korvala_soundcheck"},
                    {"input", {{"member", outgoing->owner}, {"exchange", std::move(outgoing->packet)}}}};
    auto answer = request_soundcheck(*endpoint, kSoundcheckActor, body, wake, *activity, epoch);
    // An answer from before a fall-asleep or a wake-up says nothing about the state after it.
    if (answer && same_epoch(*activity, epoch)) (void)core->soundcheck_incoming(*answer);
  }
}

}  // namespace

ToolsHandler tools_handler(std::shared_ptr<CoreLink> core, std::shared_ptr<Activity> activity) {
  return [core = std::move(core), activity = std::move(activity)](const std::string& actor,
                                                                   const json& request) -> Result<json> {
    auto gate = activity->guard(activity->epoch());
    if (!gate) return fail(gate.error());
    Result<json> answer = fail(kBusyText);
    if (core->ruvo_local(actor, request, answer) != Access::kDone) return fail(kBusyText);
    return answer;
  };
}

Result<std::shared_ptr<Runtime>> create(const std::filesystem::path& data_folder, std::shared_ptr<CoreLink> core,
                                        std::shared_ptr<Activity> activity, const Options& options) {
  // A worker that cannot start leaves the app without its soundcheck exchange: fatal.
  std::thread(soundcheck_worker, std::weak_ptr<CoreLink>(core), std::weak_ptr<Activity>(activity),
              options.worker_clock, options.launcher)
      .detach();
  ToolsHandler handler = tools_handler(core, activity);
  std::weak_ptr<Activity> weak_activity = activity;
  VELTRA_ASSIGN(auto server, local::Server::start_guarded(data_folder, handler, [weak_activity] {
                  auto held = weak_activity.lock();
                  return held && !held->sleeping();
                }));
  return std::make_shared<Runtime>(Runtime{instance_text(*options.clock),
                                           std::make_shared<local::Server>(std::move(server)), std::move(handler),
                                           options.clock, options.launcher});
}

Result<std::string> first_check(CoreLink& core, const std::optional<std::string>& token, const json& body) {
  VELTRA_TRY(local::validate(body));
  return access(core, token);
}

Result<json> run_tool(const Runtime& runtime, CoreLink& core, Activity& activity,
                      const std::optional<std::string>& token, const std::string& target, const json& body,
                      const std::string& actor, std::uint64_t epoch) {
  if (!same_epoch(activity, epoch)) return fail("App gepauzeerd");
  VELTRA_ASSIGN(const std::string before, access(core, token));
  if (before != actor) return fail("Gebruiker veranderd");
  if (target == "tavendro" && body.value("op", json()) != "execute") VELTRA_TRY(start_tavendro(runtime, activity, epoch));
  VELTRA_ASSIGN(const std::string after, access(core, token));
  if (after != actor) return fail("Gebruiker veranderd tijdens appstart");
  const std::string tool_actor = "korvala:" + runtime.instance + ":" + actor;
  if (target == "korvala") return runtime.handler(tool_actor, body);
  if (target == "tavendro") {
    VELTRA_ASSIGN(const local::Endpoint endpoint, local::desktop_endpoint("tavendro"));
    return local::request_as(endpoint, tool_actor, body);
  }
  return fail("Onbekende app");
}

void wake_tavendro(Wake& wake, Activity& activity, std::uint64_t epoch) {
  if (!same_epoch(activity, epoch) || wake.clock->steady_now() - wake.last < kWakePeriod) return;
  wake.last = wake.clock->steady_now();
  (void)wake.launcher->ensure(App::kTavendro);
}

Result<json> request_soundcheck(const local::Endpoint& endpoint, const std::string& actor, const json& body, Wake& wake,
                                Activity& activity, std::uint64_t epoch) {
  auto answer = local::request_as(endpoint, actor, body);
  // Only a Tavendro that does not listen needs waking; any other failure comes from a running one.
  if (!answer && answer.error() == local::kNotRunningText) wake_tavendro(wake, activity, epoch);
  return answer;
}

Result<json> member_profile_exchange(const std::string& namespace_text, const std::string& member, const json& body,
                                     bool verified) {
  if (!body.is_object() || body.size() != 1 || !body.contains("snapshot")) return fail("Ongeldige profieluitwisseling");
  const bool on_roster = std::find(kRoster.begin(), kRoster.end(), member) != kRoster.end();
  if (namespace_text.empty() || namespace_text.size() > kMaxNamespaceBytes || !on_roster) {
    return fail("Profielidentiteit ontbreekt");
  }
  const json& snapshot = body["snapshot"];
  if (!snapshot.is_null() && (!snapshot.is_object() || snapshot.value("namespace", json()) != namespace_text ||
                              snapshot.value("member", json()) != member)) {
    return fail("Profielwijziging hoort bij een andere gebruiker");
  }
  VELTRA_ASSIGN(const local::Endpoint endpoint, local::desktop_endpoint("tavendro"));
  return local::request_as(endpoint, verified ? "korvala-profile-web:verified" : "korvala-profile:native",
                           {{"op", "read"},
                            {"tool", "korvala_member_profile"},
                            {"input", {{"namespace", namespace_text}, {"member", member}, {"snapshot", snapshot}}}});
}

}  // namespace korvala_app_lib::ruvo_link
