// A Controller beside the simulated mixer on 127.0.0.1 on one manual clock, with a fixed user
// (Velko, bus 5/6) and the desktop session that the assistant's reads and member tools act for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/live_fixture.hpp"

namespace korvala_core::testing {

// The fader position of a level in dB (the X32 fader law), for scripting sends.
inline float fader_position(double db) {
  if (db <= -90.0) return 0.0f;
  if (db < -60.0) return static_cast<float>((db + 90.0) / 480.0);
  if (db < -30.0) return static_cast<float>((db + 70.0) / 160.0);
  if (db < -10.0) return static_cast<float>((db + 50.0) / 80.0);
  return static_cast<float>((db + 30.0) / 40.0);
}

class RuvoTest : public LiveTest {
 protected:
  // Pairs this device for `owner` as its fixed user, or for Beheer with `owner` as fixed user.
  std::string pair_member(const std::string& owner) {
    c().data.device_role = owner;
    return paired(owner);
  }
  std::string pair_admin(const std::string& owner) {
    c().data.device_role = "admin";
    c().data.device_owner = owner;
    return paired("admin");
  }

  veltra_support::Result<nlohmann::json> read(const std::string& token, const nlohmann::json& body) {
    return c().api("inspect/read", body, token, std::nullopt);
  }

  // The member tool request of the desktop for the device owner.
  veltra_support::Result<nlohmann::json> tool(const nlohmann::json& request, const std::string& context = kDesktop) {
    return c().ruvo_local(context, request);
  }
  static nlohmann::json prepare(const nlohmann::json& input) {
    return {{"op", "prepare"}, {"tool", "propose_my_mix_change"}, {"input", input}};
  }
  static nlohmann::json change(unsigned channel, const char* kind, double value) {
    return {{"channel", channel}, {"kind", kind}, {"value", value}, {"reason", "iets harder"}};
  }
  static nlohmann::json execute(const std::string& ticket) { return {{"op", "execute"}, {"ticket", ticket}}; }

  // The writes of mixer parameters the simulator received (node questions and subscriptions
  // left out), as "address ,tags values".
  std::vector<std::string> parameter_writes() const {
    std::vector<std::string> out;
    for (const std::string& line : writes()) {
      if (line.starts_with("/ch/") || line.starts_with("/bus/") || line.starts_with("/fxrtn/") ||
          line.starts_with("/auxin/")) {
        out.push_back(line);
      }
    }
    return out;
  }

  // The paths of the "/node" questions the simulator received, in order.
  std::vector<std::string> node_questions() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.address == "/node" && entry.args.size() == 1) out.push_back("/" + entry.args[0].text());
    }
    return out;
  }

  static constexpr const char* kDesktop = "korvala:1765965600.000000000:Velko:Velko";

 private:
  std::string paired(const std::string& pin) {
    auto answer = c().api("pair", {{"pin", pin}}, std::nullopt, std::nullopt);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? (*answer)["token"].get<std::string>() : std::string();
  }
};

}  // namespace korvala_core::testing
