// A stand-in for the Tavendro app on this computer, reached over the real links: its companion
// listener answers the wake request (so `companion::ensure` finds it running), and its hand-off
// listener (the encrypted onboarding wire, its endpoint file where the installed app keeps it)
// carries out a name change the way the band access command expects of Tavendro: it asks this
// app's listener "identity-check", writes its own band identity with the new name and one
// revision more, and answers with this app's "identity-adopt". `FakeTavendroTools` is Tavendro
// as the assistant's tools link meets it. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/onboarding_local.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_ruvo/local/link.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_app_tests {

class FakeTavendro {
 public:
  // `korvala_folder` holds this app's hand-off endpoint file; `own_folder` Tavendro's band
  // identity (the folder `suite::tavendro_profile` reads).
  FakeTavendro(std::filesystem::path korvala_folder, std::filesystem::path own_folder)
      : korvala_(std::move(korvala_folder)), own_(std::move(own_folder)) {
    namespace companion = veltra_network::companion;
    auto folder = companion::app_dir(companion::App::kTavendro);
    EXPECT_TRUE(folder.ok());
    auto awake = [] { return veltra_support::Status{}; };
    auto started = companion::Server::start_with_query(
        *folder, companion::App::kTavendro, awake, awake,
        [](const companion::Query&) -> veltra_support::Result<nlohmann::json> { return veltra_support::fail("Onbekend"); });
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (started.ok()) companion_.emplace(std::move(*started));

    auto installed = companion::platform_dir(companion::App::kTavendro);
    EXPECT_TRUE(installed.ok());
    auto handler = std::make_shared<const veltra_browser_bridge::onboarding_local::Handler>(
        [this](const std::string& actor, const nlohmann::json& body) { return handle(actor, body); });
    auto open = std::make_shared<const veltra_browser_bridge::onboarding_local::OpenPredicate>([] { return true; });
    auto listening = veltra_browser_bridge::onboarding_local::Server::start_guarded(*installed, handler, open);
    EXPECT_TRUE(listening.ok()) << (listening.ok() ? "" : listening.error());
    if (listening.ok()) handoff_.emplace(std::move(*listening));
  }
  FakeTavendro(const FakeTavendro&) = delete;
  FakeTavendro& operator=(const FakeTavendro&) = delete;

  // What reached the hand-off listener: actor and body of each request.
  std::vector<std::pair<std::string, nlohmann::json>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Every later name change is refused with `text` before this app is asked anything.
  void refuse(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }

 private:
  veltra_support::Result<nlohmann::json> ask(const std::string& op, const nlohmann::json& input) const {
    namespace local = veltra_browser_bridge::onboarding_local;
    VELTRA_ASSIGN(const local::Endpoint endpoint, local::endpoint_file(korvala_ / local::kEndpointFile));
    auto outcome = local::request_as_handoff(endpoint, "tavendro", {{"op", op}, {"input", input}});
    if (auto* error = std::get_if<veltra_browser_bridge::activity::HandoffError>(&outcome)) {
      return veltra_support::fail(error->message);
    }
    return std::get<nlohmann::json>(outcome);
  }

  veltra_support::Result<nlohmann::json> handle(const std::string& actor, const nlohmann::json& body) {
    namespace suite = veltra_network::suite;
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(actor, body);
      refusal = refusal_;
    }
    if (body.value("op", "") != "identity-change") return veltra_support::fail("Onbekende lokale onboardingactie");
    if (refusal) return veltra_support::fail(*refusal);
    const nlohmann::json& input = body["input"];
    const std::string expected = input.value("expected_member", ""), member = input.value("member", "");
    VELTRA_TRY(ask("identity-check", {{"expected", expected}, {"member", member}}));

    VELTRA_ASSIGN(std::optional<suite::Profile> held, suite::load(own_));
    if (!held || held->member != expected) return veltra_support::fail("Tavendro kent deze naam niet");
    suite::Profile changed = *held;
    changed.member = member;
    changed.revision += 1;
    VELTRA_TRY(suite::replace_member(own_, *held, changed));
    VELTRA_ASSIGN(const std::string text, suite::to_text(changed));
    return ask("identity-adopt", {{"profile", nlohmann::json::parse(text)}});
  }

  std::filesystem::path korvala_;
  std::filesystem::path own_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> requests_;
  std::optional<std::string> refusal_;
  std::optional<veltra_network::companion::Server> companion_;
  std::optional<veltra_browser_bridge::onboarding_local::Server> handoff_;
};

namespace tools_companion = veltra_network::companion;

// Tavendro as this app meets it: a companion listener that answers wake requests and a tools
// server whose handler records each request and answers with `answer`.
class FakeTavendroTools {
 public:
  using Answer = std::function<veltra_support::Result<nlohmann::json>(const std::string&, const nlohmann::json&)>;
  explicit FakeTavendroTools(Answer answer) : answer_(std::move(answer)) {
    EXPECT_OK(veltra_support::ensure_folder(*tools_companion::platform_dir(tools_companion::App::kTavendro)));
    auto awake = [this] {
      ++wakes_;
      return veltra_support::Status{};
    };
    auto listening = tools_companion::Server::start_with_query(
        *tools_companion::app_dir(tools_companion::App::kTavendro), tools_companion::App::kTavendro, awake, awake,
        [](const tools_companion::Query&) -> veltra_support::Result<nlohmann::json> { return veltra_support::fail("Onbekend"); });
    EXPECT_OK(listening);
    if (listening) companion_.emplace(std::move(*listening));
    auto tools = veltra_ruvo::local::Server::start_guarded(
        *tools_companion::platform_dir(tools_companion::App::kTavendro),
        [this](const std::string& actor, const nlohmann::json& body) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(nlohmann::json{{"actor", actor}, {"body", body}});
          }
          return answer_(actor, body);
        },
        [] { return true; });
    EXPECT_OK(tools);
    if (tools) tools_.emplace(std::move(*tools));
  }
  std::vector<nlohmann::json> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Wake and open requests its companion listener answered.
  int wakes() const { return wakes_.load(); }

 private:
  std::atomic<int> wakes_{0};
  Answer answer_;
  std::mutex mutex_;
  std::vector<nlohmann::json> seen_;
  std::optional<tools_companion::Server> companion_;
  std::optional<veltra_ruvo::local::Server> tools_;
};

}  // namespace korvala_app_tests
