// Copies of the app joined by the band link: a leading app, member apps following it, and a
// band simulator that plays a further member straight over the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>

#include "peer/band_fixture.hpp"

#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/exchange.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::uint16_t kBandPort = 17765;

json status(App& app) { return *app.call("peer/status"); }

class BandLink : public BandTest {
 protected:
  // The leading app with the band port bound and its tick running; its "peer/host" answer.
  json host(App& leader) {
    auto hosted = leader.call("peer/host");
    EXPECT_OK(hosted);
    keep_ticking(leader);
    return hosted.ok() ? *hosted : json();
  }
  void join(App& member, const json& hosted, const std::string& name) {
    ASSERT_OK(member.call("peer/join", json{{"host", "127.0.0.1"}, {"code", hosted["codes"][name]}}));
  }
};

TEST_F(BandLink, LeaderServesAMemberThatJoinsWithItsCode) {
  if (outer()) return;
  auto leader = make_app("admin");
  {
    // Another program holds the band port.
    veltra_support::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kBandPort);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    const std::string before = leader->file_text();
    EXPECT_FAILS_WITH(leader->call("peer/host"), "Bandpoort is al in gebruik");
    EXPECT_EQ(leader->file_text(), before);
  }

  auto hosted = leader->call("peer/host");
  ASSERT_OK(hosted);
  EXPECT_EQ((*hosted)["mode"], "host");
  EXPECT_EQ((*hosted)["port"], kBandPort);
  EXPECT_EQ((*hosted)["connected"], true);
  ASSERT_EQ((*hosted)["codes"].size(), 5u);
  for (const auto& [name, code] : (*hosted)["codes"].items()) {
    EXPECT_TRUE(is_member(name));
    const auto& text = code.get_ref<const std::string&>();
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto again = leader->call("peer/host");
  ASSERT_OK(again);
  EXPECT_EQ((*again)["codes"], (*hosted)["codes"]);
  EXPECT_TRUE(leader->with([](Controller& c) { return c.peer_status("Velko"); })["codes"].is_null());
  // The data file holds the codes: it stays private.
  struct stat info {};
  ASSERT_EQ(::stat(leader->data_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_OK(leader->call("song/list", json{{"songs", {"Intro", "Vuur", "Slot"}}}));
  ASSERT_OK(leader->call("song", json{{"title", "Vuur"}}));
  keep_ticking(*leader);

  auto member = make_app("Velko");
  const std::string code = (*hosted)["codes"]["Velko"];
  auto joined = member->call("peer/join", json{{"host", " 127.0.0.1 "}, {"code", typed(code)}});
  ASSERT_OK(joined);
  EXPECT_EQ((*joined)["mode"], "follow");
  EXPECT_EQ((*joined)["host"], "127.0.0.1");
  EXPECT_EQ((*joined)["port"], kBandPort);
  EXPECT_EQ(member->file_json()["peer"]["code"], code);
  EXPECT_FALSE(member->file_json().contains("manager_id") && !member->file_json()["manager_id"].is_null());

  for (int i = 0; i < 3; ++i) second({member.get()});
  EXPECT_EQ(status(*member)["connected"], true) << status(*member).dump();
  EXPECT_EQ(status(*member)["error"], nullptr);
  EXPECT_EQ(status(*leader)["online"], json::array({"Velko"}));
  const json leader_file = leader->file_json();
  const json member_file = member->file_json();
  EXPECT_EQ(member_file["songs"], leader_file["songs"]);
  EXPECT_EQ(member_file["song"], "Vuur");
  EXPECT_EQ(member_file["manager_id"], leader_file["device_id"]);
  // The band code reaches neither the state nor any error text.
  const auto state = member->call("state");
  ASSERT_OK(state);
  EXPECT_EQ(state->dump().find(code), std::string::npos);
}

TEST_F(BandLink, MemberFollowsDisplaysAndOneDeviceHoldsAMember) {
  if (outer()) return;
  auto leader = make_app("admin");
  const json hosted = host(*leader);
  auto first = make_app("Velko");
  join(*first, hosted, "Velko");
  second({first.get()});
  second({first.get()});
  ASSERT_EQ(status(*first)["connected"], true) << status(*first).dump();

  // A display-only change reaches the member in memory; its data file is not written for it.
  const std::string file_before = first->file_text();
  leader->with([](Controller& c) {
    bandhelper::Display display;
    display.color = "orange";
    display.next_title = "Slot";
    c.data.song_display[c.data.song] = display;
    return 0;
  });
  second({first.get()});
  EXPECT_EQ(first->with([](Controller& c) { return c.data.song_display; }),
            leader->with([](Controller& c) { return c.data.song_display; }));
  EXPECT_EQ(first->file_text(), file_before);

  // A second device with the same member code waits until the first has been silent 6 s.
  auto other = make_app("Velko");
  join(*other, hosted, "Velko");
  second({first.get(), other.get()});
  EXPECT_EQ(status(*other)["error"], "Dit bandlid is al met een ander apparaat gekoppeld");
  ASSERT_OK(first->call("peer/stop"));
  for (int i = 1; i <= 5; ++i) {
    second({other.get()});
    EXPECT_EQ(status(*other)["error"], "Dit bandlid is al met een ander apparaat gekoppeld") << i << " s";
  }
  second({other.get()});
  EXPECT_EQ(status(*other)["error"], nullptr);
  EXPECT_EQ(status(*other)["connected"], true);
  second({other.get()});  // now it knows the leading app's identity and authenticates once
  ASSERT_EQ(status(*other)["error"], nullptr);

  // The leading app stops answering: a passing error while the last reply is fresh, then not
  // connected once that reply is 6 s old.
  stop_ticking();
  second({other.get()});
  json now = status(*other);
  EXPECT_EQ(now["error"], "Bandverbinding onderbroken");
  EXPECT_EQ(now["connected"], true);
  EXPECT_EQ(now["retrying"], true);
  clock->advance(std::chrono::seconds(4));
  EXPECT_EQ(status(*other)["connected"], true);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(status(*other)["connected"], false);
  EXPECT_EQ(status(*other)["retrying"], false);
}

TEST_F(BandLink, AnotherBandConfigurationChangesNothing) {
  if (outer()) return;
  auto leader = make_app("admin");
  const json hosted = host(*leader);
  auto member = make_app("Velko");
  member->with([](Controller& c) {
    json other = c.config();
    other["variant"] = "another band";
    c.replace_config(std::move(other));
    return 0;
  });
  join(*member, hosted, "Velko");
  ASSERT_OK(leader->call("song/list", json{{"songs", {"Alleen hier"}}}));
  const std::string before = member->file_text();
  second({member.get()});
  second({member.get()});
  EXPECT_EQ(status(*member)["error"], "De apps gebruiken verschillende scènes");
  EXPECT_EQ(status(*member)["connected"], false);
  EXPECT_EQ(member->file_text(), before);
  EXPECT_TRUE(status(*leader)["online"].empty());
}

// A band simulator playing "Vrosk": exchange requests built by hand and sealed with its code.
class ProfileExchange : public BandLink {
 protected:
  void SetUp() override {
    BandLink::SetUp();
    if (outer()) return;
    leader = make_app("admin");
    hosted = host(*leader);
    code = hosted["codes"]["Vrosk"];
    scene = leader->with([](Controller& c) { return c.scene_digest(); });
    mix = leader->with([](Controller& c) { return veltra_support::record::write_value(c.data.mixes.at("Vrosk")); });
  }
  veltra_support::Result<json> deliver(const json& profiles, std::optional<std::string> digest = std::nullopt,
                                       bool restore = false) {
    json request{{"display_protocol", 5}, {"member", "Vrosk"},   {"scene", scene},
                 {"device", device},      {"profiles", profiles}, {"restore", restore},
                 {"digest", digest ? *digest : peer::digest(profiles)}};
    return peer::exchange(kLoopback, kBandPort, code, request);
  }
  std::size_t backups() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(leader->dir.path())) {
      const auto name = entry.path().filename().string();
      if (name.rfind("mixes-peer-backup-", 0) == 0 && name.size() == 18 + 36 + 5) ++count;
    }
    return count;
  }

  std::unique_ptr<App> leader;
  json hosted;
  std::string code;
  std::string scene;
  json mix;
  std::string device = veltra_support::uuid_v4();
};

TEST_F(ProfileExchange, PackagesAreCheckedThenInstalledWithOneBackup) {
  if (outer()) return;
  json many = json::object();
  for (int i = 0; i < 301; ++i) many["Nummer " + std::to_string(i)] = json{{"A", mix}};
  EXPECT_FAILS_WITH(deliver(json{{"Intro", {{"a", mix}}}}), "Profielslot ongeldig");
  EXPECT_FAILS_WITH(deliver(json{{"Intro", json::object()}}), "Profielslots ongeldig");
  EXPECT_FAILS_WITH(deliver(json{{"   ", {{"A", mix}}}}), "Te veel of ongeldige bandprofielen");
  EXPECT_FAILS_WITH(deliver(json{{"Intro", {{"A", mix}}}}, std::string(64, '0')), "Profielgegevens onvolledig");
  EXPECT_EQ(backups(), 0u);
  EXPECT_TRUE(leader->file_json()["profiles"].empty());

  // 300 names pass the package checks, 301 do not (checked on the leading app itself: a
  // package that large takes longer than one read's time limit to check under the sanitizers).
  leader->with([&](Controller& c) {
    const auto refused = c.install_personal("Vrosk", many);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error(), "Te veel of ongeldige bandprofielen");
    }
    return 0;
  });
  many.erase("Nummer 0");
  leader->with([&](Controller& c) {
    const Data before = c.data;
    EXPECT_OK(c.install_personal("Vrosk", many));
    EXPECT_EQ(c.personal_profiles("Vrosk").size(), 300u);
    c.data = before;
    return 0;
  });

  // The first change from this unrecorded device leaves one backup copy.
  const json two{{"Intro", {{"A", mix}}}, {" Slot ", {{"B", mix}}}};
  ASSERT_OK(deliver(two));
  EXPECT_EQ(backups(), 1u);
  EXPECT_EQ(leader->file_json()["profiles"][" Slot "]["Vrosk"]["B"], mix);
  for (const auto& entry : std::filesystem::directory_iterator(leader->dir.path())) {
    if (entry.path().filename().string().rfind("mixes-peer-backup-", 0) != 0) continue;
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  // The same device changes them again: no further copy. A restore answers the stored package.
  const json one{{"Intro", {{"A", mix}, {"B", mix}}}};
  ASSERT_OK(deliver(one));
  EXPECT_EQ(backups(), 1u);
  auto restored = deliver(nullptr, "", true);
  ASSERT_OK(restored);
  EXPECT_EQ((*restored)["profiles"], one);
  EXPECT_EQ(leader->with([](Controller& c) { return c.personal_profiles("Vrosk"); }), one);
}

TEST_F(ProfileExchange, MemberAppDeliversAndRestoresItsProfiles) {
  if (outer()) return;
  auto member = make_app("Vrosk");
  join(*member, hosted, "Vrosk");
  second({member.get()});
  ASSERT_EQ(status(*member)["connected"], true) << status(*member).dump();
  // The member saves a profile (as the profile paths store it).
  member->with([](Controller& c) {
    c.data.profiles["Intro"]["Vrosk"]["A"] = c.data.mixes.at("Vrosk");
    EXPECT_OK(c.save());
    return 0;
  });
  second({member.get()});
  second({member.get()});
  const json delivered = member->with([](Controller& c) { return c.personal_profiles("Vrosk"); });
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(leader->with([](Controller& c) { return c.personal_profiles("Vrosk"); }), delivered);

  // A fresh copy of the member without profiles gets them back from the leading app.
  ASSERT_OK(member->call("peer/stop"));
  auto fresh = make_app("Vrosk");
  clock->advance(std::chrono::seconds(6));
  join(*fresh, hosted, "Vrosk");
  second({fresh.get()});
  EXPECT_EQ(status(*fresh)["error"], nullptr);
  EXPECT_EQ(fresh->with([](Controller& c) { return c.personal_profiles("Vrosk"); }), delivered);
}

}  // namespace
}  // namespace korvala_core::testing
