// korvala_web_band: makes a data folder's bridge part of a test band for the band web app's page
// tests on the real program. It writes "browser-bridge.json" with a bridge of the band as Beheer
// (its certificate issued by a band root made here, at run time, and trusted nowhere else) and
// prints, as one JSON object, `count` local access tickets for every band member, each issued by a
// bridge of that member in the same band and valid for an hour. Test code only.
//   korvala_web_band <data folder> <tickets per member>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include <korvala_app_lib/browser_bridge.hpp>
#include <korvala_core/mix.hpp>
#include <nlohmann/json.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace {

namespace server = veltra_browser_bridge::server;
namespace testing = veltra_browser_bridge::testing;
namespace record = veltra_support::record;

constexpr std::int64_t kDayS = 86'400;
constexpr std::uint64_t kTicketLifetimeS = 3'600;

int refuse(const std::string& text) {
  std::fprintf(stderr, "korvala_web_band: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  const std::string_view wanted = argc == 3 ? argv[2] : "";
  const auto [end, error] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), count);
  if (argc != 3 || argv[1][0] == '\0' || error != std::errc() || end != wanted.data() + wanted.size() || count < 1 ||
      count > 64) {
    std::fputs("usage: korvala_web_band <data folder> <tickets per member, 1 to 64>\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::int64_t now_s = veltra_support::system_clock()->unix_seconds();
  const auto pki = testing::TestPki::make(now_s - 400 * kDayS, now_s + 400 * kDayS);

  server::Config config;
  config.identity = pki.bridge("mix", "admin", now_s);
  if (auto saved = server::save(folder / korvala_app_lib::browser_bridge::kConfigFile, config); !saved) {
    return refuse(saved.error());
  }

  nlohmann::json tickets = nlohmann::json::object();
  for (const auto member_view : korvala_core::kRoster) {
    const std::string member(member_view);
    const auto issuer = pki.bridge("mix", member, now_s, 30);
    auto& list = tickets[member] = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      const auto claims = testing::ticket_claims(issuer, veltra_support::uuid_v4(), member,
                                                 static_cast<std::uint64_t>(now_s), kTicketLifetimeS);
      list.push_back(record::to_value(record::write_value(testing::signed_ticket(issuer, claims))));
    }
  }
  std::printf("%s\n", tickets.dump().c_str());
  return 0;
}
