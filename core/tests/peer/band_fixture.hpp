// Several copies of the app in one process, each a Controller on its own data folder with the
// band tick driven the way the app's tick thread drives it, inside a private network namespace
// that has only a loopback (so the default band port is free and nothing leaves the machine).
// The copies share one manual clock: the tests move it a second per member contact.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <korvala_core/controller.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::testing {

// A code as a person might type it: upper case, a hyphen after every eight digits.
std::string typed(const std::string& code);

struct App {
  veltra_testing::TempDir dir;
  ControllerHandle handle;
  std::string token;

  std::filesystem::path data_file() const { return dir.path() / "mixes.json"; }
  std::string file_text() const { return veltra_testing::read_file(data_file()); }
  nlohmann::json file_json() const { return nlohmann::json::parse(file_text()); }
  veltra_support::Result<nlohmann::json> call(const std::string& path, nlohmann::json body = nlohmann::json::object());
  // Runs `work` on the Controller with its lock held.
  template <class F>
  auto with(F work) {
    auto lock = handle->lock();
    return work(**lock);
  }
};

class BandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool outer() const { return outer_; }
  // The shell commands that lay out the namespace's network before the inner run.
  virtual std::string network_setup() const { return "ip link set lo up"; }

  // A fresh copy paired as `pin` ("admin" for a Beheer device).
  std::unique_ptr<App> make_app(const std::string& pin);
  // Keeps ticking `app` on a thread of its own, as the leading app's tick thread does.
  void keep_ticking(App& app);
  void stop_ticking();
  // One second later, one band tick of each member copy.
  void second(std::initializer_list<App*> members);

  std::shared_ptr<veltra_support::ManualClock> clock;

 private:
  bool outer_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> tickers_;
};

}  // namespace korvala_core::testing
