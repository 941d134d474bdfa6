#include <veltra_browser_bridge/grants.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_browser_bridge::grants::Access;
using veltra_browser_bridge::grants::Claims;
using veltra_browser_bridge::grants::Grant;
using veltra_browser_bridge::identity::Identity;
using veltra_browser_bridge::testing::TestPki;
namespace grants = veltra_browser_bridge::grants;
namespace record = veltra_support::record;

constexpr std::uint64_t kDay = 86'400;
constexpr const char* kOutdated = "Browsertoegang verlopen of voor een andere band/app";
constexpr const char* kRightsDiffer = "Browserrechten horen bij een andere mix of app";

struct GrantTest : ::testing::Test {
  std::uint64_t now = grants::now();
  std::int64_t now_s = static_cast<std::int64_t>(now);
  TestPki pki = TestPki::make(now_s - 400 * 86'400, now_s + 400 * 86'400);
  Identity admin = bridge("mix", "admin");
  Identity velko = bridge("mix", "Velko");
  Identity library = bridge("tavendro", "library");
  Identity browser = *Identity::create("mix");  // stands in for the browser's own key pair
  std::string browser_id = veltra_support::uuid_v4();
  std::string browser_key = veltra_support::base64_encode(browser.signer()->public_point());

  Identity bridge(const char* service, const char* role, std::int64_t cert_days = 365) const {
    return pki.bridge(service, role, now_s, cert_days);
  }

  // Claims as the issuing bridge would write them, ready to be changed by a case.
  Claims claims_of(const Identity& issuer, std::optional<std::string> member) const {
    return veltra_browser_bridge::testing::grant_claims(issuer, browser_id, browser_key, std::move(member), now, kDay);
  }
  // A grant over `payload`, signed by `issuer` with its own certificate.
  static Grant signed_by(const Identity& issuer, std::string payload) {
    return veltra_browser_bridge::testing::signed_grant(issuer, std::move(payload));
  }
  static Grant signed_by(const Identity& issuer, const Claims& claims) {
    return veltra_browser_bridge::testing::signed_grant(issuer, claims);
  }
};

TEST_F(GrantTest, IssueFollowsTheBridgeRoleAndService) {
  for (const std::string_view member : veltra_browser_bridge::identity::kRoster) {
    SCOPED_TRACE(member);
    EXPECT_OK(Grant::issue_at(admin, browser_id, browser_key, std::string(member), Access::kWritable, now));
  }
  EXPECT_OK(Grant::issue_at(velko, browser_id, browser_key, "Velko", Access::kWritable, now));
  for (const std::optional<std::string>& member :
       {std::optional<std::string>("Zeft"), std::optional<std::string>("velko"), std::optional<std::string>()}) {
    EXPECT_FAILS_WITH(Grant::issue_at(velko, browser_id, browser_key, member, Access::kWritable, now),
                      "Koppel alleen de toegestane persoonlijke mix");
  }
  EXPECT_FAILS_WITH(Grant::issue_at(admin, browser_id, browser_key, "Nobody", Access::kWritable, now),
                    "Koppel alleen de toegestane persoonlijke mix");
  EXPECT_FAILS_WITH(Grant::issue_at(library, browser_id, browser_key, "Velko", Access::kReadOnly, now),
                    "Mixrechten horen niet bij de Tavendro-koppeling");
  EXPECT_FAILS_WITH(Grant::issue_at(*Identity::create("mix"), browser_id, browser_key, "Velko", Access::kWritable, now),
                    "Haal eerst het brugcertificaat op");
  EXPECT_FAILS_WITH(Grant::issue_at(admin, browser_id, browser_key.substr(0, 87), "Velko", Access::kWritable, now),
                    "Browsersleutel ongeldig");
  const std::string short_key = veltra_support::base64_encode(browser.signer()->public_point().substr(1));
  EXPECT_FAILS_WITH(Grant::issue_at(admin, browser_id, short_key, "Velko", Access::kWritable, now),
                    "Browseridentiteit ongeldig");
  EXPECT_FAILS_WITH(Grant::issue_at(admin, "browser-1", browser_key, "Velko", Access::kWritable, now),
                    "Browseridentiteit ongeldig");
}

TEST_F(GrantTest, IssuedPayloadIsCompactOrderedAndEndsWithTheCertificate) {
  const auto grant = Grant::issue_at(library, browser_id, browser_key, std::nullopt, Access::kReadOnly, now);
  ASSERT_OK(grant);
  const Claims claims = *grants::read_claims(grant->payload);
  EXPECT_EQ(grant->payload, R"({"version":1,"id":")" + claims.id + R"(","browser":")" + browser_id +
                                R"(","public_key":")" + browser_key + R"(","service":"tavendro","member":null,)" +
                                R"("writable":false,"namespace":"band-1","issuer":")" + library.id +
                                R"(","issued":)" + std::to_string(now) + R"(,"expires":)" +
                                std::to_string(now + grants::kLifetimeS) + "}");
  EXPECT_TRUE(veltra_support::is_lower_uuid(claims.id));
  EXPECT_EQ(grant->certificate, library.bundle->certificate);
  EXPECT_EQ(grant->intermediate, library.bundle->intermediate);

  const Identity short_lived = bridge("mix", "admin", 10);
  const auto capped = Grant::issue_at(short_lived, browser_id, browser_key, "Vrosk", Access::kWritable, now);
  ASSERT_OK(capped);
  EXPECT_EQ(grants::read_claims(capped->payload)->expires, short_lived.bundle->expires_at / 1000);
  EXPECT_EQ(grants::read_claims(capped->payload)->expires, now + 10 * kDay);
}

TEST_F(GrantTest, VerifyAcceptsGrantsOfEveryBridgeOfTheBand) {
  const Grant own = *Grant::issue_at(velko, browser_id, browser_key, "Velko", Access::kWritable, now);
  const auto claims = own.verify_at(velko, now);
  ASSERT_OK(claims);
  EXPECT_EQ(*claims, *grants::read_claims(own.payload));
  EXPECT_OK(own.verify_at(admin, now));  // another bridge, same band root and namespace
  EXPECT_OK(own.verify(admin));
  EXPECT_FAILS_WITH(own.verify_at(library, now), kOutdated);
  EXPECT_FAILS_WITH(own.verify_at(*Identity::create("mix"), now), "Brug nog niet ingericht");

  const TestPki other_band = TestPki::make(now_s - 86'400, now_s + 86'400);
  Identity stranger = *Identity::create("mix");
  ASSERT_OK(stranger.install_at(other_band.bundle(stranger, "admin", "band-1", now_s - 60, now_s + 86'400), now_s));
  EXPECT_FAILS_WITH(Grant::issue_at(stranger, browser_id, browser_key, "Velko", Access::kWritable, now)->verify_at(admin, now),
                    "Brugcertificaat is verlopen of hoort bij een andere verbinding");
}

TEST_F(GrantTest, VerifyRefusesTimesBandsAndRightsThatDoNotFit) {
  struct Case {
    const char* what;
    std::function<void(Claims&)> change;
    const char* message;  // nullptr: passes
    const Identity* issuer = nullptr;
  };
  const std::vector<Case> cases = {
      {"issued now+300", [&](Claims& c) { c.issued = now + 300; c.expires = now + 400; }, nullptr},
      {"issued now+301", [&](Claims& c) { c.issued = now + 301; c.expires = now + 400; }, kOutdated},
      {"expires now", [&](Claims& c) { c.expires = now; }, kOutdated},
      {"expires now+1", [&](Claims& c) { c.expires = now + 1; }, nullptr},
      {"lifetime 180 days", [&](Claims& c) { c.expires = c.issued + 15'552'000; }, nullptr},
      {"lifetime 180 days and 1 s", [&](Claims& c) { c.expires = c.issued + 15'552'001; }, kOutdated},
      {"huge issued", [&](Claims& c) { c.issued = UINT64_MAX; c.expires = UINT64_MAX; }, kOutdated},
      {"version 2", [&](Claims& c) { c.version = 2; }, kOutdated},
      {"other namespace", [&](Claims& c) { c.namespace_ = "band-2"; }, kOutdated},
      {"id not a UUID", [&](Claims& c) { c.id = "grant-1"; }, kOutdated},
      {"browser not a UUID", [&](Claims& c) { c.browser = "b"; }, kOutdated},
      {"upper-case UUIDs", [&](Claims& c) { for (char& ch : c.id) ch = static_cast<char>(std::toupper(ch)); }, nullptr},
      {"mix without member", [&](Claims& c) { c.member.reset(); }, kRightsDiffer},
      {"member the role does not allow", [&](Claims& c) { c.member = "Zeft"; }, kRightsDiffer, &velko},
      {"member of the role", [&](Claims& c) { c.member = "Velko"; }, nullptr, &velko},
      {"issuer is another bridge", [&](Claims& c) { c.issuer = veltra_support::uuid_v4(); },
       "Brugcertificaat is verlopen of hoort bij een andere verbinding"},
      {"key of 64 bytes", [&](Claims& c) { c.public_key = veltra_support::base64_encode(std::string(64, 'k')); },
       "Browsersleutel ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Identity& issuer = c.issuer != nullptr ? *c.issuer : admin;
    Claims claims = claims_of(issuer, "Vrosk");
    c.change(claims);
    const Grant grant = signed_by(issuer, claims);
    if (c.message == nullptr) {
      EXPECT_OK(grant.verify_at(admin, now));
    } else {
      EXPECT_FAILS_WITH(grant.verify_at(admin, now), c.message);
    }
  }
  Claims tavendro = claims_of(library, "Velko");
  EXPECT_FAILS_WITH(signed_by(library, tavendro).verify_at(library, now), kRightsDiffer);
  tavendro.member.reset();
  EXPECT_OK(signed_by(library, tavendro).verify_at(library, now));
}

TEST_F(GrantTest, VerifyChecksSizesBeforeAnythingElse) {
  const std::string payload = *record::write_text(claims_of(admin, "Tolvane"));
  const Grant exact = signed_by(admin, payload + std::string(grants::kMaxPayloadBytes - payload.size(), ' '));
  EXPECT_OK(exact.verify_at(admin, now));
  Grant over = signed_by(admin, exact.payload + " ");
  EXPECT_EQ(over.payload.size(), 4'097u);
  EXPECT_FAILS_WITH(over.verify_at(admin, now), "Toegangspakket te groot");
  over.payload.assign(4'097, 'x');  // not even JSON: the size decides first
  EXPECT_FAILS_WITH(over.verify_at(*Identity::create("mix"), now), "Toegangspakket te groot");

  Grant certificate = signed_by(admin, payload);
  certificate.certificate.append(grants::kMaxCertificateBytes - certificate.certificate.size(), '\n');
  EXPECT_OK(certificate.verify_at(admin, now));
  certificate.certificate.push_back('\n');
  EXPECT_FAILS_WITH(certificate.verify_at(admin, now), "Toegangspakket te groot");
  Grant intermediate = signed_by(admin, payload);
  intermediate.intermediate.append(grants::kMaxCertificateBytes + 1 - intermediate.intermediate.size(), '\n');
  EXPECT_FAILS_WITH(intermediate.verify_at(admin, now), "Toegangspakket te groot");

  Grant long_signature = signed_by(admin, payload);
  long_signature.signature.append(20'000, 'A');
  EXPECT_FAILS_WITH(long_signature.verify_at(admin, now), "Handtekening ongeldig");
}

TEST_F(GrantTest, VerifyReadsPayloadsStrictly) {
  const std::string payload = *record::write_text(claims_of(admin, "Tolvane"));
  const std::string body = payload.substr(0, payload.size() - 1);
  EXPECT_FAILS_WITH(signed_by(admin, body + R"(,"extra":1})").verify_at(admin, now), "Browsertoegang ongeldig");
  EXPECT_FAILS_WITH(signed_by(admin, body + R"(,"writable":true})").verify_at(admin, now), "Browsertoegang ongeldig");
  EXPECT_FAILS_WITH(signed_by(admin, "[" + payload + "]").verify_at(admin, now), "Browsertoegang ongeldig");
  const std::string version = R"("version":1)";
  for (const char* bad : {R"("version":256)", R"("version":1.0)", R"("version":-1)"}) {
    SCOPED_TRACE(bad);
    std::string text = payload;
    text.replace(0 + text.find(version), version.size(), bad);
    EXPECT_FAILS_WITH(signed_by(admin, text).verify_at(admin, now), "Browsertoegang ongeldig");
  }
  std::string without_member = payload;
  without_member.erase(without_member.find(R"("member":"Tolvane",)"), 19);
  EXPECT_FALSE(grants::read_claims(without_member)->member.has_value());
  EXPECT_FAILS_WITH(signed_by(admin, without_member).verify_at(admin, now), kRightsDiffer);

  Grant changed = signed_by(admin, payload);
  changed.payload.replace(changed.payload.find("Tolvane"), 7, "Vrosk");
  EXPECT_FAILS_WITH(changed.verify_at(admin, now), "Handtekening klopt niet");

  const std::string grant_text = *record::write_text(changed);
  EXPECT_OK(record::read_text<Grant>(grant_text));
  const std::string grant_body = grant_text.substr(0, grant_text.size() - 1);
  EXPECT_FALSE(record::read_text<Grant>(grant_body + R"(,"payload":"x"})").ok());
  EXPECT_FALSE(record::read_text<Grant>(grant_body + R"(,"other":"x"})").ok());
}

TEST_F(GrantTest, ProofBindsTheBrowserKeyToOneConnection) {
  const Grant grant = *Grant::issue_at(admin, browser_id, browser_key, "Dirvo-Kast", Access::kWritable, now);
  const Claims claims = *grant.verify_at(admin, now);
  const std::string challenge = grant.challenge(admin.id, "7", "nonce-1");
  EXPECT_EQ(challenge, std::string("VELTRA-BROWSER-1\0", 17) + admin.id + '\0' + "7" + '\0' + "nonce-1" + '\0' +
                           veltra_browser_bridge::identity::hash(grant.payload));
  const std::string proof = *browser.sign(challenge);
  EXPECT_OK(grant.prove(claims, admin.id, "7", "nonce-1", proof));
  EXPECT_FAILS_WITH(grant.prove(claims, admin.id, "8", "nonce-1", proof), "Handtekening klopt niet");
  EXPECT_FAILS_WITH(grant.prove(claims, admin.id, "7", "nonce-2", proof), "Handtekening klopt niet");
  EXPECT_FAILS_WITH(grant.prove(claims, velko.id, "7", "nonce-1", proof), "Handtekening klopt niet");
  const Grant other = *Grant::issue_at(admin, browser_id, browser_key, "Dirvo-Kast", Access::kWritable, now);
  EXPECT_FAILS_WITH(other.prove(claims, admin.id, "7", "nonce-1", proof), "Handtekening klopt niet");
  EXPECT_FAILS_WITH(grant.prove(claims, admin.id, "7", "nonce-1", *admin.sign(challenge)), "Handtekening klopt niet");
  Claims broken = claims;
  broken.public_key = "not base64";
  EXPECT_FAILS_WITH(grant.prove(broken, admin.id, "7", "nonce-1", proof), "Browsersleutel ongeldig");
}

}  // namespace
