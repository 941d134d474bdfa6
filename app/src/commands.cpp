#include <korvala_app_lib/commands.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <string_view>

#include <korvala_app_lib/app_updates.hpp>
#include <korvala_app_lib/mac_qa.hpp>
#include <korvala_app_lib/morvendal.hpp>
#include <korvala_app_lib/ruvo.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_app_lib/scene_cloud.hpp>
#include <korvala_app_lib/support.hpp>
#include "member_profile_route.hpp"
#include <veltra_network/companion.hpp>
#include <veltra_network/diagnostics.hpp>

namespace korvala_app_lib {

using nlohmann::json;
using veltra_support::fail;

namespace {

// Leaked on purpose: the pools must outlive every static that a task might still touch, and
// the process ends without joining them.
boost::asio::thread_pool& task_pool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}
boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}
// Work that takes the activity gate runs here, one piece at a time in the order it came, on
// one blocking thread at most: the gate lets one holder in at a time anyway, and calls queued
// behind it must not each hold a blocking thread while they wait ("activity/touch" and the
// other blocking routes need those threads).
using GateLane = boost::asio::strand<boost::asio::thread_pool::executor_type>;
GateLane& gate_lane() {
  static auto* lane = new GateLane(boost::asio::make_strand(blocking_pool().get_executor()));
  return *lane;
}

// ---- arguments -------------------------------------------------------------------------

std::string missing(std::string_view key) { return "Argument " + std::string(key) + " ontbreekt"; }
std::string mistyped(std::string_view key, std::string_view kind) {
  return "Argument " + std::string(key) + " moet " + std::string(kind) + " zijn";
}

class Args {
 public:
  explicit Args(const json& object) : object_(object) {}

  veltra_support::Result<std::string> text(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return fail(missing(key));
    if (!it->is_string()) return fail(mistyped(key, "tekst"));
    return it->get<std::string>();
  }
  veltra_support::Result<std::optional<std::string>> optional_text(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(mistyped(key, "tekst"));
    return std::optional<std::string>(it->get<std::string>());
  }
  veltra_support::Result<json> value(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return fail(missing(key));
    return *it;
  }
  veltra_support::Result<std::optional<json>> optional_value(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<json>();
    return std::optional<json>(*it);
  }
  veltra_support::Result<bool> boolean(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return fail(missing(key));
    if (!it->is_boolean()) return fail(mistyped(key, "waar of onwaar"));
    return it->get<bool>();
  }
  veltra_support::Result<std::shared_ptr<Channel>> channel(const char* key, const ChannelOpener& open) const {
    auto it = object_.find(key);
    if (it == object_.end()) return fail(missing(key));
    std::shared_ptr<Channel> opened = open ? open(*it) : nullptr;
    if (!opened) return fail(mistyped(key, "een kanaal"));
    return opened;
  }

 private:
  const json& object_;
};

// Runs `work` on `where` and hands its answer to `reply` there; `failed_text` when it throws.
template <class Where>
void post_answer(Where& where, std::function<Answer()> work, const std::string& failed_text, Reply reply) {
  boost::asio::post(where, [work = std::move(work), failed_text, reply = std::move(reply)] {
    Answer answer = fail(failed_text);
    try {
      answer = work();
    } catch (...) {
      answer = fail(failed_text);
    }
    reply(std::move(answer));
  });
}

void spawn(std::function<Answer()> work, Reply reply) {
  post_answer(task_pool(), std::move(work), kTaskFailedText, std::move(reply));
}

// Blocking work that begins by taking the activity gate.
void run_gated(std::function<Answer()> work, const std::string& failed_text, Reply reply) {
  post_answer(gate_lane(), std::move(work), failed_text, std::move(reply));
}

// `ruvo_tool`: the request's form and the first access check on a command task, the rest as
// gated blocking work (the tools handler takes the activity gate).
void ruvo_tool(const SharedObjects& objects, const std::optional<std::string>& token, const std::string& target,
               const json& body, Reply reply) {
  if (!objects.core || !objects.activity || !objects.ruvo_link) return reply(fail("Korvala is nog niet gestart"));
  boost::asio::post(task_pool(), [objects, token, target, body, reply = std::move(reply)]() mutable {
    veltra_support::Result<std::string> actor = fail(ruvo_link::kAbortedText);
    try {
      actor = ruvo_link::first_check(*objects.core, token, body);
    } catch (...) {
      actor = fail(ruvo_link::kAbortedText);
    }
    if (!actor) return reply(fail(actor.error()));
    const std::uint64_t epoch = objects.activity->epoch();
    run_gated(
        [objects, token, target, body, actor = *actor, epoch]() -> Answer {
          return ruvo_link::run_tool(*objects.ruvo_link, *objects.core, *objects.activity, token, target, body, actor,
                                     epoch);
        },
        ruvo_link::kAbortedText, std::move(reply));
  });
}

// `ruvo_api` and `ruvo_turn`: the first access check on a command task, the body as blocking
// work with the actor it gave.
void ruvo_command(const SharedObjects& objects, const std::optional<std::string>& token,
                  std::function<Answer(const std::string& actor)> body, Reply reply) {
  if (!objects.core || !objects.activity) return reply(fail("Korvala is nog niet gestart"));
  boost::asio::post(task_pool(), [objects, token, body = std::move(body), reply = std::move(reply)]() mutable {
    veltra_support::Result<std::string> actor = fail(ruvo::kAbortedText);
    try {
      actor = ruvo::access(*objects.core, *objects.activity, token);
    } catch (...) {
      actor = fail(ruvo::kAbortedText);
    }
    if (!actor) return reply(fail(actor.error()));
    run_blocking([body = std::move(body), actor = *actor] { return body(actor); }, ruvo::kAbortedText,
                 std::move(reply));
  });
}

Answer done(veltra_support::Status status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}

// ---- app_api routes --------------------------------------------------------------------

// The app named by "companion/ensure": "tavendro", or {"tavendro": null}.
std::optional<veltra_network::companion::App> named_app(const json& value) {
  if (value.is_string()) return veltra_network::companion::app_from_id(value.get<std::string>());
  if (value.is_object() && value.size() == 1 && value.begin()->is_null())
    return veltra_network::companion::app_from_id(value.begin().key());
  return std::nullopt;
}

Answer ensured(veltra_support::Status status) {
  if (!status) return fail(status.error());
  return json{{"ready", true}};
}

Answer controller_route(const SharedObjects& objects, const ApiCall& call, std::uint64_t epoch) {
  auto gate = objects.activity->guard(epoch);
  if (!gate) return fail(gate.error());
  if (call.path == "ruvodezoru/start" || call.path == "ruvodezoru/automatic") {
    auto started = objects.launcher->ensure(veltra_network::companion::App::kTavendro);
    if (!started) return fail(started.error());
  }
  Answer answer = fail(kTaskFailedText);
  switch (objects.core->api(call, answer)) {
    case Access::kDone:
      return answer;
    case Access::kPoisoned:
    case Access::kGone:
      break;
  }
  return fail(kRestartText);
}

// A call of the online archive that changes it: any method given as a text other than "GET"
// (an absent or non-text method is a GET).
bool changes_archive(const json& body) {
  if (!body.is_object()) return false;
  const auto method = body.find("method");
  return method != body.end() && method->is_string() && method->get_ref<const std::string&>() != "GET";
}

// The online archive's access check: the caller must be allowed to list the scene backups
// ("scene/list", its value dropped), and a call that changes the band's online backups needs
// Beheer on this device, as the changing scene paths do. Nothing when the call may go ahead.
std::optional<Answer> scene_cloud_refusal(const SharedObjects& objects, const ApiCall& check, const std::string& path,
                                          const json& body, std::uint64_t epoch) {
  auto gate = objects.activity->guard(epoch);
  if (!gate) return Answer(fail(gate.error()));
  Answer listed = fail(kTaskFailedText);
  if (objects.core->api(check, listed) != Access::kDone) return Answer(fail("Korvala bezet"));
  if (!listed) return Answer(fail(listed.error()));
  if (path == "scene/cloud" && changes_archive(body)) {
    veltra_support::Status allowed = fail(kTaskFailedText);
    if (objects.core->require_beheer(allowed) != Access::kDone) return Answer(fail("Korvala bezet"));
    if (!allowed) return Answer(fail(allowed.error()));
  }
  return std::nullopt;
}

// A member-profile route in three blocking steps: who asks (waiting its turn for the gate), the
// slow request with neither the gate nor the Controller lock held (on a thread of its own, so
// the gate's lane is free meanwhile), and the check that the same user still asks. Each step
// answers only when it refuses; the last one answers in every case.
struct ProfileSteps {
  std::function<veltra_support::Result<member_profile_route::Asker>()> who;
  std::function<veltra_support::Result<json>(const member_profile_route::Asker&)> request;
  std::function<Answer(const member_profile_route::Asker&, json)> confirm;
};

void profile_route(ProfileSteps steps, const char* failed, Reply reply) {
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  const auto refusal_only = [shared_reply](Answer answer) {
    if (!answer) (*shared_reply)(std::move(answer));
  };
  auto shared = std::make_shared<const ProfileSteps>(std::move(steps));
  run_gated(
      [shared, failed, shared_reply, refusal_only]() -> Answer {
        auto asked = shared->who();
        if (!asked) return fail(asked.error());
        run_blocking(
            [shared, failed, shared_reply, asked = *asked]() -> Answer {
              auto answer = shared->request(asked);
              if (!answer) return fail(answer.error());
              run_gated([shared, asked, answer = std::move(*answer)]() mutable -> Answer {
                return shared->confirm(asked, std::move(answer));
              },
                        failed, [shared_reply](Answer confirmed) { (*shared_reply)(std::move(confirmed)); });
              return json(nullptr);
            },
            failed, refusal_only);
        return json(nullptr);
      },
      failed, refusal_only);
}

void cloud_profile_route(const SharedObjects& objects, const std::optional<std::string>& token, const json& body,
                         std::uint64_t epoch, Reply reply) {
  profile_route({[objects, token, epoch] {
                   return member_profile_route::asker(*objects.activity, *objects.core, token, epoch);
                 },
                 [objects, body](const member_profile_route::Asker& asked) {
                   return member_profile_route::ask(objects.data_folder, asked.owner, body);
                 },
                 [objects, token, epoch](const member_profile_route::Asker& asked, json answer) -> Answer {
                   return member_profile_route::confirm(*objects.activity, *objects.core, token, epoch, asked,
                                                        std::move(answer));
                 }},
                "Profielaanvraag afgebroken", std::move(reply));
}

// "member-profile/lan": the band identity of the data folder names the namespace, and the
// exchange itself goes to Tavendro over the tools link.
void lan_profile_route(const SharedObjects& objects, const std::optional<std::string>& token, const json& body,
                       std::uint64_t epoch, Reply reply) {
  profile_route({[objects, token, epoch] {
                   return member_profile_route::lan_asker(*objects.activity, *objects.core, token, epoch,
                                                          objects.data_folder);
                 },
                 [body](const member_profile_route::Asker& asked) {
                   return member_profile_route::lan_exchange(asked, body);
                 },
                 [objects, token, epoch](const member_profile_route::Asker& asked, json answer) -> Answer {
                   return member_profile_route::lan_confirm(*objects.activity, *objects.core, token, epoch,
                                                            objects.data_folder, asked, std::move(answer));
                 }},
                "Profieluitwisseling afgebroken", std::move(reply));
}

// Values nested deeper than this are refused before parsing: serialising and comparing JSON
// recurse, and the main thread's stack is not the place to find out how deep a page can go.
constexpr std::size_t kMaxNesting = 128;

std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

void run_blocking(std::function<Answer()> work, const std::string& failed_text, Reply reply) {
  post_answer(blocking_pool(), std::move(work), failed_text, std::move(reply));
}

void app_api(const SharedObjects& objects, const std::string& path, const std::optional<json>& body,
             const std::optional<std::string>& token, const std::optional<std::string>& member, Reply reply) {
  const json given = body.value_or(json::object());
  auto& tracker = objects.activity;
  auto launcher = objects.launcher;
  if (!tracker || !objects.core || !launcher) return reply(fail("Korvala is nog niet gestart"));

  if (path == "activity/touch") {
    return run_blocking(
        [tracker] {
          const bool resumed = tracker->touch();
          return Answer(json{{"epoch", tracker->epoch()}, {"resumed", resumed}, {"sleeping", false}});
        },
        kTaskFailedText, std::move(reply));
  }
  if (path == "activity/status") return reply(json{{"epoch", tracker->epoch()}, {"sleeping", tracker->sleeping()}});
  if (path == "companion/ensure") {
    if (!given.is_object() || given.size() != 1) return reply(fail("Ongeldige appkeuze"));
    auto entry = given.find("app");
    auto app = entry == given.end() ? std::nullopt : named_app(*entry);
    if (!app) return reply(fail("Onbekende VELTRA-app"));
    return run_blocking([launcher, app = *app] { return ensured(launcher->ensure(app)); }, "Appstart afgebroken",
                        std::move(reply));
  }
  if (tracker->sleeping()) return reply(fail(kPausedText));
  const std::uint64_t epoch = tracker->epoch();

  if (path == "member-profile/lan") {
    if (objects.data_folder.empty()) return reply(fail("Korvala is nog niet gestart"));
    return lan_profile_route(objects, token, given, epoch, std::move(reply));
  }
  if (path == "member-profile/cloud") {
    if (objects.data_folder.empty()) return reply(fail("Korvala is nog niet gestart"));
    return cloud_profile_route(objects, token, given, epoch, std::move(reply));
  }
  if (path.rfind("bridge/", 0) == 0) {
    auto gate = tracker->guard(epoch);
    if (!gate) return reply(fail(gate.error()));
    if (!objects.bridge) return reply(fail("Korvala is nog niet gestart"));
    return reply(objects.bridge->api(path, given));
  }
  if (path == "scene/cloud" || path == "scene/open-management") {
    // The check waits its turn for the gate; the online call itself runs with neither the gate
    // nor the Controller lock held, on a blocking thread of its own, so it holds up no other call.
    ApiCall check{"scene/list", json::object(), token, member};
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    return run_gated(
        [objects, check = std::move(check), path, given, epoch, shared_reply]() mutable -> Answer {
          if (auto refused = scene_cloud_refusal(objects, check, path, given, epoch)) return std::move(*refused);
          run_blocking(
              [path, given = std::move(given)]() mutable -> Answer {
                if (path == "scene/open-management") return scene_cloud::open_management();
                return scene_cloud::request(std::move(given));
              },
              kTaskFailedText, [shared_reply](Answer answer) { (*shared_reply)(std::move(answer)); });
          return json(nullptr);  // answered by the online call
        },
        kTaskFailedText, [shared_reply](Answer answer) {
          // The check's own answer counts only when it refused the call.
          if (!answer) (*shared_reply)(std::move(answer));
        });
  }
  ApiCall call{path, given, token, member};
  run_gated([objects, call = std::move(call), epoch] { return controller_route(objects, call, epoch); },
            kTaskFailedText, std::move(reply));
}

bool dispatch(const std::string& command, const json& arguments, const CallContext& context, Reply reply) {
  static const json kEmpty = json::object();
  const Args args(arguments.is_object() ? arguments : kEmpty);
  auto refuse_args = [&](const std::string& text) { reply(fail(text)); };
#define VELTRA_ARG(var, expr)         \
  auto var = (expr);                  \
  if (!var) {                         \
    refuse_args(var.error());         \
    return true;                      \
  }

  auto require_object = [&]() {
    if (arguments.is_object() || arguments.is_null()) return true;
    refuse_args("Ongeldige opdrachtargumenten");
    return false;
  };

  if (command == "app_api") {
    // Every error this command answers goes into the diagnostic log history, redacted there.
    reply = [reply = std::move(reply)](Answer answer) {
      if (!answer) veltra_network::diagnostics::remember("korvala", answer.error());
      reply(std::move(answer));
    };
    if (!require_object()) return true;
    VELTRA_ARG(path, args.text("path"));
    VELTRA_ARG(body, args.optional_value("body"));
    VELTRA_ARG(token, args.optional_text("token"));
    VELTRA_ARG(member, args.optional_text("member"));
    // The command's task only routes: blocking work answers from the blocking pool, so a slow
    // call never holds a task thread that a direct route such as "activity/status" needs.
    boost::asio::post(task_pool(), [objects = context.objects, path = *path, body = *body, token = *token,
                                    member = *member, reply] {
      try {
        app_api(objects, path, body, token, member, reply);
      } catch (...) {
        reply(fail(kTaskFailedText));
      }
    });
    return true;
  }
  if (command == "support_api") {
    if (!require_object()) return true;
    VELTRA_ARG(input, args.value("input"));
    run_blocking([input = *input, objects = context.objects] { return support::dispatch(input, objects); },
                 "Diagnose afgebroken", reply);
    return true;
  }
  if (command == "ruvo_turn") {
    if (!require_object()) return true;
    VELTRA_ARG(token, args.optional_text("token"));
    VELTRA_ARG(conversation, args.text("conversation"));
    VELTRA_ARG(body, args.value("body"));
    VELTRA_ARG(channel, args.channel("onEvent", context.open_channel));
    ruvo_command(
        context.objects, *token,
        [objects = context.objects, token = *token, conversation = *conversation, body = *body,
         channel = *channel](const std::string& actor) -> Answer {
          ruvo::turn(*objects.core, *objects.activity, token, conversation, body, *channel, actor);
          return json(nullptr);
        },
        reply);
    return true;
  }
  if (command == "ruvo_api") {
    if (!require_object()) return true;
    VELTRA_ARG(token, args.optional_text("token"));
    VELTRA_ARG(method, args.text("method"));
    VELTRA_ARG(path, args.text("path"));
    VELTRA_ARG(body, args.optional_value("body"));
    ruvo_command(
        context.objects, *token,
        [objects = context.objects, token = *token, method = *method, path = *path,
         body = *body](const std::string& actor) -> Answer {
          return ruvo::api(*objects.core, *objects.activity, token, method, path, body, actor);
        },
        reply);
    return true;
  }
  if (command == "ruvo_tool") {
    if (!require_object()) return true;
    VELTRA_ARG(token, args.optional_text("token"));
    VELTRA_ARG(target, args.text("target"));
    VELTRA_ARG(body, args.value("body"));
    ruvo_tool(context.objects, *token, *target, *body, std::move(reply));
    return true;
  }
  if (command == "onboarding_suite") {
    if (!require_object()) return true;
    VELTRA_ARG(action, args.text("action"));
    VELTRA_ARG(body, args.value("body"));
    onboarding::onboarding_suite(context.objects, *action, *body, reply);
    return true;
  }
  if (command == "onboarding_open_tavendro") {
    onboarding::onboarding_open_tavendro(context.objects, reply);
    return true;
  }
  if (command == "app_update_check") {
    if (!require_object()) return true;
    VELTRA_ARG(force, args.boolean("force"));
    run_blocking([force = *force] { return app_updates::check(force); }, "Updatecontrole afgebroken", reply);
    return true;
  }
  if (command == "app_update_download") {
    if (!require_object()) return true;
    VELTRA_ARG(release, args.value("confirmedRelease"));
    VELTRA_ARG(confirmed, args.boolean("confirmed"));
    run_blocking([release = *release, confirmed = *confirmed] { return app_updates::download(release, confirmed); },
                 "Download afgebroken", reply);
    return true;
  }
  if (command == "app_update_open") {
    spawn([] { return app_updates::open(); }, reply);
    return true;
  }
  if (command == "app_update_info") {
    reply(app_updates::info());
    return true;
  }
  if (command == "open_morvendal") {
    reply(done(morvendal::open_morvendal()));
    return true;
  }
  if (command == "qa_report") {
    if (!require_object()) return true;
    VELTRA_ARG(result, args.value("result"));
    reply(done(mac_qa::qa_report(*result)));
    return true;
  }
  if (command == "qa_window") {
    if (!require_object()) return true;
    VELTRA_ARG(action, args.text("action"));
    if (!context.window) {
      reply(fail("Venster ontbreekt"));
      return true;
    }
    reply(done(mac_qa::qa_window(*context.window, *action)));
    return true;
  }
#undef VELTRA_ARG
  return false;
}

void dispatch_text(const std::string& command, const std::string& arguments_text, const CallContext& context,
                   Reply reply) {
  if (arguments_text.size() > kMaxArgumentBytes) {
    reply(fail("Opdracht te groot"));
    return;
  }
  if (nesting_depth(arguments_text) > kMaxNesting) {
    reply(fail("Opdracht te diep genest"));
    return;
  }
  json arguments = json::parse(arguments_text, nullptr, false);
  if (arguments.is_discarded()) {
    reply(fail("Ongeldige opdracht: geen geldige JSON"));
    return;
  }
  if (!dispatch(command, arguments, context, reply)) reply(fail("Onbekende opdracht"));
}

}  // namespace korvala_app_lib
