/*
 * Creates the Controller and wraps it in a CoreLink through which the rest of the app calls it.
 * Each call returns an Access that tells whether the Controller was reached, while the
 * Controller's own result, where there is one to pass on, goes into an out parameter.
 */
#include <korvala_app_lib/core_link.hpp>

#include <filesystem>

#include <korvala_core/controller.hpp>

namespace korvala_app_lib {

namespace {

// The production link: a weak reference to the one Controller. The band tick takes and releases
// the lock itself; every other call takes it (so a poisoned Controller is seen) for its work.
class ControllerCore final : public CoreLink {
 public:
  explicit ControllerCore(const ControllerHandle& handle) : controller_(handle) {}

  Access peer_tick() override {
    auto handle = controller_.lock();
    if (!handle) return Access::kGone;
    // Doesn't go through with(), which would already hold the lock when the tick asks for it.
    return korvala_core::peer_tick(*handle) ? Access::kDone : Access::kPoisoned;
  }
  Access suspend(bool asleep) override {
    return with([asleep](korvala_core::Controller& controller) { controller.suspend(asleep); });
  }
  Access report_visibility(bool visible) override {
    return with([visible](korvala_core::Controller& controller) { controller.soundcheck_native_visibility(visible); });
  }
  // kDone can come with a failed `answer`, so callers check both. On kGone or kPoisoned `answer`
  // keeps what the caller put in, which is why callers preset a failure.
  Access api(const ApiCall& call, veltra_support::Result<nlohmann::json>& answer) override {
    return with([&](korvala_core::Controller& controller) {
      answer = controller.api(call.path, call.body, call.token, call.member);
    });
  }
  Access require_beheer(veltra_support::Status& allowed) override {
    return with([&](korvala_core::Controller& controller) { allowed = controller.require_beheer(); });
  }
  Access ruvo_access(const std::optional<std::string>& token, veltra_support::Result<std::string>& actor) override {
    return with([&](korvala_core::Controller& controller) { actor = controller.ruvo_access(token); });
  }
  Access ruvo_local(const std::string& actor, const nlohmann::json& request,
                    veltra_support::Result<nlohmann::json>& answer) override {
    return with([&](korvala_core::Controller& controller) { answer = controller.ruvo_local(actor, request); });
  }
  Access soundcheck_outgoing(std::optional<SoundcheckPacket>& outgoing) override {
    return with([&](korvala_core::Controller& controller) {
      // Owner and export are read under one lock, so they belong to the same state. Without an
      // owner `outgoing` stays untouched and the call still returns kDone.
      auto owner = controller.suite_owner();
      if (owner) outgoing = SoundcheckPacket{std::move(*owner), controller.soundcheck_band_export()};
    });
  }
  Access soundcheck_incoming(const nlohmann::json& answer) override {
    return with([&](korvala_core::Controller& controller) { (void)controller.soundcheck_band_receive(answer); });
  }

 private:
  template <class F>
  Access with(F work) {
    // The shared pointer keeps the Controller alive during the work. It is declared before `lock`,
    // so the lock is released first. `work` runs before with() returns, which lets the callers'
    // lambdas capture by reference.
    auto handle = controller_.lock();
    if (!handle) return Access::kGone;
    auto lock = handle->lock();
    if (!lock) return Access::kPoisoned;
    work(**lock);
    return Access::kDone;
  }

  std::weak_ptr<veltra_support::Guarded<korvala_core::Controller>> controller_;
};

}  // namespace

veltra_support::Result<BuiltCore> build_core(const std::string& data_folder,
                                             std::shared_ptr<veltra_support::Clock> clock) {
  VELTRA_ASSIGN(auto handle,
                korvala_core::Controller::create_shared(std::filesystem::path(data_folder) / "mixes.json", std::move(clock)));
  // The ControllerCore doesn't own the Controller: once its last owner lets go, calls return
  // kGone.
  return BuiltCore{handle, std::make_shared<ControllerCore>(handle)};
}

}  // namespace korvala_app_lib
