// The band link's configuration record, and its runtime's report of a taken port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <korvala_core/mix.hpp>
#include <korvala_core/peer/config.hpp>
#include <korvala_core/peer/runtime.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::record::read_text;
using veltra_support::record::write_text;
using veltra_support::record::write_value;

// Reading and validating are separate steps: read_text refuses text that lacks the record's shape,
// and Config::validate judges a record that was already read or built in code.
TEST(PeerConfig, TaggedFormAndChecks) {
  using korvala_core::peer::Config;
  const std::string code(32, 'a');
  // The members stand out of order and extra is unknown to the record; both are accepted, and the
  // checks below show that extra is gone when the record is written again.
  auto follow = read_text<Config>(R"({"port": 17765, "extra": 1, "code": ")" + code +
                                  R"(", "host": "192.168.1.5", "mode": "follow"})");
  ASSERT_OK(follow);
  EXPECT_EQ(*write_text(*follow), R"({"mode":"follow","host":"192.168.1.5","port":17765,"code":")" + code + "\"}");
  EXPECT_EQ(write_value(*follow).dump(),
            R"({"code":")" + code + R"(","host":"192.168.1.5","mode":"follow","port":17765})");
  EXPECT_OK(Config::validate(*follow));
  EXPECT_FALSE(read_text<Config>(R"({"mode": "follow", "host": "192.168.1.5", "port": 1})").ok());
  EXPECT_FALSE(read_text<Config>(R"({"mode": "lead", "port": 1, "codes": {}})").ok());
  EXPECT_FALSE(read_text<Config>(R"({"mode": "follow", "mode": "follow", "host": "1.2.3.4", "port": 1, "code": ""})").ok());
  EXPECT_FALSE(read_text<Config>(R"({"mode": "follow", "host": "stage", "port": 1, "code": ""})").ok());

  Config host{korvala_core::peer::Host{17765, {}}};
  // This is a reference into host.mode, so edits to codes change the configuration that is
  // validated next. Assigning another alternative to host.mode would leave it dangling.
  auto& codes = std::get<korvala_core::peer::Host>(host.mode).codes;
  for (const auto member : korvala_core::kRoster) codes[std::string(member)] = std::string(32, 'F');
  EXPECT_OK(Config::validate(host));
  codes["Zeft"] = std::string(31, 'f');
  EXPECT_FAILS_WITH(Config::validate(host), "Ongeldige bandkoppeling");
  // Zeft gets a valid code back first, leaving the surplus name as the sole fault.
  codes["Zeft"] = std::string(32, 'f');
  codes["Extra"] = std::string(32, 'f');
  EXPECT_FAILS_WITH(Config::validate(host), "Ongeldige bandkoppeling");

  for (const char* address : {"172.15.0.1", "172.32.0.1", "100.64.0.1", "1.2.3.4"}) {
    Config far{korvala_core::peer::Follow{address, 17765, code}};
    EXPECT_FAILS_WITH(Config::validate(far), "Ongeldige bandkoppeling");
  }
  Config zero_port{korvala_core::peer::Follow{"10.0.0.2", 0, code}};
  EXPECT_FAILS_WITH(Config::validate(zero_port), "Ongeldige bandkoppeling");
}

TEST(PeerRuntime, TakenBandPortIsReportedPlainly) {
  veltra_support::ManualClock clock;

  korvala_core::peer::Config host{korvala_core::peer::Host{0, {}}};
  auto first = korvala_core::peer::Runtime::configured(host, clock);
  ASSERT_OK(first);  // port 0: the system picks one
  EXPECT_TRUE(first->listening());
  // Exact equality holds because the manual clock stands still until the test advances it.
  EXPECT_EQ(first->last_attempt, clock.steady_now() - std::chrono::seconds(10));

  // Hold a port without SO_REUSEADDR and ask for it again.
  veltra_support::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // On Linux a listening socket keeps its port even from a socket that sets SO_REUSEADDR, so the
  // second attempt below has to fail.
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
  // The kernel chose the port at bind, since sin_port was 0, and getsockname reports it in network
  // byte order. The configuration takes it in host order.
  std::get<korvala_core::peer::Host>(host.mode).port = ntohs(address.sin_port);
  EXPECT_FAILS_WITH(korvala_core::peer::Runtime::configured(host, clock), "Bandpoort is al in gebruik");
}

}  // namespace
