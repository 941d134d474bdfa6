// The recording link's settings file through "recorder/state" and "recorder/host": defaults from
// the Quenmar app's settings, damaged files kept byte for byte, and the save with ".previous".
#include <gtest/gtest.h>

#include <fstream>

#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_support/random.hpp>

#include "controller/api_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Plays the settings file through the controller's API and compares both the answers and the bytes
// on disk. A test first lays down files, then calls start() so that they are read, and then pairs
// for a token to make its calls with. HOME points to a temporary folder, which keeps the Quenmar
// settings of the machine itself out of the outcome. Most of the checks turn on when the file may
// be written: reading and refused requests leave it alone, an accepted address replaces it.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RecorderSettingsTest : public ApiTest {
 protected:
  void SetUp() override {
    // A headless run: no worker and no Mac search, so only the files are exercised.
    env.set("KORVALA_HEADLESS", "1");
    // Set before the base set-up, so that nothing started there sees the real home folder.
    env.set("HOME", home.path().string());
    ApiTest::SetUp();
  }
  // Can be called again within a test: the file is truncated and the next start() finds the new
  // host.
  void quenmar_host(const std::string& host) {
    const auto folder = home.path() / "Library/Application Support/nl.veltra.quenmar";
    std::filesystem::create_directories(folder);
    write_text(folder / "settings.json", json{{"host", host}}.dump());
  }
  // The device gets its admin role before the pairing; a token paired for a band member is refused
  // on "recorder/host".
  std::string beheer() {
    store([](Data& d) { d.device_role = "admin"; });
    return pair("admin");
  }
  std::filesystem::path settings() const { return dir_.path() / "recorder-link.json"; }
  std::filesystem::path previous() const { return dir_.path() / "recorder-link.previous"; }

  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir home;
};

TEST_F(RecorderSettingsTest, DefaultsComeFromQuenmarAndNothingIsWritten) {
  // The spaces around the host are there to show that the default is trimmed too.
  quenmar_host(" studio-mac.local ");
  start();
  const std::string token = beheer();
  auto state = as(token, "recorder/state");
  ASSERT_OK(state);
  EXPECT_EQ((*state)["host"], "studio-mac.local");
  EXPECT_EQ((*state)["connected"], false);
  EXPECT_EQ((*state)["input_meters"]["reason"], "Geen verbinding met de opname-Mac");
  // Pins the number of fields, so that adding or dropping one in the answer has to be done here as
  // well.
  EXPECT_EQ(state->size(), 16u);
  EXPECT_FALSE(std::filesystem::exists(settings()));
  EXPECT_FALSE(std::filesystem::exists(previous()));
  EXPECT_FAILS_WITH(as(token, "recorder/find"), "Mac-zoeken is uitgeschakeld in deze testomgeving");

  // A refused Quenmar host falls back to loopback.
  quenmar_host("http://studio");
  // There is still no settings file at this point, so the second start works out the default
  // afresh from the changed Quenmar file.
  start();
  auto fallback = as(beheer(), "recorder/state");
  ASSERT_OK(fallback);
  EXPECT_EQ((*fallback)["host"], "127.0.0.1");
}

TEST_F(RecorderSettingsTest, DamagedFileIsKeptUntilTheAddressChanges) {
  const std::string client = veltra_support::uuid_v4();
  // Each text is wrong in its own way: an unknown key, a sequence number that is too high, a host
  // with a scheme, a client that is no UUID, and text that is not JSON. All of them must give the
  // same error.
  for (const std::string& damaged :
       {std::string(R"({"host":"studio","client":")") + client + R"(","seq":0,"extra":1})",
        std::string(R"({"host":"studio","client":")") + client + R"(","seq":9007199254740990})",
        std::string(R"({"host":"http://studio","client":")") + client + R"(","seq":0})",
        std::string(R"({"host":"studio","client":"not-a-uuid","seq":0})"), std::string("{broken")}) {
    write_text(settings(), damaged);
    start();
    const std::string token = beheer();
    auto state = as(token, "recorder/state");
    ASSERT_OK(state);
    EXPECT_EQ((*state)["error"], "Quenmar-instellingen beschadigd; bewaar ze voor herstel") << damaged;
    // Neither the start nor the state request may repair or rewrite the file.
    EXPECT_EQ(veltra_testing::read_file(settings()), damaged);
  }

  // The loop leaves its last variant, "{broken", on disk, so no client can be recovered from it
  // and the save below has to make a new one.
  const std::string damaged = veltra_testing::read_file(settings());
  const std::string token = beheer();
  auto changed = as(token, "recorder/host", json{{"host", "studio"}});
  ASSERT_OK(changed);
  EXPECT_EQ((*changed)["host"], "studio");
  const json written = json::parse(veltra_testing::read_file(settings()));
  // Compares the whole text, which fixes the key order and the absence of spaces; the client is
  // generated, so it is taken from the file itself.
  EXPECT_EQ(veltra_testing::read_file(settings()),
            R"({"host":"studio","client":")" + written["client"].get<std::string>() + R"(","seq":0})");
  EXPECT_TRUE(veltra_support::is_lower_uuid(written["client"].get<std::string>()));
  // The damaged bytes survive the save under the other name, so they can still be recovered.
  EXPECT_EQ(veltra_testing::read_file(previous()), damaged);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "recorder-link.tmp"));
}

TEST_F(RecorderSettingsTest, AddressRuleAndTheStoredHostTrimmed) {
  const std::string client = veltra_support::uuid_v4();
  // Spaces around a stored host do not count as damage: it is trimmed on reading and the error
  // stays empty.
  write_text(settings(), R"({"host":"  10.0.0.5 ","client":")" + client + R"(","seq":7})");
  start();
  const std::string token = beheer();
  auto state = as(token, "recorder/state");
  ASSERT_OK(state);
  EXPECT_EQ((*state)["host"], "10.0.0.5");
  EXPECT_EQ((*state)["error"], "");

  // Grows as "a.a.a" up to 253 characters, the last one then replaced by "b". That length is
  // accepted further down, while the same name with "c" added, 254 characters, is refused.
  std::string longest;
  while (longest.size() < 253) longest += longest.size() % 2 ? "." : "a";
  longest.back() = 'b';
  const std::string before = veltra_testing::read_file(settings());
  for (const json& refused : {json("a..b"), json("-x"), json("host:8080"), json(""), json("http://studio"),
                              json("two words"), json("::1"), json("stüdio"), json(longest + "c"), json(5)}) {
    EXPECT_FAILS_WITH(as(token, "recorder/host", json{{"host", refused}}),
                      "Vul alleen het Quenmar-/Mac-adres in, zonder http of poort");
  }
  // Ten refusals in a row have left the file byte for byte as it was.
  EXPECT_EQ(veltra_testing::read_file(settings()), before);
  ASSERT_OK(as(token, "recorder/host", json{{"host", longest}}));
  // A new address keeps the client and the sequence number; only a file that could not be read
  // starts again at 0.
  EXPECT_EQ(json::parse(veltra_testing::read_file(settings()))["seq"], 7);
  EXPECT_EQ(json::parse(veltra_testing::read_file(settings()))["client"], client);

  // With the settings file gone between the renames, the previous one is used.
  std::filesystem::remove(settings());
  start();
  auto state_again = as(beheer(), "recorder/state");
  ASSERT_OK(state_again);
  // The previous file still holds the text from before the save, spaces included, so the host is
  // trimmed once more.
  EXPECT_EQ((*state_again)["host"], "10.0.0.5");
}

TEST_F(RecorderSettingsTest, BodyRulesAndBeheerRights) {
  // A band member may read the state but not change the address.
  std::string member = pair("Velko");
  EXPECT_OK(as(member, "recorder/state"));
  EXPECT_FAILS_WITH(as(member, "recorder/host", json{{"host", "studio"}}),
                    "Deze actie is alleen voor Beheer op een beheertoestel");
  const std::string token = beheer();
  EXPECT_FAILS_WITH(as(token, "recorder/state", json{{"x", 1}}), "Onbekend veld in Quenmar-opdracht");
  EXPECT_FAILS_WITH(as(token, "recorder/host", json{{"host", "a"}, {"port", 1}}), "Onbekend veld in Quenmar-opdracht");
  EXPECT_FAILS_WITH(as(token, "recorder/other"), "Onbekende Quenmar-functie");
  // Uses the current song, so the request gets past the song check and fails on its made-up
  // context.
  const std::string song = c().data.song;
  EXPECT_FAILS_WITH(as(token, "recorder/control", json{{"action", "start"}, {"song", song}, {"context", "x"}}),
                    "Lees eerst de actuele Quenmar-status; deze bediening is vervallen");
  EXPECT_FAILS_WITH(as(token, "recorder/control", json{{"action", 1}}), "Kies starten of stoppen");
  // No context is sent here, yet the answer is about the song: that check comes before the one on
  // the context. The unknown action below is likewise refused before the context is looked at.
  EXPECT_FAILS_WITH(as(token, "recorder/control", json{{"action", "start"}, {"song", "Elders"}}),
                    "Het nummer is veranderd; lees de weergave opnieuw");
  EXPECT_FAILS_WITH(as(token, "recorder/control", json{{"action", "pause"}, {"song", song}}),
                    "Alleen opname starten en stoppen is hier beschikbaar");
  // None of the requests above, the permitted state request included, has created the file.
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

}  // namespace
}  // namespace korvala_core::testing
