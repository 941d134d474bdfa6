// The band link configuration's checks and its two JSON forms.
#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <korvala_core/peer/config.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_core::peer::Config;
using korvala_core::peer::Follow;

TEST(PeerConfigTable, FollowHostsAndCodes) {
  const std::string code(32, 'c');
  struct Case {
    const char* host;
    bool accepted;
  };
  for (const Case& c : std::initializer_list<Case>{{"172.15.0.1", false},
                                                   {"172.32.0.1", false},
                                                   {"100.64.0.1", false},
                                                   {"1.2.3.4", false},
                                                   {"0.0.0.0", false},
                                                   {"224.0.0.1", false},
                                                   {"255.255.255.255", false},
                                                   {"172.16.0.1", true},
                                                   {"172.31.255.255", true},
                                                   {"169.254.0.1", true},
                                                   {"127.0.0.1", true},
                                                   {"10.1.2.3", true},
                                                   {"192.168.0.9", true}}) {
    SCOPED_TRACE(c.host);
    const auto checked = Config::validate(Config{Follow{c.host, 17765, code}});
    if (c.accepted) {
      EXPECT_OK(checked);
    } else {
      EXPECT_FAILS_WITH(checked, "Ongeldige bandkoppeling");
    }
  }
  // One digit short, one too long, and 31 digits plus a g: the last has the right length of 32, so
  // a length check alone would let it through.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    EXPECT_FAILS_WITH(Config::validate(Config{Follow{"10.0.0.2", 17765, bad}}), "Ongeldige bandkoppeling");
  }
  EXPECT_OK(Config::validate(Config{Follow{"10.0.0.2", 17765, std::string(32, 'A')}}));
}

// The text form keeps a fixed order with mode first, while the value form is a JSON object whose
// keys come back sorted. Code that compares the two forms as strings would see different text for
// the same configuration.
TEST(PeerConfigTable, DataFileOrderAndValueOrder) {
  const Config follow{Follow{"10.0.0.2", 17765, std::string(32, 'b')}};
  EXPECT_EQ(*veltra_support::record::write_text(follow),
            R"({"mode":"follow","host":"10.0.0.2","port":17765,"code":")" + std::string(32, 'b') + "\"}");
  const auto value = veltra_support::record::write_value(follow);
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "host", "mode", "port"}));

  korvala_core::peer::Host host{17765, {}};
  for (const auto member : korvala_core::kRoster) host.codes[std::string(member)] = std::string(32, 'd');
  host.codes.erase("Zeft");
  // Beheer takes the place of Zeft, which tests the names in the map rather than how many there
  // are.
  host.codes["Beheer"] = std::string(32, 'd');
  EXPECT_FAILS_WITH(Config::validate(Config{host}), "Ongeldige bandkoppeling");
  host.codes.erase("Beheer");
  host.codes["Zeft"] = std::string(33, 'd');
  EXPECT_FAILS_WITH(Config::validate(Config{host}), "Ongeldige bandkoppeling");
  // The code is made valid again before the port becomes 0, otherwise the refusal could still come
  // from the 33-character code.
  host.codes["Zeft"] = std::string(32, 'd');
  host.port = 0;
  EXPECT_FAILS_WITH(Config::validate(Config{host}), "Ongeldige bandkoppeling");
}

}  // namespace
