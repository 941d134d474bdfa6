#include <gtest/gtest.h>

#include <fstream>

#include <veltra_network/suite.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_network::suite {
namespace {

const std::string kInstallation = "0b8a3c1e-7d2f-4e5a-9b6c-1d2e3f4a5b6c";
const std::string kDevice = "{0B8A3C1E-7D2F-4E5A-9B6C-1D2E3F4A5B6D}";

std::string profile_text(const std::string& extra = "", int version = 1, const std::string& member = "Velko") {
  return R"({"version":)" + std::to_string(version) + R"(,"namespace":"veltra","member":")" + member +
         R"(","installation_id":")" + kInstallation + R"(","device_id":")" + kDevice + "\"" + extra + "}";
}

TEST(BandIdentity, LoadsTheCopyOrItsPredecessor) {
  veltra_testing::TempDir dir;
  auto none = load(dir.path());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  std::ofstream(dir.path() / "suite-profile.previous") << profile_text(R"(,"revision":4)");
  auto previous = load(dir.path());
  ASSERT_OK(previous);
  ASSERT_TRUE(previous->has_value());
  EXPECT_EQ((*previous)->revision, 4u);

  std::ofstream(dir.path() / "suite-profile.json") << profile_text();
  auto current = load(dir.path());
  ASSERT_OK(current);
  EXPECT_EQ((*current)->member, "Velko");
  EXPECT_EQ((*current)->revision, 0u);
  EXPECT_EQ((*current)->device_id, kDevice);
}

TEST(BandIdentity, RefusesWhatItCannotUse) {
  veltra_testing::TempDir dir;
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"4,097 bytes", profile_text() + std::string(4097 - profile_text().size(), ' '),
       "Bandidentiteit ongeldig; niets vervangen"},
      {"seventh key", profile_text(R"(,"extra":1)"), "Bandidentiteit ongeldig; niets vervangen"},
      {"repeated key", profile_text(R"(,"member":"Zeft")"), "Bandidentiteit ongeldig; niets vervangen"},
      {"version 2", profile_text("", 2), "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
      {"member in lower case", profile_text("", 1, "velko"), "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
      {"revision 2^53", profile_text(R"(,"revision":9007199254740992)"),
       "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "suite-profile.json", std::ios::trunc) << c.text;
    SCOPED_TRACE(c.name);
    EXPECT_FAILS_WITH(load(dir.path()), c.error);
  }
  std::filesystem::remove(dir.path() / "suite-profile.json");
  std::filesystem::create_directory(dir.path() / "suite-profile.json");
  EXPECT_FAILS_WITH(load(dir.path()), "Bestaande bandidentiteit niet leesbaar; niets vervangen");
}

}  // namespace
}  // namespace veltra_network::suite
