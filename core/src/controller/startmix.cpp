// The start-mix entries: the paths and rules of startmix_api/api.hpp on the Controller's data,
// mixer client, soundcheck runtime and checks.
#include <korvala_core/controller.hpp>

#include <korvala_core/startmix_api/api.hpp>

namespace korvala_core {

// Holds the Controller as const, which lets the const entries below build it. Operations that need
// a mutable Controller sit in StartmixChecks instead.
class Controller::StartmixReads final : public startmix_api::Reads {
 public:
  explicit StartmixReads(const Controller& controller) : controller_(controller) {}

  std::optional<std::string> device_owner() const override { return controller_.device_owner(); }
  veltra_support::Status admin(const std::string& user) const override { return controller_.admin(user); }
  bool soundcheck_fenced() const override { return controller_.soundcheck_fenced(); }
  // Empty when no soundcheck basis is active, otherwise the model recorded in its snapshot.
  std::optional<std::string> basis_model() const override {
    if (!controller_.soundcheck.active_basis) return std::nullopt;
    return controller_.soundcheck.active_basis->snapshot.model;
  }
  bool model_permitted(std::string_view model, std::string_view firmware) const override {
    return controller_.soundcheck_model_permitted(model, firmware);
  }
  soundcheck_v2::Config advice_defaults() const override { return controller_.soundcheck_v2_defaults(); }
  // This takes a round trip: the Controller method builds fresh reads and calls
  // startmix_api::member. That function must therefore not ask its reads for startmix_member, or
  // the calls never end. The same holds for the model, the settings and the context below.
  veltra_support::Result<std::string> startmix_member(const std::string& user,
                                                      const nlohmann::json& body) const override {
    return controller_.startmix_member(user, body);
  }
  veltra_support::Result<std::string> startmix_model(const nlohmann::json& body) const override {
    return controller_.startmix_model(body);
  }
  veltra_support::Result<startmix::Config> startmix_config() const override { return controller_.startmix_config(); }
  std::string startmix_context() const override { return controller_.startmix_context(); }

  // What the start-mix functions read of the Controller, with these reads.
  static startmix_api::Situation situation_of(const Controller& c, const startmix_api::Reads& reads) {
    // Filled by position, in the field order of Situation. The reads go in as the interface, so
    // the object behind them must live as long as the situation is used; callers declare it first
    // for that reason.
    return {reads, c.data, c.x32, c.path, c.connection_id, c.mixer_host, c.iem.session};
  }

 private:
  const Controller& controller_;
};

// Kept apart from the reads because editable() and block() are called on a mutable Controller, so
// only startmix_api, the non-const entry, can build it.
class Controller::StartmixChecks final : public startmix_api::Checks {
 public:
  explicit StartmixChecks(Controller& controller) : controller_(controller) {}

  // Not const, unlike the reads: merely asking may change the Controller.
  veltra_support::Status editable() override { return controller_.editable(); }
  std::string block(const osc::Error& error) override { return controller_.block(error); }

 private:
  Controller& controller_;
};

// The locals build on each other: reads, then the situation over them, then the checks, then the
// context over all. They are destroyed in reverse order, so none of them refers to something
// already gone.
veltra_support::Result<nlohmann::json> Controller::startmix_api(const std::string& user, std::string_view path,
                                                                const nlohmann::json& body) {
  const StartmixReads reads(*this);
  const startmix_api::Situation situation = StartmixReads::situation_of(*this, reads);
  StartmixChecks checks(*this);
  // Beside the situation and the checks, the context receives Controller fields such as the
  // scene-check time and the ticket; again the order is that of the struct.
  startmix_api::Context context{situation, checks, band_config, last_scene_check,
                                storage_blocked, startmix_ticket, *clock};
  return startmix_api::api(context, user, path, body);
}

// Needs only the situation, without checks or context, so it can be const and be reached from the
// reads as well as directly.
veltra_support::Result<std::string> Controller::startmix_member(const std::string& user,
                                                                const nlohmann::json& body) const {
  const StartmixReads reads(*this);
  return startmix_api::member(StartmixReads::situation_of(*this, reads), user, body);
}

veltra_support::Result<std::string> Controller::startmix_model(const nlohmann::json& body) const {
  const StartmixReads reads(*this);
  return startmix_api::model(StartmixReads::situation_of(*this, reads), body);
}

// Can fail, so callers must look at the Result before using the settings; startmix_context below
// gives a plain string and has no such path.
veltra_support::Result<startmix::Config> Controller::startmix_config() const {
  const StartmixReads reads(*this);
  return startmix_api::settings(StartmixReads::situation_of(*this, reads));
}

std::string Controller::startmix_context() const {
  const StartmixReads reads(*this);
  return startmix_api::context_text(StartmixReads::situation_of(*this, reads));
}

}  // namespace korvala_core
