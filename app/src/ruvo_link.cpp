#include <korvala_app_lib/ruvo_link.hpp>

#include <chrono>

#include <veltra_ruvo/local/validate.hpp>

namespace korvala_app_lib::ruvo_link {

using nlohmann::json;
using veltra_browser_bridge::activity::Activity;
using veltra_support::fail;
using veltra_support::Result;

namespace {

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

std::shared_ptr<Runtime> create(std::shared_ptr<CoreLink> core, std::shared_ptr<Activity> activity,
                                const veltra_support::Clock& clock) {
  return std::make_shared<Runtime>(Runtime{instance_text(clock), tools_handler(std::move(core), std::move(activity))});
}

Result<std::string> first_check(CoreLink& core, const std::optional<std::string>& token, const json& body) {
  VELTRA_TRY(veltra_ruvo::local::validate(body));
  return access(core, token);
}

Result<json> run_tool(const Runtime& runtime, CoreLink& core, Activity& activity,
                      const std::optional<std::string>& token, const std::string& target, const json& body,
                      const std::string& actor, std::uint64_t epoch) {
  if (activity.sleeping() || activity.epoch() != epoch) return fail("App gepauzeerd");
  VELTRA_ASSIGN(const std::string before, access(core, token));
  if (before != actor) return fail("Gebruiker veranderd");
  // Tavendro is never started from here: its side of the tools link is not in this version.
  VELTRA_ASSIGN(const std::string after, access(core, token));
  if (after != actor) return fail("Gebruiker veranderd tijdens appstart");
  if (target == "korvala") return runtime.handler("korvala:" + runtime.instance + ":" + actor, body);
  if (target == "tavendro") return fail("De Ruvo-functies van Tavendro zijn in deze versie nog niet beschikbaar");
  return fail("Onbekende app");
}

}  // namespace korvala_app_lib::ruvo_link
