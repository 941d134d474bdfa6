// The support and update commands through the dispatcher, against the real runtime and
// Controller, fake sibling apps on the companion link and a loopback update service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "fakes.hpp"
#include <korvala_app_lib/app_updates.hpp>
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <veltra_network/diagnostics.hpp>
#include <veltra_network/gateway.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/testing/update_service.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_app_tests::call;
using nlohmann::json;
using veltra_network::companion::App;
using veltra_network::testing::FakeListener;

const std::string kGatewayPassword = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

// SetUp prepares only the folders and variables. A test calls start() and choose_name() itself,
// which lets it also look at the states before them. A sibling app counts as away until its
// endpoint file is published.
class SupportAndUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("KORVALA_NATIVE_DATA", data().string());
    env_.set("VELTRA_SHOW_DATA", (home_.path() / "tavendro").string());
    env_.set("VELTRA_QUENMAR_DATA", (home_.path() / "quenmar").string());
    // Without this variable the download folder is looked up under HOME/.config, where a test
    // writes its own user-dirs.dirs.
    guard_.unset("XDG_CONFIG_HOME");
    // publish_tavendro writes a file here, and an output stream does not create missing folders.
    std::filesystem::create_directories(home_.path() / "tavendro");
  }
  std::filesystem::path data() const { return home_.path() / "data"; }

  std::shared_ptr<korvala_app_lib::AppRuntime> start() {
    korvala_app_lib::RuntimeOptions options;
    options.start_monitor = false;
    options.clock = std::make_shared<veltra_support::ManualClock>();
    // Replaces the real start of a sibling app: it counts the attempt and fails, so a test can
    // tell whether a command tried to start one.
    options.launch = [this](App) -> veltra_support::Status {
      ++launches_;
      return veltra_support::fail("niet geïnstalleerd");
    };
    auto built = korvala_app_lib::build_runtime(data(), options);
    EXPECT_TRUE(built.ok());
    // The failure is already recorded above. The null makes the caller's ASSERT_NE end the test
    // before it uses a missing runtime.
    if (!built.ok()) return nullptr;
    record_ = *built;
    context_ = korvala_app_lib::CallContext{{record_->controller, record_->core, record_->bridge, record_->activity,
                                             record_->launcher, record_->data_folder},
                                            nullptr, nullptr};
    return record_;
  }
  // Call it after start(): SetUp does not create the data folder, and the stream would silently
  // write nothing. The profile needs no restart to take effect, as the diagnosis test shows by
  // choosing a name midway.
  void choose_name(const std::string& member) {
    std::ofstream(data() / "suite-profile.json")
        << json{{"version", 1}, {"namespace", "veltra"}, {"member", member},
                {"installation_id", veltra_support::uuid_v4()}, {"device_id", veltra_support::uuid_v4()}}
               .dump();
  }
  // The listener must stay alive for as long as the test wants Tavendro to answer at this
  // endpoint.
  void publish_tavendro(const FakeListener& listener) {
    std::ofstream(home_.path() / "tavendro" / "companion.json")
        << veltra_network::companion::endpoint_text(listener.endpoint(App::kTavendro));
  }
  korvala_app_lib::Answer command(const std::string& name, const json& arguments) {
    return call(context_, name, arguments.dump());
  }
  // Wraps the operation in `input`, so support({{"op", "send"}}) passes {"input":{"op":"send"}}.
  korvala_app_lib::Answer support(const json& input) { return command("support_api", {{"input", input}}); }

  korvala_app_tests::Env env_;
  veltra_network::testing::EnvGuard guard_;
  veltra_testing::TempDir home_;
  std::atomic<int> launches_{0};  // sibling starts the runtime's launcher was asked for
  // Declared after home_ and so released before it: the folder is still there while the runtime
  // shuts down.
  std::shared_ptr<korvala_app_lib::AppRuntime> record_;
  korvala_app_lib::CallContext context_;
};

// A Tavendro on the companion link that answers wake requests and every query with `answer`.
json tavendro_reply(const json& request, const json& value) {
  // Wake requests come first, because they carry no query to answer.
  if (request.contains("wake")) return json{{"ready", "tavendro"}};
  // A text stands for a refusal and is sent as an error, so a handler switches from answer to
  // failure by returning a string.
  if (value.is_string()) return json{{"error", value}};
  return json{{"app", "tavendro"}, {"query", request["query"]}, {"value", value}};
}

TEST_F(SupportAndUpdates, DiagnosisBuiltHereWhenTavendroIsAway) {
  // Before start() the context is still empty, and the command must answer with a text instead of
  // using it.
  EXPECT_FAILS_WITH(support({{"op", "diagnose"}}), "Korvala start nog");
  ASSERT_NE(start(), nullptr);
  // The runtime is up but no member has been chosen yet, which is a refusal of its own.
  EXPECT_FAILS_WITH(support({{"op", "diagnose"}}), "Kies je naam");
  choose_name("Velko");

  // Errors of the Controller route end up in the log history, redacted.
  const auto refused = command("app_api", {{"path", "mix/send"}, {"token", "wachtwoord=" + kGatewayPassword}});
  // The token in this call contains the password behind "wachtwoord=". The refusal is kept to
  // compare it with the log further down.
  ASSERT_FALSE(refused.ok());

  const auto report = support({{"op", "diagnose"}});
  ASSERT_OK(report);
  EXPECT_EQ((*report)["protocol"], "veltra-diagnose-1");
  EXPECT_EQ((*report)["member"], "Velko");
  EXPECT_FALSE(report->contains("band"));
  const json& apps = (*report)["apps"];
  // The order is fixed: Tavendro, this app, Quenmar. An app that cannot be reached keeps its
  // place, with available false, a null version and a single log line.
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0]["app"], "tavendro");
  EXPECT_EQ(apps[2]["app"], "quenmar");
  for (int i : {0, 2}) {
    EXPECT_EQ(apps[i]["available"], false);
    EXPECT_TRUE(apps[i]["version"].is_null());
    EXPECT_EQ(apps[i]["logs"], json::array({veltra_network::diagnostics::kAbsentAppLine}));
  }
  const json& own = apps[1];
  EXPECT_EQ(own["app"], "korvala");
  EXPECT_EQ(own["version"], "0.8.50");
  EXPECT_EQ(own["platform"], "mac");
  EXPECT_EQ(own["available"], true);
  EXPECT_EQ(own["mixer"]["connected"], false);
  EXPECT_EQ(own["network"], json({{"bridge_available", false}}));
  ASSERT_FALSE(own["logs"].empty());
  // The refused call left the last line in the log, and it reads the same as the text that the
  // caller got.
  EXPECT_EQ(own["logs"].back(), refused.error());

  // The other apps ask this app for its part over its own companion listener.
  const auto part = veltra_network::companion::query(App::kKorvala, veltra_network::companion::Query::diagnostics());
  ASSERT_OK(part);
  EXPECT_EQ((*part)["app"], "korvala");
  // The part given to other apps and the report built here draw on the same log history.
  EXPECT_EQ((*part)["logs"], own["logs"]);
}

TEST_F(SupportAndUpdates, TavendroAnswersItsReportOrItsPart) {
  ASSERT_NE(start(), nullptr);
  choose_name("Zeft");
  const json band_report = {{"protocol", "veltra-diagnose-1"}, {"from", "tavendro"}};
  // The listener captures this by reference, so assigning to it later changes the next answer
  // without a new listener.
  json support_answer = band_report;
  const json part = {{"app", "tavendro"}, {"version", "3.2.1"}, {"platform", "mac"}, {"available", true}};
  FakeListener tavendro([&](const json& request) {
    const json& query = request["query"];
    if (query.is_object() && query.contains("support")) return tavendro_reply(request, support_answer);
    return tavendro_reply(request, part);
  });
  publish_tavendro(tavendro);

  // A report from Tavendro is passed on unchanged; nothing is added to it here.
  EXPECT_EQ(*support({{"op", "diagnose"}}), band_report);

  // Now a text, so the support query fails while the query for Tavendro's own part still succeeds.
  // The report is then built here, with that part in it.
  support_answer = "Tavendro is bezig";
  const auto report = support({{"op", "diagnose"}});
  ASSERT_OK(report);
  // The part is compared after diagnostics::app, because the report holds what that function makes
  // of it and not the raw answer.
  EXPECT_EQ((*report)["apps"][0], *veltra_network::diagnostics::app(part));
  EXPECT_EQ((*report)["member"], "Zeft");
}

TEST_F(SupportAndUpdates, SendAndTavendrosSupportFlow) {
  ASSERT_NE(start(), nullptr);
  choose_name("Tolvane");
  std::vector<json> uploads;
  // The listener's handler does not run in the test's own flow, so the list is locked while it
  // grows. The push comes before the reply, so it is done once support() returns.
  std::mutex mutex;
  FakeListener tavendro([&](const json& request) {
    if (!request.contains("query")) return tavendro_reply(request, nullptr);
    const json& query = request["query"];
    if (query.is_object() && query.contains("diagnostic_upload")) {
      std::lock_guard lock(mutex);
      uploads.push_back(query["diagnostic_upload"]["diagnosis"]);
      return tavendro_reply(request, json{{"sent", true}});
    }
    // Refuses the band report, so "send" has to build the diagnosis here before it uploads it.
    if (query.is_object() && query.contains("support") && query["support"]["input"]["op"] == "diagnose") {
      return tavendro_reply(request, "Nog geen bandrapport");
    }
    if (query.is_object() && query.contains("support")) return tavendro_reply(request, json{{"echo", query["support"]["input"]}});
    return tavendro_reply(request, "Onbekend");
  });
  publish_tavendro(tavendro);

  EXPECT_EQ(*support({{"op", "send"}}), json({{"sent", true}}));
  ASSERT_EQ(uploads.size(), 1u);
  // The upload passes the shared format check and names the member chosen on this device.
  EXPECT_OK(veltra_network::diagnostics::validate(uploads[0]));
  EXPECT_EQ(uploads[0]["member"], "Tolvane");
  // The first request is the wake, ahead of the queries.
  EXPECT_TRUE(tavendro.requests()[0].contains("wake"));

  const json answer = {{"op", "answer"}, {"request_id", "r1"}, {"send", false}, {"onbekend", {1, 2}}};
  // The input goes to Tavendro whole: even the key "onbekend", which has no meaning here, comes
  // back in the echo.
  EXPECT_EQ(*support(answer), json({{"echo", answer}}));
  // A number, a missing operation and an unknown text get the same refusal.
  EXPECT_FAILS_WITH(support({{"op", 7}}), "Onbekende diagnoseactie");
  EXPECT_FAILS_WITH(support(json::object()), "Onbekende diagnoseactie");
  EXPECT_FAILS_WITH(support({{"op", "upload"}}), "Onbekende diagnoseactie");
}

TEST_F(SupportAndUpdates, PendingNeverStartsTavendro) {
  ASSERT_NE(start(), nullptr);
  // These operations fail while Tavendro is away, but must not start it; only "send" below does.
  for (const char* op : {"pending", "answer", "remote", "remote_status"}) {
    EXPECT_FALSE(support({{"op", op}}).ok()) << op;
  }
  EXPECT_EQ(launches_.load(), 0);
  // The launcher's own text comes back with the app's name before it.
  EXPECT_FAILS_WITH(support({{"op", "send"}}), "VELTRA Tavendro: niet geïnstalleerd");
  EXPECT_EQ(launches_.load(), 1);
  // The back-off is this runtime's launcher's own.
  EXPECT_FAILS_WITH(support({{"op", "send"}}), "Tavendro kon nog niet starten; probeer over enkele seconden opnieuw");
  // Still one: the second "send" is refused by the back-off before it reaches the launch function.
  EXPECT_EQ(launches_.load(), 1);
}

TEST_F(SupportAndUpdates, GatewaySecretNeverReachesLogsErrorsOrTheDiagnosis) {
  veltra_network::testing::FakeProxy proxy(
      "HTTP/1.1 200 OK\r\n\r\n{\"available\":true,\"bytes_today\":5,\"requests_today\":1}");
  // Written before start(), so the runtime finds the proxy from its first call on.
  veltra_network::testing::write_gateway_file(home_.path(), veltra_network::testing::gateway_json(proxy.port(), kGatewayPassword));
  ASSERT_NE(start(), nullptr);
  choose_name("Vrosk");
  std::vector<std::string> texts;
  // The password is offered in three ways: in the body alone, inside the command path, and as a
  // query parameter of it.
  for (const std::string& path : std::vector<std::string>{"mix/send", "state " + kGatewayPassword, "x?password=" + kGatewayPassword}) {
    const auto answer = command("app_api", {{"path", path}, {"body", {{"secret", kGatewayPassword}}}});
    if (!answer) texts.push_back(answer.error());
  }
  const auto report = support({{"op", "diagnose"}});
  ASSERT_OK(report);
  // Only availability and the two counters reach the report; the port and the password of the
  // gateway file do not.
  EXPECT_EQ((*report)["apps"][1]["network"], json::parse(R"({"bridge_available":true,"bytes_today":5,"requests_today":1})"));
  texts.push_back(report->dump());
  texts.push_back(veltra_network::gateway::transport_status().dump());
  for (const auto& line : veltra_network::diagnostics::logs("korvala")) texts.push_back(line);
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kGatewayPassword), std::string::npos) << text;
    // The first half is searched for as well, so that a shortened copy is noticed too.
    EXPECT_EQ(text.find(kGatewayPassword.substr(0, 32)), std::string::npos) << text;
  }
}

TEST_F(SupportAndUpdates, UpdateCommandsCheckDownloadAndShowTheFolder) {
  veltra_network::testing::UpdateService service;
  const std::string bytes = std::string(70'000, 'z');
  // The feed is made from the same bytes that set_file serves, so the download agrees with what
  // the feed announced.
  service.set_feed(service.korvala_feed("0.9.1", bytes));
  service.set_file("VELTRA_korvala_0.9.1.zip", veltra_network::testing::Reply{.body = bytes});

  EXPECT_EQ(*command("app_update_info", json::object()),
            json({{"app", "korvala"}, {"current", "0.8.50"}, {"platform", "mac"}, {"status", "idle"}}));
  const auto checked = command("app_update_check", {{"force", false}});
  ASSERT_OK(checked);
  EXPECT_EQ((*checked)["status"], "available");
  EXPECT_EQ((*checked)["current"], "0.8.50");
  EXPECT_EQ((*checked)["fallback"], service.origin() + "/apps/downloads/");
  // The page hands this object back as confirmedRelease, so the download works on the release the
  // user was shown.
  const json release = (*checked)["release"];
  EXPECT_EQ(release["version"], "0.9.1");

  EXPECT_FAILS_WITH(command("app_update_download", {{"confirmedRelease", release}, {"confirmed", false}}),
                    "Bevestig eerst de update-download");
  // The one request is that of the check; the unconfirmed download was refused without asking for
  // the feed again.
  EXPECT_EQ(service.feed_requests(), 1u);

  std::filesystem::create_directories(home_.path() / ".config");
  // The comment line must be skipped and $HOME replaced by the reader itself, since no shell runs
  // this file. Here it gives the folder Hentet under the temporary home.
  std::ofstream(home_.path() / ".config" / "user-dirs.dirs") << "# xdg\nXDG_DOWNLOAD_DIR=\"$HOME/Hentet\"\n";
  const auto folder = home_.path() / "Hentet" / "VELTRA Updates" / "korvala";
  const auto downloaded = command("app_update_download", {{"confirmedRelease", release}, {"confirmed", true}});
  ASSERT_OK(downloaded);
  EXPECT_EQ((*downloaded)["path"], (folder / "VELTRA_korvala_0.9.1.zip").string());
  EXPECT_EQ((*downloaded)["alreadyDownloaded"], false);
  EXPECT_EQ(veltra_testing::read_file(folder / "VELTRA_korvala_0.9.1.zip"), bytes);

  // "open" shows the folder with xdg-open (one argument, never the file), and does not wait.
  const auto bin = home_.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto seen = home_.path() / "xdg-open-args";
  // Prints the number of arguments before the first one, so "1" followed by the folder proves that
  // nothing else was passed. The rename at the end keeps a half-written record out of sight.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + seen.string() + ".tmp'\nmv '" +
                                         seen.string() + ".tmp' '" + seen.string() + "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  guard_.set("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(*command("app_update_open", json::object()), json(nullptr));
  // Real time is needed here, because the opener is a separate process; the runtime's manual clock
  // would never reach the deadline.
  const auto clock = veltra_support::system_clock();
  const auto deadline = clock->steady_now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(seen) && clock->steady_now() < deadline) clock->sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(veltra_testing::read_file(seen), "1\n" + folder.string() + "\n");

  // This folder does not exist, so the opener is not found. That is a different failure from
  // having no download folder, which follows.
  guard_.set("PATH", (home_.path() / "empty").string());
  EXPECT_FAILS_WITH(command("app_update_open", json::object()), "Downloadmap kon niet openen");
  // Without HOME no folder can be worked out, so showing it and downloading into it give the same
  // refusal.
  env_.unset("HOME");
  EXPECT_FAILS_WITH(command("app_update_open", json::object()), "Downloadmap niet beschikbaar");
  EXPECT_FAILS_WITH(command("app_update_download", {{"confirmedRelease", release}, {"confirmed", true}}),
                    "Downloadmap niet beschikbaar");
}

TEST(UpdateFolder, XdgDownloadFolderOrDownloads) {
  korvala_app_tests::Env env;
  veltra_network::testing::EnvGuard guard;
  veltra_testing::TempDir home;
  env.set("HOME", home.path().string());
  guard.unset("XDG_CONFIG_HOME");
  // No user-dirs.dirs exists yet, so the folder falls back to Downloads under HOME. Nothing has to
  // exist on disk for the answer.
  EXPECT_EQ(korvala_app_lib::app_updates::update_folder(), home.path() / "Downloads" / "VELTRA Updates" / "korvala");
  const auto config = home.path() / "cfg";
  std::filesystem::create_directories(config);
  guard.set("XDG_CONFIG_HOME", config.string());
  // An absolute path is taken as it stands, outside HOME too.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/binnen\"\n";
  EXPECT_EQ(korvala_app_lib::app_updates::user_download_folder(), std::filesystem::path("/srv/binnen"));
  // Opening the stream again replaces the earlier line. This value is neither quoted nor absolute,
  // so it is ignored and Downloads applies, not a folder relative to the working directory.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=relatief\n";
  EXPECT_EQ(korvala_app_lib::app_updates::user_download_folder(), home.path() / "Downloads");
}

}  // namespace
