// The listen-along entry of the app API: the paths of iem/api.hpp behind the Controller's
// editability and scene checks.
#include <korvala_core/controller.hpp>

#include <korvala_core/iem/api.hpp>

namespace korvala_core {

class Controller::IemHost final : public iem::Host {
 public:
  explicit IemHost(Controller& controller) : controller_(controller) {}

  veltra_support::Status editable() override { return controller_.editable(); }
  veltra_support::Status guard() override { return controller_.guard(); }

 private:
  Controller& controller_;
};

veltra_support::Result<nlohmann::json> Controller::iem_api(const std::string& requester, std::string_view path,
                                                           const nlohmann::json& body) {
  IemHost host(*this);
  iem::Context context{host, iem, x32, iem_pending, connection_id, data, storage_blocked, *clock};
  return iem::api(context, requester, path, body);
}

}  // namespace korvala_core
