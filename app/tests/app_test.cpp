#include <korvala_app_lib/app.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes.hpp"
#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/script_hash.hpp>
#include <korvala_app_lib/web_storage.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

namespace fs = std::filesystem;
using korvala_app_lib::shell::RunEvent;
using korvala_app_lib::shell::WindowEvent;
using korvala_app_tests::Env;
using korvala_app_tests::FakeApp;
using korvala_app_tests::FakeWindow;

TEST(RunEvents, ExitWithoutCodeIsRefusedWithCodeGoesAhead) {
  FakeApp app;
  EXPECT_TRUE(korvala_app_lib::on_run_event(app, RunEvent{RunEvent::Kind::kExitRequested, std::nullopt}));
  EXPECT_FALSE(korvala_app_lib::on_run_event(app, RunEvent{RunEvent::Kind::kExitRequested, 0}));
  EXPECT_FALSE(korvala_app_lib::on_run_event(app, RunEvent{RunEvent::Kind::kExitRequested, 3}));
  EXPECT_FALSE(korvala_app_lib::on_run_event(app, RunEvent{RunEvent::Kind::kExit, std::nullopt}));
  EXPECT_TRUE(app.main->requests.empty());
}

TEST(RunEvents, ReopenShowsOrRebuildsAndLeavesTheProbe) {
  veltra_testing::TempDir temp;
  Env env;
  const fs::path run = temp.path() / "Documents/VELTRA-build/qa/r";
  fs::create_directories(run);
  env.set("HOME", temp.path().string());
  env.set("VELTRA_QA_DIR", run.string());
  env.set("KORVALA_NATIVE_DATA", run.string());

  FakeApp app;
  app.main->minimized = true;
  korvala_app_lib::on_run_event(app, RunEvent{RunEvent::Kind::kReopen, std::nullopt});
  EXPECT_EQ(app.main->requests, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(veltra_testing::read_file(run / "reopen.json"), R"({"focused":true,"reopened":true,"visible":true})");

  fs::remove(run / "reopen.json");
  app.main = nullptr;
  korvala_app_lib::on_run_event(app, RunEvent{RunEvent::Kind::kReopen, std::nullopt});
  ASSERT_NE(app.rebuilt, nullptr);
  EXPECT_EQ(app.rebuilt->requests, (std::vector<std::string>{"show", "focus"}));  // no un-minimise
  EXPECT_TRUE(fs::exists(run / "reopen.json"));
}

TEST(WindowEvents, CloseRequestOnlyHides) {
  FakeWindow window;
  window.visible = true;
  korvala_app_lib::on_window_event(window, WindowEvent{WindowEvent::Kind::kCloseRequested});
  EXPECT_EQ(window.requests, std::vector<std::string>{"hide"});
  EXPECT_FALSE(window.visible);
}

TEST(ShowExisting, AnswersFollowTheWindowsState) {
  // The slot lives as long as the process, so only the first run of this case sees it empty;
  // a repeated run takes over the application stored by the first and sets its windows anew.
  if (!korvala_app_lib::active_app()) {
    EXPECT_FAILS_WITH(korvala_app_lib::show_existing(), "Appvenster wordt nog gestart");
  }
  korvala_app_lib::store_active_app(std::make_shared<FakeApp>());
  auto app = std::dynamic_pointer_cast<FakeApp>(korvala_app_lib::active_app());
  ASSERT_NE(app, nullptr);
  korvala_app_lib::store_active_app(std::make_shared<FakeApp>());  // ignored: the first store wins
  EXPECT_EQ(korvala_app_lib::active_app(), app);
  app->main = std::make_shared<FakeWindow>();
  app->headless = false;

  auto window = app->main;
  EXPECT_OK(korvala_app_lib::show_existing());
  EXPECT_EQ(window->requests, (std::vector<std::string>{"taskbar", "show", "unminimize", "focus"}));
  window->requests.clear();
  window->fail_show = true;
  EXPECT_FAILS_WITH(korvala_app_lib::show_existing(), "Appvenster kon niet openen");
  EXPECT_EQ(window->requests, (std::vector<std::string>{"taskbar", "show"}));
  app->main = nullptr;
  EXPECT_FAILS_WITH(korvala_app_lib::show_existing(), "Appvenster nog niet gereed");
  // Without any display there is never a window: a second start is answered at once.
  app->headless = true;
  EXPECT_OK(korvala_app_lib::show_existing());
}

TEST(WebStorage, PrivateFoldersInsideTheDataFolder) {
  veltra_testing::TempDir temp;
  const fs::path data = temp.path() / "new" / "data";
  const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  auto storage = korvala_app_lib::web_storage(data);
  ASSERT_OK(storage);
  EXPECT_EQ(storage->data, data / "webview-data");
  EXPECT_EQ(storage->cache, data / "webview-cache");
  EXPECT_EQ(mode(storage->data), fs::perms::owner_all);
  EXPECT_EQ(mode(storage->cache), fs::perms::owner_all);
  EXPECT_EQ(mode(data), fs::perms::owner_all);

  fs::permissions(storage->data, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_OK(korvala_app_lib::web_storage(data));
  EXPECT_EQ(mode(storage->data), fs::perms::owner_all);

  // A link in place of a folder is refused and its target left alone.
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  fs::remove(storage->cache);
  fs::create_directory_symlink(elsewhere, storage->cache);
  EXPECT_FAILS_WITH(korvala_app_lib::web_storage(data), "Opslag van de webweergave niet beschikbaar");
  EXPECT_EQ(mode(elsewhere), fs::perms::all);
  fs::remove(storage->cache);
  std::ofstream(storage->cache) << "x";
  EXPECT_FAILS_WITH(korvala_app_lib::web_storage(data), "Opslag van de webweergave niet beschikbaar");
}

TEST(AppDataFolder, TheLockAndTheAppsFilesShareOneFolder) {
  veltra_testing::TempDir temp;
  Env env;
  env.set("HOME", temp.path().string());
  auto folder = korvala_app_lib::app_data_folder();
  ASSERT_OK(folder);
  EXPECT_EQ(*folder, *korvala_app_lib::platform_data_folder());
  auto entry = veltra_network::companion::desktop_entry(veltra_network::companion::App::kKorvala);
  ASSERT_OK(entry);
  ASSERT_TRUE(entry->has_value());
  EXPECT_TRUE(fs::exists(*folder / veltra_network::companion::kLockFile));
  // An empty variable counts as unset: nothing lands in the current folder.
  env.set("KORVALA_NATIVE_DATA", "");
  EXPECT_EQ(*korvala_app_lib::app_data_folder(), *folder);
  env.set("KORVALA_NATIVE_DATA", "relative/../x");
  EXPECT_EQ(*korvala_app_lib::app_data_folder(), fs::path("relative/../x"));
  env.unset("HOME");
  EXPECT_FAILS_WITH(korvala_app_lib::platform_data_folder(), "Lokale appopslag niet beschikbaar");
  env.unset("KORVALA_NATIVE_DATA");
  EXPECT_FAILS_WITH(korvala_app_lib::app_data_folder(), "Lokale appopslag niet beschikbaar");
}

TEST(Context, PolicyAndCarriedFiles) {
  namespace context = korvala_app_lib::context;
  EXPECT_EQ(context::content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost https://www.ruvodezoru.com; object-src 'none'; base-uri 'self'");
  const auto* index = context::find_page_file("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->inline_hashes.empty());
  EXPECT_EQ(context::find_page_file("index.html"), nullptr);
  EXPECT_EQ(context::find_page_file("/../CMakeLists.txt"), nullptr);
  const std::string policy = context::policy_for(*index);
  ASSERT_FALSE(context::script_hashes().empty());
  EXPECT_NE(policy.find("script-src 'self' " + std::string(context::script_hashes()[0])), std::string::npos);
  EXPECT_EQ(context::content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(context::content_type("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(context::content_type("/x.bin"), "application/octet-stream");
  EXPECT_TRUE(context::valid_semver(context::kVersion));
  // The page interface's app.getVersion answers the context's version.
  EXPECT_EQ(context::with_version("getVersion: () => Promise.resolve(__VELTRA_VERSION__)"),
            "getVersion: () => Promise.resolve(\"" + std::string(context::kVersion) + "\")");
  EXPECT_EQ(context::with_version("[__VELTRA_VERSION__, __VELTRA_VERSION__]", "1.2.3-rc.1"),
            R"(["1.2.3-rc.1", "1.2.3-rc.1"])");
  for (const char* bad : {"0.8", "0.8.50.1", "01.2.3", "1.2.3-", "a.b.c"}) EXPECT_FALSE(context::valid_semver(bad)) << bad;
  EXPECT_TRUE(context::valid_semver("1.2.3-rc.1+build.5"));
}

TEST(Context, ScriptHashIgnoresCrLf) {
  namespace context = korvala_app_lib::context;
  EXPECT_EQ(context::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(context::script_hash_source("a();\r\nb();\r\n"), context::script_hash_source("a();\nb();\n"));
  EXPECT_NE(context::script_hash_source("a();\rb();"), context::script_hash_source("a();\nb();"));
  const auto scripts = context::inline_scripts(
      "<script src=\"a.js\"></script><SCRIPT>x()</SCRIPT><script type=module>y()</script><script></script>");
  EXPECT_EQ(scripts, (std::vector<std::string>{"x()", "y()"}));
}

}  // namespace
