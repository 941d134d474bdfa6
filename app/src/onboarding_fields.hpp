// Reading the fields of band-access and hand-off inputs, and short steps under the Controller
// lock, shared by the band-access actions and the hand-off handler.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_app_lib/onboarding.hpp>
#include <korvala_core/controller.hpp>

namespace korvala_app_lib::onboarding::fields {

inline constexpr const char* kControllerBusy = "Korvala bezet";

inline const nlohmann::json* entry(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

// A text equal to one of the five roster names (exactly, case-sensitive).
inline std::optional<std::string> roster_name(const nlohmann::json& body, const char* key) {
  const nlohmann::json* value = entry(body, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (auto name : kRoster) {
    if (name == text) return text;
  }
  return std::nullopt;
}

inline std::optional<std::string> text(const nlohmann::json& body, const char* key) {
  const nlohmann::json* value = entry(body, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Runs `work` on the Controller under its lock, waiting for it; "Korvala bezet" when the lock is
// poisoned or the Controller is gone.
template <class Work>
auto with_controller(const ControllerHandle& handle, Work&& work)
    -> decltype(work(std::declval<korvala_core::Controller&>())) {
  if (!handle) return veltra_support::fail(kControllerBusy);
  auto held = handle->lock();
  if (!held) return veltra_support::fail(kControllerBusy);
  return work(**held);
}

}  // namespace korvala_app_lib::onboarding::fields
