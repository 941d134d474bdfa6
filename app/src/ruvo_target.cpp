#include <korvala_app_lib/ruvo_target.hpp>

#include <korvala_app_lib/scene_cloud.hpp>

namespace korvala_app_lib::ruvo {

veltra_support::Result<Target> target() {
  // The settings reader refuses a device code of any other form than the prefix and 64 digits.
  VELTRA_ASSIGN(nlohmann::json settings, scene_cloud::tavendro_config());
  return Target{scene_cloud::service().origin, settings["token"].get<std::string>(), "Korvala"};
}

}  // namespace korvala_app_lib::ruvo
