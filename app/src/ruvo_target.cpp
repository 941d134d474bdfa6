#include <korvala_app_lib/ruvo_target.hpp>

#include <korvala_app_lib/scene_cloud.hpp>
#include <veltra_ruvo/client.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/text.hpp>

namespace korvala_app_lib::ruvo {
namespace {

constexpr std::size_t kDeviceCodeDigits = 64;

bool device_code(const std::string& code, const std::string& prefix) {
  if (code.size() != prefix.size() + kDeviceCodeDigits || !code.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < code.size(); ++i) {
    const char c = code[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

veltra_support::Result<Target> target() {
  if (auto developer = veltra_ruvo::dev_origin()) {
    const auto token = veltra_support::env(kDevTokenVariable);
    if (!token || token->empty() || !veltra_support::valid_utf8(*token)) {
      return veltra_support::fail("Ruvo-testcode ontbreekt");
    }
    return Target{*developer, *token, "Korvala test"};
  }
  VELTRA_ASSIGN(nlohmann::json settings, scene_cloud::tavendro_config());
  const auto service = scene_cloud::service();
  const auto token = settings.find("token");
  if (token == settings.end() || !token->is_string() ||
      !device_code(token->get_ref<const std::string&>(), service.device_code_prefix)) {
    return veltra_support::fail("Koppel de online bibliotheek in Tavendro");
  }
  return Target{service.origin, token->get<std::string>(), "Korvala"};
}

}  // namespace korvala_app_lib::ruvo
