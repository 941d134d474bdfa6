#include <gtest/gtest.h>

#include <fstream>

#include <veltra_network/diagnostics.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <veltra_support/text.hpp>

#include "companion_test_support.hpp"

namespace veltra_network::diagnostics {
namespace {

using nlohmann::json;
using testing::EnvGuard;

json korvala_part(json extra = json::object()) {
  json part = {{"app", "korvala"}, {"version", "0.8.50"}, {"platform", "mac"}, {"available", true}};
  for (auto& [key, value] : extra.items()) part[key] = value;
  return part;
}

TEST(Redaction, FiltersAndCuts) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"wachtwoord: geheim", "[weggefilterd]"},
      {"mixer op 192.168.1.20 niet bereikbaar", "mixer op [weggefilterd] niet bereikbaar"},
      {"poort 10.0.0.7:10023 dicht", "poort [weggefilterd] dicht"},
      {"Token=abc;rest", "[weggefilterd];rest"},
      {"koppelcode 123-456 klopt niet", "[weggefilterd] klopt niet"},
      {"refrein: la la la\nvolgende regel", "[weggefilterd]\nvolgende regel"},
      {"nummer 1234567 en 12345", "nummer [weggefilterd] en 12345"},
      {"zie https://voorbeeld.nl/pad?x=1 nu", "zie [weggefilterd] nu"},
      {"bestand /home/band/geheim.txt <eind>", "bestand [weggefilterd]<eind>"},
      {"kaart 00:1A:2b:3c:4D:5e weg", "kaart [weggefilterd] weg"},
      {"id 123e4567-e89b-12d3-a456-4266a4174b00.", "id [weggefilterd]."},
      // Filters run in order: the digit run goes first, so the rest of this id stays.
      {"id 123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-[weggefilterd]"},
      {"mail lid@band.example.org graag", "mail [weggefilterd] graag"},
      {"bel +31 (0)20-555 12", "bel [weggefilterd]"},
      {"sleutel sk-ABCdef,ander", "sleutel [weggefilterd],ander"},
      {"code VDC_xyz", "code [weggefilterd]"},
      {"blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MjQy eind", "blob [weggefilterd] eind"},
      {"\"dit is een heel lang citaat van meer dan dertig tekens\" eind", "[weggefilterd] eind"},
      {"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY----- rest", "[weggefilterd] rest"},
      {"gewone melding zonder geheimen", "gewone melding zonder geheimen"},
      {"niet \xff UTF-8", "niet \xEF\xBF\xBD UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.in), c.out) << c.in;

  // 5,000 characters: 2,048 pass the filters (short words match none), then 300 are kept.
  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += "ab é";
  long_line += std::string(1000, 'x');
  const std::string cut = text(long_line);
  EXPECT_EQ(*veltra_support::char_count(cut), 300u);
  EXPECT_EQ(cut, veltra_support::truncate_chars(long_line, 300));
  // The cut before the filters: a secret after character 2,048 never reaches them, nor the output.
  EXPECT_EQ(text(std::string(2048, ' ') + "wachtwoord: geheim").find("geheim"), std::string::npos);
}

TEST(History, KeepsThirtyRedactedDistinctLinesPerApp) {
  remember("korvala", "wachtwoord: geheim");
  EXPECT_EQ(logs("korvala"), std::vector<std::string>{"[weggefilterd]"});
  remember("korvala", "tweede");
  remember("korvala", "tweede");
  remember("korvala", "[weggefilterd]");
  remember("korvala", "");
  remember("onbekend", "regel");
  remember("Korvala", "regel");
  EXPECT_EQ(logs("korvala"), (std::vector<std::string>{"[weggefilterd]", "tweede", "[weggefilterd]"}));
  EXPECT_TRUE(logs("onbekend").empty());
  EXPECT_TRUE(logs("Korvala").empty());

  for (int i = 0; i < 31; ++i) remember("quenmar", "regel " + std::to_string(i));
  const auto lines = logs("quenmar");
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "regel 1");
  EXPECT_EQ(lines.back(), "regel 30");
  EXPECT_TRUE(logs("tavendro").empty());
}

TEST(Version, Rule) {
  const struct {
    json in;
    json out;
  } cases[] = {
      {"0.8.50", "0.8.50"},   {"+1.02.3", "+1.02.3"}, {"4294967295.0.0", "4294967295.0.0"},
      {"4294967296.0.0", nullptr}, {"0.8", nullptr}, {"0.8.50-beta", nullptr}, {"v0.8.50", nullptr},
      {" 0.8.50", nullptr},   {"1..2", nullptr},      {"++1.2.3", nullptr},  {"0.8.50.1", nullptr},
      {0.8, nullptr},         {json(), nullptr},      {"0000000000000000000000000001.2.3", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(version(c.in), c.out) << c.in.dump();
}

TEST(AppPart, NormalisesEveryKey) {
  const json part = {
      {"app", "korvala"},
      {"version", "0.8.50"},
      {"latest_version", "0.9"},
      {"platform", "Mac"},
      {"available", "ja"},
      {"model_name", "X32"},
      {"network", {{"bridge_available", true}, {"bytes_today", -1}, {"requests_today", 2.5}, {"wifi", nullptr},
                   {"bridge_active", 3.0}, {"direct_internet", "ja"}}},
      {"mixer", {{"connected", true}, {"model", "X32 Rack"}, {"firmware", 4}, {"last_error", "op 10.1.1.1 fout"}}},
      {"recorder", "kapot"},
      {"ruvo", {{"role", "Beheer"}, {"status", "beschikbaar"}}},
      {"logs", {"een", 5, "", "wachtwoord=x"}},
  };
  const auto out = app(part);
  ASSERT_OK(out);
  EXPECT_EQ(*out, json::parse(R"({"app":"korvala","available":false,"latest_version":null,
    "logs":["een","[weggefilterd]"],"mixer":{"connected":true,"last_error":"op [weggefilterd] fout","model":"X32 Rack"},
    "network":{"bridge_available":true},"platform":null,"recorder":{},"ruvo":{"status":"beschikbaar"},
    "version":"0.8.50"})"));

  const json counts = {{"app", "tavendro"}, {"network", {{"bytes_today", 9007199254740993ULL}, {"requests_today", 7}}}};
  EXPECT_EQ((*app(counts))["network"], json::parse(R"({"bytes_today":9007199254740991,"requests_today":7})"));
  EXPECT_FAILS_WITH(app({{"app", "stavlo"}}), "Onbekende diagnose-app");
  EXPECT_FAILS_WITH(app({{"version", "0.8.50"}}), "Onbekende diagnose-app");
}

TEST(AppPart, SnapshotPutsTheHistoryFirstAndKeepsTheNewestThirty) {
  for (int i = 0; i < 25; ++i) remember("tavendro", "geschiedenis " + std::to_string(i));
  json own = json::array();
  for (int i = 0; i < 10; ++i) own.push_back("eigen " + std::to_string(i));
  const auto out = snapshot(korvala_part({{"app", "tavendro"}, {"logs", own}}));
  ASSERT_OK(out);
  const json& lines = (*out)["logs"];
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "geschiedenis 5");
  EXPECT_EQ(lines[19], "geschiedenis 24");
  EXPECT_EQ(lines.back(), "eigen 9");
  EXPECT_FAILS_WITH(snapshot(json{{"app", 1}}), "Onbekende diagnose-app");
}

TEST(Report, ShrinksOldestLinesFirstAndRefusesWhatCannotFit) {
  veltra_support::ManualClock clock;
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::vector<json> parts;
  for (const char* id : {"tavendro", "korvala", "quenmar"}) {
    json lines = json::array();
    for (int i = 0; i < 30; ++i) lines.push_back(std::string(id) + " regel " + std::to_string(i) + " " + std::string(207, '.'));
    parts.push_back(json{{"app", id}, {"logs", lines}});
  }
  json raw = {{"apps", parts}};
  ASSERT_GT(compact(raw).size(), 20000u);
  const auto out = report("Velko", parts, std::nullopt, clock);
  ASSERT_OK(out);
  EXPECT_LE(compact(*out).size(), kMaxReportBytes);
  EXPECT_EQ((*out)["generated_at"], 1'700'000'000);
  EXPECT_EQ((*out)["member"], "Velko");
  EXPECT_EQ((*out)["protocol"], "veltra-diagnose-1");
  EXPECT_FALSE(out->contains("band"));
  for (const auto& part : (*out)["apps"]) {
    ASSERT_FALSE(part["logs"].empty());
    EXPECT_TRUE(part["logs"].back().get<std::string>().starts_with(part["app"].get<std::string>() + " regel 29 "));
    EXPECT_EQ(part["logs"].size(), (*out)["apps"][0]["logs"].size());
  }
  // Each pass removes the oldest line of every app, and no pass more than needed ran.
  EXPECT_GT(compact(*out).size() + 3 * 225, kMaxReportBytes);

  EXPECT_EQ((*report("velko", parts, std::nullopt, clock))["member"], "");
  EXPECT_FAILS_WITH(report("Velko", {json{{"app", "korvala"}}, json{{"app", "x"}}}, std::nullopt, clock),
                    "Onbekende diagnose-app");

  // Texts are cut to 300 characters, but 300 four-byte characters in six texts of three apps
  // do not fit even without a single log line.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xF0\x9F\x8E\xB8";
  json heavy = korvala_part();
  heavy["mixer"] = {{"model", wide}, {"firmware", wide}, {"last_error", wide}};
  heavy["recorder"] = {{"last_error", wide}};
  heavy["ruvo"] = {{"last_error", wide}, {"status", wide}};
  EXPECT_FAILS_WITH(report("Zeft", {heavy, heavy, heavy}, std::nullopt, clock), "Diagnose te groot");
  EXPECT_OK(report("Zeft", {heavy, heavy}, std::nullopt, clock));
}

TEST(Report, BandSummary) {
  const json band = {{"role", "leader"},
                     {"online_count", 3},
                     {"unknown_count", -2},
                     {"outdated", {{{"app", "korvala"}, {"member", "Vrosk"}, {"version", "0.8.1"}},
                                   {{"app", "korvala"}, {"member", "vrosk"}, {"version", "0.8.1"}},
                                   {{"app", "stavlo"}, {"member", "Zeft"}, {"version", "1.0.0"}},
                                   {{"app", "quenmar"}, {"member", "Zeft"}, {"version", "v1"}}}}};
  const auto out = report("Zeft", {korvala_part()}, band);
  ASSERT_OK(out);
  EXPECT_EQ((*out)["band"], json::parse(R"({"online_count":3,"outdated":[
    {"app":"korvala","member":"Vrosk","version":"0.8.1"},{"app":"quenmar","member":"Zeft","version":null}],
    "role":"leader"})"));

  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back({{"app", "korvala"}, {"member", "Velko"}, {"version", "1.0." + std::to_string(i)}});
  EXPECT_EQ((*report("Zeft", {korvala_part()}, json{{"outdated", many}}))["band"]["outdated"].size(), 15u);
  EXPECT_EQ((*report("Zeft", {korvala_part()}, json(nullptr)))["band"], json::parse(R"({"outdated":[],"role":null})"));
}

TEST(Validate, RebuildsAReceivedReport) {
  const json valid = {{"protocol", "veltra-diagnose-1"}, {"generated_at", 42}, {"member", "Velko"},
                      {"apps", {korvala_part({{"extra", 1}})}}};
  const auto out = validate(valid);
  ASSERT_OK(out);
  EXPECT_EQ((*out)["generated_at"], 42);
  EXPECT_EQ((*out)["apps"][0], *app(korvala_part()));
  EXPECT_FALSE(out->contains("band"));

  json with_band = valid;
  with_band["band"] = nullptr;
  EXPECT_EQ((*validate(with_band))["band"], json::parse(R"({"outdated":[],"role":null})"));

  const auto with = [&](const char* key, json value) {
    json copy = valid;
    if (value.is_discarded()) {
      copy.erase(key);
    } else {
      copy[key] = std::move(value);
    }
    return copy;
  };
  const json gone = json::value_t::discarded;
  const struct {
    const char* name;
    json report;
    const char* error;
  } cases[] = {
      {"wrong protocol", with("protocol", "veltra-diagnose-2"), "Diagnose ongeldig of te groot"},
      {"no protocol", with("protocol", gone), "Diagnose ongeldig of te groot"},
      {"too large", with("padding", std::string(kMaxReportBytes, 'x')), "Diagnose ongeldig of te groot"},
      {"no apps", with("apps", json::array()), "Diagnose-apps ontbreken"},
      {"four apps", with("apps", json::array({korvala_part(), korvala_part(), korvala_part(), korvala_part()})),
       "Diagnose-apps ontbreken"},
      {"apps not an array", with("apps", korvala_part()), "Diagnose-apps ontbreken"},
      {"unknown app", with("apps", json::array({{{"app", "stavlo"}}})), "Onbekende diagnose-app"},
      {"no time", with("generated_at", gone), "Diagnosetijd ontbreekt"},
      {"negative time", with("generated_at", -1), "Diagnosetijd ontbreekt"},
      {"fractional time", with("generated_at", 1.5), "Diagnosetijd ontbreekt"},
      {"not an object", json::array(), "Diagnose ongeldig of te groot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(validate(c.report), c.error);
  }
}

TEST(NetworkPart, CopiesTheTransportStatusKeys) {
  EnvGuard env;
  veltra_testing::TempDir home;
  env.set("HOME", home.path().string());
  EXPECT_EQ(network(), json::parse(R"({"bridge_active":null,"bridge_available":false,"bytes_today":null,
    "direct_internet":null,"requests_today":null,"wifi":null})"));
  const std::string password(64, 'c');
  testing::FakeProxy proxy(
      "HTTP/1.1 200 OK\r\n\r\n{\"available\":true,\"mobile_tunnel_active\":\"ja\",\"bytes_today\":5,\"requests_today\":2}");
  testing::write_gateway_file(home.path(), testing::gateway_json(proxy.port(), password));
  const json part = network();
  EXPECT_EQ(part, json::parse(R"({"bridge_active":"ja","bridge_available":true,"bytes_today":5,
    "direct_internet":null,"requests_today":2,"wifi":null})"));
  // The app part keeps only booleans and counts of it.
  EXPECT_EQ((*app(korvala_part({{"network", part}})))["network"],
            json::parse(R"({"bridge_available":true,"bytes_today":5,"requests_today":2})"));
  EXPECT_EQ(compact(part).find(password), std::string::npos);
}

// Sibling apps on the companion link: none running, then a Tavendro that answers.
class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_app_environment();
    env_.set("VELTRA_SHOW_DATA", (dir_.path() / "tavendro").string());
    env_.set("VELTRA_QUENMAR_DATA", (dir_.path() / "quenmar").string());
    std::filesystem::create_directories(dir_.path() / "tavendro");
  }
  void publish_tavendro(const testing::FakeListener& listener) {
    std::ofstream(dir_.path() / "tavendro" / "companion.json")
        << companion::endpoint_text(listener.endpoint(companion::App::kTavendro));
  }
  EnvGuard env_;
  veltra_testing::TempDir dir_;
};

TEST_F(Collect, PlaceholdersForAppsThatDoNotAnswer) {
  const json own = korvala_part({{"ruvo", {{"role", "beheer"}}}});
  const auto out = collect(own, "Velko", std::nullopt);
  ASSERT_OK(out);
  EXPECT_EQ((*out)["protocol"], "veltra-diagnose-1");
  EXPECT_FALSE(out->contains("band"));
  const json& apps = (*out)["apps"];
  ASSERT_EQ(apps.size(), 3u);
  const json placeholder = json::parse(R"({"app":"tavendro","available":false,"latest_version":null,
    "logs":["App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend."],"mixer":{},"network":{},
    "platform":null,"recorder":{},"ruvo":{},"version":null})");
  EXPECT_EQ(apps[0], placeholder);
  EXPECT_EQ(apps[1], *app(own));
  json quenmar = placeholder;
  quenmar["app"] = "quenmar";
  EXPECT_EQ(apps[2], quenmar);

  // A band summary passes only with a korvala part in the beheer role.
  EXPECT_TRUE((*collect(own, "Velko", json{{"role", "self"}})).contains("band"));
  EXPECT_FALSE((*collect(korvala_part(), "Velko", json{{"role", "self"}})).contains("band"));
}

TEST_F(Collect, UsesTheAnswerOfARunningSibling) {
  const json tavendro = {{"app", "tavendro"}, {"version", "2.1.0"}, {"platform", "mac"}, {"available", true},
                         {"logs", {"set-list geladen"}}};
  testing::FakeListener listener([&](const json& request) {
    return json{{"app", "tavendro"}, {"query", request["query"]}, {"value", tavendro}};
  });
  publish_tavendro(listener);
  const auto out = collect(korvala_part(), "Tolvane", std::nullopt);
  ASSERT_OK(out);
  EXPECT_EQ((*out)["apps"][0], *app(tavendro));
  EXPECT_EQ((*out)["apps"][1]["app"], "korvala");
  EXPECT_EQ((*out)["apps"][2]["logs"][0], kAbsentAppLine);
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_EQ(listener.requests()[0], json::parse(R"({"app":"tavendro","query":"diagnostics"})"));
}

}  // namespace
}  // namespace veltra_network::diagnostics
