#include <veltra_browser_bridge/server/member_profile.hpp>

#include <gtest/gtest.h>

#include <string>

#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_browser_bridge::server {
namespace {

using identity::Identity;
using nlohmann::json;
namespace record = veltra_support::record;

constexpr std::uint64_t kDay = 86'400;
constexpr const char* kOtherSession = "Profielticket hoort niet bij deze eigen webkoppeling";

struct MemberProfileTest : ::testing::Test {
  std::uint64_t now = grants::now();
  std::int64_t now_s = static_cast<std::int64_t>(now);
  testing::TestPki pki = testing::TestPki::make(now_s - 400 * 86'400, now_s + 400 * 86'400);
  Identity bridge = make_bridge("admin");
  Identity issuer = make_bridge("admin");
  std::string browser = veltra_support::uuid_v4();

  Identity make_bridge(const char* role) const { return pki.bridge("mix", role, now_s); }
  local_access::LocalClaims ticket_claims(std::string member = "Velko") const {
    return testing::ticket_claims(issuer, browser, std::move(member), now, kDay);
  }
  json ticket(const local_access::LocalClaims& claims) const {
    return record::write_value(testing::signed_ticket(issuer, claims));
  }
  // The session the ticket belongs to: the same browser, member, rights, band and issuer.
  grants::Claims session() const {
    return testing::grant_claims(issuer, browser, "BPk=", "Velko", now, kDay);
  }
  veltra_support::Result<ProfileRequest> check(const json& body, const grants::Claims& claims) const {
    return member_profile_request_at(bridge, claims, body, now);
  }
  veltra_support::Result<ProfileRequest> check(const json& body) const { return check(body, session()); }
};

TEST_F(MemberProfileTest, GetAndPutBecomeCleanedProfileRequests) {
  const json t = ticket(ticket_claims());
  const json profile = {{"protocol", "veltra-member-profile-1"}, {"data", {{"x", 1}}}};
  const struct {
    json body;
    json request;
  } cases[] = {
      {{{"ticket", t}, {"method", "GET"}}, {{"method", "GET"}}},
      {{{"ticket", t}, {"method", "GET"}, {"body", nullptr}, {"if_match", "r7"}}, {{"method", "GET"}}},
      {{{"ticket", t}, {"method", "PUT"}, {"body", profile}}, {{"method", "PUT"}, {"body", profile}}},
      {{{"ticket", t}, {"method", "PUT"}, {"body", profile}, {"if_match", "r7"}},
       {{"method", "PUT"}, {"body", profile}, {"if_match", "r7"}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.body.dump());
    const auto checked = check(item.body);
    ASSERT_OK(checked);
    EXPECT_EQ(checked->request, item.request);
    EXPECT_EQ(record::write_value(checked->ticket), t);
  }
}

TEST_F(MemberProfileTest, RefusalsInTheirOrder) {
  const json t = ticket(ticket_claims());
  const json profile = {{"protocol", "veltra-member-profile-1"}, {"data", json::object()}};
  json broken_ticket = t;
  broken_ticket.erase("intermediate");
  const struct {
    json body;
    const char* error;
  } cases[] = {
      {json::array(), "Ongeldig profielbericht"},
      {{{"method", "GET"}}, "Ongeldig profielbericht"},
      {{{"ticket", t}}, "Ongeldig profielbericht"},
      {{{"ticket", t}, {"method", "GET"}, {"context", "x"}}, "Ongeldig profielbericht"},
      {{{"ticket", "x"}, {"method", "GET"}}, "Lokaal toegangsticket ongeldig"},
      {{{"ticket", broken_ticket}, {"method", "GET"}}, "Lokaal toegangsticket ongeldig"},
      {{{"ticket", t}, {"method", 1}}, "Profielmethode ontbreekt"},
      {{{"ticket", t}, {"method", "get"}}, "Alleen GET en PUT zijn beschikbaar"},
      {{{"ticket", t}, {"method", "DELETE"}}, "Alleen GET en PUT zijn beschikbaar"},
      {{{"ticket", t}, {"method", "GET"}, {"body", profile}}, "GET bevat geen profielgegevens"},
      {{{"ticket", t}, {"method", "PUT"}}, "Profielgegevens ontbreken"},
      {{{"ticket", t}, {"method", "PUT"}, {"body", nullptr}}, "Profielgegevens ontbreken"},
      {{{"ticket", t}, {"method", "PUT"}, {"body", profile}, {"if_match", 12}}, "If-Match is ongeldig"},
      // The ticket is checked before the method.
      {{{"ticket", "x"}, {"method", "DELETE"}}, "Lokaal toegangsticket ongeldig"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.body.dump().substr(0, 120));
    EXPECT_FAILS_WITH(check(item.body), item.error);
  }
}

TEST_F(MemberProfileTest, CompactBodyOf307200BytesPassesTheSizeStep) {
  const json t = ticket(ticket_claims());
  json body = {{"ticket", t}, {"method", "PUT"}, {"body", {{"pad", ""}}}};
  const std::size_t bare = body.dump().size();
  body["body"]["pad"] = std::string(kMaxProfileRequestBytes - bare, 'a');
  ASSERT_EQ(body.dump().size(), kMaxProfileRequestBytes);
  EXPECT_OK(check(body));
  body["body"]["pad"] = std::string(kMaxProfileRequestBytes - bare + 1, 'a');
  EXPECT_FAILS_WITH(check(body), "Profielbericht is te groot");
}

TEST_F(MemberProfileTest, TicketMustBelongToThisSession) {
  const json body = {{"ticket", ticket(ticket_claims())}, {"method", "GET"}};
  const auto changed = [&](auto change) {
    grants::Claims c = session();
    change(c);
    return c;
  };
  EXPECT_FAILS_WITH(check(body, changed([](grants::Claims& c) { c.browser = veltra_support::uuid_v4(); })),
                    kOtherSession);
  EXPECT_FAILS_WITH(check(body, changed([](grants::Claims& c) { c.member = "Zeft"; })), kOtherSession);
  EXPECT_FAILS_WITH(check(body, changed([](grants::Claims& c) { c.member.reset(); })), kOtherSession);
  EXPECT_FAILS_WITH(check(body, changed([](grants::Claims& c) { c.writable = false; })), kOtherSession);
  EXPECT_FAILS_WITH(check(body, changed([](grants::Claims& c) { c.namespace_ = "band-2"; })), kOtherSession);
  EXPECT_FAILS_WITH(check(body, changed([&](grants::Claims& c) { c.issuer = bridge.id; })), kOtherSession);
  // Id, times and key of the session are not compared.
  EXPECT_OK(check(body, changed([&](grants::Claims& c) {
    c.id = veltra_support::uuid_v4();
    c.expires = now + 9;
    c.public_key.clear();
  })));
  // The same browser's ticket for another member.
  EXPECT_FAILS_WITH(check({{"ticket", ticket(ticket_claims("Zeft"))}, {"method", "GET"}}), kOtherSession);
}

TEST_F(MemberProfileTest, TicketOwnRefusalsPassThrough) {
  local_access::LocalClaims expired = ticket_claims();
  expired.issued = now - 2 * kDay;
  expired.expires = now - kDay;
  const json body = {{"ticket", ticket(expired)}, {"method", "GET"}};
  const auto direct = record::read_value<local_access::LocalAccess>(body.at("ticket"))->verify_at(bridge, now);
  ASSERT_FALSE(direct.ok());
  EXPECT_FAILS_WITH(check(body), direct.error());
}

}  // namespace
}  // namespace veltra_browser_bridge::server
