// The scene-backup entry of the app API: the paths of scenes/api.hpp on the Controller's catalog,
// mixer client and rights, and the link dropped after a restore attempt.
#include <korvala_core/controller.hpp>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/scenes/api.hpp>

namespace korvala_core {

class Controller::ScenesHost final : public scenes::Host {
 public:
  explicit ScenesHost(Controller& controller) : controller_(controller) {}

  bool explicit_beheer() const override { return controller_.explicit_beheer(); }
  veltra_support::Status require_beheer() const override { return controller_.require_beheer(); }
  veltra_support::Status editable() override { return controller_.editable(); }
  void close_connection(std::string notice) override {
    controller_.drop_link(LinkDrop::kSceneRestore, std::move(notice));
  }

 private:
  Controller& controller_;
};

veltra_support::Result<nlohmann::json> Controller::scene_backup_api(std::string_view path, const nlohmann::json& body) {
  ScenesHost host(*this);
  scenes::Context context{host, scenes, x32, scene_restore, mixer_host, connection_id, recorder, *clock};
  return scenes::api(context, path, body);
}

}  // namespace korvala_core
