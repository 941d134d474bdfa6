#include <korvala_app_lib/mac_qa.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes.hpp"
#include <veltra_support/testing/matchers.hpp>

namespace {

namespace fs = std::filesystem;
using korvala_app_tests::Env;
using korvala_app_tests::FakeWindow;
namespace mac_qa = korvala_app_lib::mac_qa;

class MacQaTest : public ::testing::Test {
 protected:
  veltra_testing::TempDir temp;
  Env env;
  fs::path home = temp.path() / "home";
  fs::path base = home / "Documents" / "VELTRA-build" / "qa";
  fs::path run = base / "run1";
  fs::path data = run / "data";

  void SetUp() override {
    fs::create_directories(data);
    env.set("HOME", home.string());
    env.set("VELTRA_QA_DIR", run.string());
    env.set("KORVALA_NATIVE_DATA", data.string());
  }
};

TEST_F(MacQaTest, ActiveOnlyWhenEveryConditionHolds) {
  ASSERT_TRUE(mac_qa::directory().has_value());
  EXPECT_EQ(*mac_qa::directory(), fs::canonical(run));

  struct Case {
    const char* what;
    std::function<void()> change;
    bool active;
  };
  const fs::path outside = temp.path() / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(temp.path() / "home/Documents/VELTRA-build/qa-other");
  const std::vector<Case> cases = {
      {"qa folder is the base itself", [&] { env.set("VELTRA_QA_DIR", base.string()); }, false},
      {"qa folder outside the base", [&] { env.set("VELTRA_QA_DIR", outside.string()); }, false},
      {"sibling with the base as name prefix",
       [&] { env.set("VELTRA_QA_DIR", (temp.path() / "home/Documents/VELTRA-build/qa-other").string()); }, false},
      {"qa folder missing", [&] { env.set("VELTRA_QA_DIR", (base / "nope").string()); }, false},
      {"no HOME", [&] { env.unset("HOME"); }, false},
      {"no data variable inside", [&] { env.set("KORVALA_NATIVE_DATA", outside.string()); }, false},
      {"data variable is the qa folder itself", [&] { env.set("KORVALA_NATIVE_DATA", run.string()); }, true},
      {"another variable counts", [&] {
         env.set("KORVALA_NATIVE_DATA", outside.string());
         env.set("VELTRA_SHOW_DATA", data.string());
       }, true},
      {"qa folder reached through .. stays inside", [&] { env.set("VELTRA_QA_DIR", (run / "data" / "..").string()); },
       true},
  };
  for (const auto& c : cases) {
    SetUp();
    env.unset("VELTRA_SHOW_DATA");
    c.change();
    EXPECT_EQ(mac_qa::directory().has_value(), c.active) << c.what;
  }
}

TEST_F(MacQaTest, ReportWritesResultJsonAndLeavesNoNextFile) {
  ASSERT_OK(mac_qa::qa_report(nlohmann::json{{"role", "Velko"}, {"mode", "disconnected"}}));
  EXPECT_EQ(veltra_testing::read_file(run / "result.json"), R"({"mode":"disconnected","role":"Velko"})");
  EXPECT_FALSE(fs::exists(run / "result.next"));
}

TEST_F(MacQaTest, ReportSizeLimitIsFourMebibytes) {
  // A JSON string dumps as its text plus two quotes.
  const std::string exact(mac_qa::kMaxResultBytes - 2, 'a');
  ASSERT_OK(mac_qa::qa_report(nlohmann::json(exact)));
  EXPECT_EQ(fs::file_size(run / "result.json"), mac_qa::kMaxResultBytes);
  EXPECT_FAILS_WITH(mac_qa::qa_report(nlohmann::json(exact + "a")), "Testresultaat te groot");
  EXPECT_EQ(fs::file_size(run / "result.json"), mac_qa::kMaxResultBytes);  // the earlier result stays
}

TEST_F(MacQaTest, InertWithoutActiveFolder) {
  env.set("VELTRA_QA_DIR", base.string());
  FakeWindow window;
  EXPECT_FAILS_WITH(mac_qa::qa_report(nlohmann::json::object()), "GUI-test niet actief");
  EXPECT_FAILS_WITH(mac_qa::qa_window(window, "show"), "GUI-test niet actief");
  std::ofstream(run / "script.js") << "x()";
  mac_qa::loaded(window, korvala_app_lib::shell::PageLoad::kFinished);
  mac_qa::reopened(window);
  EXPECT_TRUE(window.scripts.empty());
  EXPECT_TRUE(window.requests.empty());
  EXPECT_FALSE(fs::exists(base / "result.json"));
  EXPECT_FALSE(fs::exists(run / "result.json"));
  EXPECT_FALSE(fs::exists(run / "reopen.json"));
}

TEST_F(MacQaTest, WindowProbes) {
  FakeWindow window;
  EXPECT_OK(mac_qa::qa_window(window, "show"));
  EXPECT_OK(mac_qa::qa_window(window, "close"));
  EXPECT_FAILS_WITH(mac_qa::qa_window(window, "x"), "Onbekende vensterproef");
  EXPECT_FAILS_WITH(mac_qa::qa_window(window, "landscape"), "Venstergrootte niet beschikbaar");
  EXPECT_FAILS_WITH(mac_qa::qa_window(window, "Show"), "Onbekende vensterproef");
  EXPECT_EQ(window.requests, (std::vector<std::string>{"show", "post-close"}));
  window.fail_show = true;
  EXPECT_FAILS_WITH(mac_qa::qa_window(window, "show"), "kapot");
}

TEST_F(MacQaTest, ScriptRunsOnEveryFinishedLoadOnly) {
  std::ofstream(run / "script.js") << "window.done = 1;";
  FakeWindow window;
  mac_qa::loaded(window, korvala_app_lib::shell::PageLoad::kStarted);
  EXPECT_TRUE(window.scripts.empty());
  mac_qa::loaded(window, korvala_app_lib::shell::PageLoad::kFinished);
  mac_qa::loaded(window, korvala_app_lib::shell::PageLoad::kFinished);
  EXPECT_EQ(window.scripts, (std::vector<std::string>{"window.done = 1;", "window.done = 1;"}));
  std::ofstream(run / "script.js", std::ios::trunc) << "\xff\xfe";  // not UTF-8: ignored
  mac_qa::loaded(window, korvala_app_lib::shell::PageLoad::kFinished);
  EXPECT_EQ(window.scripts.size(), 2u);
}

TEST_F(MacQaTest, ReopenProbe) {
  FakeWindow window;
  window.visible = true;
  mac_qa::reopened(window);
  EXPECT_EQ(veltra_testing::read_file(run / "reopen.json"), R"({"focused":false,"reopened":true,"visible":true})");
}

}  // namespace
