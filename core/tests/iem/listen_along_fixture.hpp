// A desktop owned by a band member, connected through the app API to the simulated mixer in a
// network namespace of the test's own, with helpers for the listen-along steps.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <korvala_core/controller.hpp>
#include <korvala_core/osc/x32.hpp>

#include "controller/namespace_fixture.hpp"
#include "osc/sim_fixture.hpp"

namespace korvala_core::testing {

class ListenAlongTest : public NamespaceTest {
 protected:
  // Binds the device to `member` (as an earlier run would have) and pairs a page as that member.
  void become(const std::string& member) {
    controller->data.device_role = member;
    controller->data.device_owner = member;
    ASSERT_OK(controller->save());
    auto paired = controller->api("pair", nlohmann::json{{"pin", member}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
  }

  // A new Controller on the same data folder, as after a restart of the app.
  void restart(const std::string& member) {
    controller.reset();
    auto made = Controller::create(data_file(), clock);
    ASSERT_OK(made);
    controller = std::make_unique<Controller>(std::move(*made));
    auto paired = controller->api("pair", nlohmann::json{{"pin", member}}, std::nullopt, std::nullopt);
    ASSERT_OK(paired);
    token = (*paired)["token"].get<std::string>();
  }

  veltra_support::Result<nlohmann::json> prepare(const std::string& target) {
    return call("iem/prepare", nlohmann::json{{"target", target}});
  }
  veltra_support::Result<nlohmann::json> start(const std::string& target, const std::string& ticket) {
    return call("iem/start", nlohmann::json{{"target", target}, {"ticket", ticket}, {"confirm", true}});
  }
  veltra_support::Result<nlohmann::json> stop() { return call("iem/stop", nlohmann::json{{"confirm", true}}); }
  // Prepare and start in one go.
  veltra_support::Result<nlohmann::json> listen_to(const std::string& target) {
    auto planned = prepare(target);
    if (!planned.ok()) return planned;
    return start(target, (*planned)["ticket"].get<std::string>());
  }

  // The output routing writes the simulator received, as "address value".
  std::vector<std::string> routing_writes() const {
    std::vector<std::string> out;
    for (const auto& entry : sim->log()) {
      if (entry.args.size() == 1 && entry.address.rfind("/outputs/", 0) == 0) {
        out.push_back(entry.address + " " + entry.args[0].text());
      }
    }
    return out;
  }
  // Every message with arguments but the node reads ("/node" carries the node's path): the
  // writes the simulator received, as "address ,tags values".
  std::vector<std::string> mixer_writes() const {
    std::vector<std::string> out;
    for (const std::string& line : osc::testing::sim_writes(*sim)) {
      if (!line.starts_with("/node ")) out.push_back(line);
    }
    return out;
  }
  std::int32_t routed(const std::string& address) const { return sim->get(address)->at(0).as_int(); }

  // Zeft's state shows the way back to the own mix, and a stop takes it: Aux 3/4 on buses
  // 11-12 again and an empty journal.
  void expect_zeft_returns() {
    auto state = call("state");
    ASSERT_OK(state);
    EXPECT_EQ((*state)["iem"]["recovery"], true);
    EXPECT_EQ((*state)["iem"]["active"], false);
    ASSERT_OK(stop());
    EXPECT_EQ(routed("/outputs/aux/03/src"), 14);
    EXPECT_EQ(routed("/outputs/aux/04/src"), 15);
    EXPECT_EQ(journal_text(), R"({"session":null})");
  }

  std::filesystem::path journal() const { return dir.path() / "iem-recovery.json"; }
  std::string journal_text() const { return veltra_testing::read_file(journal()); }
  nlohmann::json journal_json() const { return nlohmann::json::parse(journal_text()); }
};

}  // namespace korvala_core::testing
