// The onboarding runtime and the two desktop commands of band access. The command notes the
// activity epoch when it arrives, so an action issued just before the app fell asleep or woke is
// refused even when its blocking task starts later.
#include <korvala_app_lib/onboarding.hpp>

#include <korvala_app_lib/commands.hpp>
#include <korvala_core/controller.hpp>

namespace korvala_app_lib {

namespace onboarding {

using veltra_support::fail;
namespace activity = veltra_browser_bridge::activity;
namespace onboarding_local = veltra_browser_bridge::onboarding_local;

veltra_support::Result<std::shared_ptr<Runtime>> create(const std::filesystem::path& data_folder, ControllerHandle controller,
                                                        std::shared_ptr<browser_bridge::Runtime> bridge,
                                                        std::shared_ptr<activity::Activity> tracker) {
  if (!tracker) return fail("Korvala is nog niet gestart");
  auto handler = std::make_shared<const onboarding_local::Handler>(
      handoff_handler(std::move(bridge), data_folder, tracker, controller));
  std::weak_ptr<activity::Activity> weak_tracker = tracker;
  auto open = std::make_shared<const onboarding_local::OpenPredicate>([weak_tracker] {
    auto held = weak_tracker.lock();
    return held && !held->sleeping();
  });
  VELTRA_ASSIGN(auto listener, onboarding_local::Server::start_guarded(data_folder, std::move(handler), std::move(open)));
  auto runtime = std::make_shared<Runtime>();
  runtime->data_folder = data_folder;
  runtime->band_access = std::make_shared<activity::PoisonMutex>();
  runtime->listener = std::make_shared<onboarding_local::Server>(std::move(listener));
  runtime->handoff = onboarding_local::identity_change_handoff;
  runtime->device_role = ruvo::authenticated_device_role;
  return runtime;
}

void onboarding_suite(const SharedObjects& objects, const std::string& action, const nlohmann::json& body,
                      Reply reply) {
  auto runtime = objects.onboarding;
  auto controller = objects.controller;
  auto tracker = objects.activity;
  if (!runtime || !controller || !tracker) return reply(fail("Korvala is nog niet gestart"));
  const std::uint64_t epoch = tracker->epoch();
  run_blocking(
      [runtime, controller, tracker, action, body, epoch] {
        return run_action(*runtime, controller, *tracker, action, body, epoch);
      },
      kAbortedText, std::move(reply));
}

void onboarding_open_tavendro(const SharedObjects& objects, Reply reply) {
  auto launcher = objects.launcher;
  if (!launcher) return reply(fail("Korvala is nog niet gestart"));
  run_blocking(
      [launcher]() -> veltra_support::Result<nlohmann::json> {
        VELTRA_TRY(launcher->open(veltra_network::companion::App::kTavendro));
        return nlohmann::json(nullptr);
      },
      kOpenFailedText, std::move(reply));
}

}  // namespace onboarding
}  // namespace korvala_app_lib
