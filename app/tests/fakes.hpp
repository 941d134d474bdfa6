// Test doubles for the app layer: a Controller stand-in behind a poisonable lock, a window and
// an application handle that record the requests made of them, and helpers for the QA folder.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/core_link.hpp>
#include <korvala_app_lib/shell.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/guarded.hpp>

namespace korvala_app_tests {

// What FakeCore was asked, in call order within each list. It is read and written under the
// Guarded lock.
struct CoreState {
  int ticks = 0;
  std::vector<bool> suspends;
  std::vector<bool> visibility;
  // Holds the path of each api call and also the fixed words "require_beheer", "ruvo_access" and
  // "ruvo_local", so a test can check the order among them.
  std::vector<std::string> paths;
};

// Each override goes through with, so on a poisoned lock it returns kPoisoned, records nothing and
// leaves the caller's output argument as it was.
class FakeCore final : public korvala_app_lib::CoreLink {
 public:
  // Public and shared, so a test can hold or poison the same lock the calls take.
  std::shared_ptr<veltra_support::Guarded<CoreState>> state = std::make_shared<veltra_support::Guarded<CoreState>>();

  korvala_app_lib::Access peer_tick() override {
    return with([](CoreState& s) { ++s.ticks; });
  }
  korvala_app_lib::Access suspend(bool asleep) override {
    return with([asleep](CoreState& s) { s.suspends.push_back(asleep); });
  }
  korvala_app_lib::Access report_visibility(bool visible) override {
    return with([visible](CoreState& s) { s.visibility.push_back(visible); });
  }
  // Echoes the request: path "state" with body {} answers {"path":"state","body":{}}. The returned
  // Access only tells whether the core was reached; success or failure of the call itself is in
  // answer.
  korvala_app_lib::Access api(const korvala_app_lib::ApiCall& call,
                              veltra_support::Result<nlohmann::json>& answer) override {
    return with([&](CoreState& s) {
      s.paths.push_back(call.path);
      answer = nlohmann::json{{"path", call.path}, {"body", call.body}};
    });
  }
  korvala_app_lib::Access require_beheer(veltra_support::Status& allowed) override {
    return with([&](CoreState& s) {
      s.paths.push_back("require_beheer");
      allowed = {};
    });
  }
  // The first argument is ignored, so the actor is the same with or without a value there.
  korvala_app_lib::Access ruvo_access(const std::optional<std::string>&, veltra_support::Result<std::string>& actor) override {
    return with([&](CoreState& s) {
      s.paths.push_back("ruvo_access");
      actor = std::string("Velko:Velko");
    });
  }
  // Returns kDone with a failed answer: the core was reached, but the function refused.
  korvala_app_lib::Access ruvo_local(const std::string&, const nlohmann::json&,
                                     veltra_support::Result<nlohmann::json>& answer) override {
    return with([&](CoreState& s) {
      s.paths.push_back("ruvo_local");
      answer = veltra_support::fail("Ruvo-functie niet nagebootst");
    });
  }

 private:
  // Runs work while the lock is held. The first dereference opens the optional lock, the second
  // reaches the CoreState.
  template <class F>
  korvala_app_lib::Access with(F work) {
    auto lock = state->lock();
    if (!lock) return korvala_app_lib::Access::kPoisoned;
    work(**lock);
    return korvala_app_lib::Access::kDone;
  }
};

// Requests change the flags at once and are logged in order as short words. There is no lock here,
// so calls from several threads need their own ordering.
class FakeWindow final : public korvala_app_lib::shell::Window {
 public:
  std::vector<std::string> requests;
  std::vector<std::string> scripts;
  bool visible = false, minimized = false, focused = false;
  bool fail_show = false;

  std::string label() const override { return "main"; }
  // The request is logged before the failure is decided, so a failed show still appears in
  // requests while visible keeps its old value.
  veltra_support::Status show() override {
    requests.push_back("show");
    if (fail_show) return veltra_support::fail("kapot");
    visible = true;
    return {};
  }
  veltra_support::Status hide() override {
    requests.push_back("hide");
    visible = false;
    return {};
  }
  veltra_support::Status unminimize() override {
    requests.push_back("unminimize");
    minimized = false;
    return {};
  }
  veltra_support::Status set_focus() override {
    requests.push_back("focus");
    focused = true;
    return {};
  }
  // Has no flag to read back; the logged word is the only trace, "skip-taskbar" for true and
  // "taskbar" for false.
  veltra_support::Status set_skip_taskbar(bool skip) override {
    requests.push_back(skip ? "skip-taskbar" : "taskbar");
    return {};
  }
  veltra_support::Result<bool> is_visible() override { return visible; }
  veltra_support::Result<bool> is_minimized() override { return minimized; }
  veltra_support::Result<bool> is_focused() override { return focused; }
  // Only logs the request: the window stays as visible as it was, and no close handling runs.
  veltra_support::Status post_close() override {
    requests.push_back("post-close");
    return {};
  }
  void evaluate_script(const std::string& source) override { scripts.push_back(source); }
};

class FakeApp final : public korvala_app_lib::shell::App {
 public:
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeWindow> rebuilt;
  bool can_rebuild = true;

  std::shared_ptr<korvala_app_lib::shell::Window> window(const std::string& label) override {
    if (label != "main") return nullptr;
    return main;
  }
  // Replaces main as well, so a later window("main") finds the new window with fresh flags and
  // empty logs. With can_rebuild false it returns null and main stays. A test that wants the old
  // window's log must keep its own pointer to it.
  std::shared_ptr<korvala_app_lib::shell::Window> rebuild_first_window() override {
    if (!can_rebuild) return nullptr;
    rebuilt = std::make_shared<FakeWindow>();
    main = rebuilt;
    return rebuilt;
  }
  // Runs work on the caller's thread before returning, so its effects can be checked right after
  // the call. Locks the caller holds are still held while work runs.
  bool post(std::function<void()> work) override {
    work();
    return true;
  }
  bool headless = false;  // a run without any display
  bool windowless() const override { return headless; }
};

// Calls the dispatcher and waits for its one reply.
inline korvala_app_lib::Answer call(const korvala_app_lib::CallContext& context, const std::string& command,
                                    const std::string& arguments_text) {
  // Shared with the callback, so the callback can be copied and may outlive this function without
  // losing the promise.
  auto promise = std::make_shared<std::promise<korvala_app_lib::Answer>>();
  auto future = promise->get_future();
  auto replies = std::make_shared<std::atomic<int>>(0);
  korvala_app_lib::dispatch_text(command, arguments_text, context, [promise, replies](korvala_app_lib::Answer a) {
    // Setting a promise twice throws, so only the first reply is passed on and later ones are
    // dropped.
    if (replies->fetch_add(1) == 0) promise->set_value(std::move(a));
  });
  // Waits without a time limit, so the command has to reply. The promise is still held here, so a
  // callback destroyed unanswered does not end the wait with an error.
  return future.get();
}

// Sets or clears environment variables for the length of a test: it starts with the app's own
// variables cleared, and puts back every variable it set or cleared (PATH too) when it ends.
class Env {
 public:
  Env() {
    for (const char* name : kNames) guard_.unset(name);
  }
  void set(const char* name, const std::string& value) { guard_.set(name, value); }
  void unset(const char* name) { guard_.unset(name); }

 private:
  // HOME is cleared too, so a test that needs a home folder sets it after creating Env. PATH is
  // not listed and keeps its value until a test changes it.
  static constexpr const char* kNames[] = {"HOME", "VELTRA_QA_DIR", "VELTRA_QUENMAR_DATA", "VELTRA_SHOW_DATA",
                                           "KORVALA_NATIVE_DATA", "KORVALA_HEADLESS", "VELTRA_BACKGROUND",
                                           "VELTRA_BROWSER_TEST_BIND"};
  veltra_network::testing::EnvGuard guard_;
};

}  // namespace korvala_app_tests
