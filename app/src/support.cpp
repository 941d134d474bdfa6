#include <korvala_app_lib/support.hpp>

#include <korvala_app_lib/context.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_network/diagnostics.hpp>
#include <veltra_network/suite.hpp>

namespace korvala_app_lib::support {
namespace {

using nlohmann::json;
using veltra_network::companion::App;
using veltra_network::companion::Query;
using veltra_support::fail;
using veltra_support::Result;

}  // namespace

Result<json> snapshot(const ControllerHandle& controller) {
  if (!controller) return fail("Korvala start nog");
  json part;
  {
    auto held = controller->lock();
    if (!held) return fail("Korvala bezet");
    part = (*held)->diagnostic_snapshot(std::string(context::kVersion));
  }
  return veltra_network::diagnostics::snapshot(part);
}

Result<json> complete(const SharedObjects& objects) {
  if (auto report = veltra_network::companion::query(App::kTavendro, Query::support(json{{"op", "diagnose"}}))) {
    return std::move(report).value();
  }
  if (!objects.controller) return fail("Korvala start nog");
  VELTRA_ASSIGN(auto identity, veltra_network::suite::load(objects.data_folder));
  if (!identity) return fail("Kies je naam");
  VELTRA_ASSIGN(json part, snapshot(objects.controller));
  return veltra_network::diagnostics::collect(part, identity->member, std::nullopt);
}

Result<json> dispatch(const json& input, const SharedObjects& objects) {
  const auto op = input.is_object() ? input.find("op") : input.end();
  if (!input.is_object() || op == input.end() || !op->is_string()) return fail("Onbekende diagnoseactie");
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "diagnose") return complete(objects);
  if (name == "send") {
    if (!objects.launcher) return fail("Korvala start nog");
    VELTRA_TRY(objects.launcher->ensure(App::kTavendro));
    VELTRA_ASSIGN(json report, complete(objects));
    return veltra_network::companion::query(App::kTavendro, Query::diagnostic_upload(std::move(report)));
  }
  if (name == "answer" || name == "remote" || name == "remote_status" || name == "pending") {
    return veltra_network::companion::query(App::kTavendro, Query::support(input));
  }
  return fail("Onbekende diagnoseactie");
}

}  // namespace korvala_app_lib::support
