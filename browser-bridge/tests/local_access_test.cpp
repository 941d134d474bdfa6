/*
 * Checks local access tickets from signing through to the session claims they yield. A test fills
 * in claims, signed_by writes them as JSON and signs that text with OpenSSL directly, and
 * verify_at judges the result for one bridge at a fixed time. Because the signature is made
 * outside the library under test, the signed format is checked against an independent signer.
 * Refusals are compared by message, which separates failures of size, form, signature, certificate
 * and claims. The tests share the fixture's issuers, bridges and single clock reading.
 */
#include <veltra_browser_bridge/local_access.hpp>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_browser_bridge::identity::Identity;
using veltra_browser_bridge::local_access::LocalAccess;
using veltra_browser_bridge::local_access::LocalClaims;
using veltra_browser_bridge::testing::TestPki;
namespace grants = veltra_browser_bridge::grants;
namespace record = veltra_support::record;

constexpr std::uint64_t kDay = 86'400;
// This one message covers wrong service, namespace, version, times and rights. A case expecting it
// cannot tell those causes apart, so it should break as few other rules as possible.
constexpr const char* kOutdated = "Lokaal toegangsticket verlopen of voor een andere band/mix";
constexpr const char* kOtherUser = "Lokaal toegangsticket hoort bij een andere gebruiker";

// Signs `text` with the PKCS #8 PEM key `key_pem` through OpenSSL alone, as the band's online
// service signs its tickets: ECDSA P-256 / SHA-256, the DER signature turned into r then s of 32
// bytes each, in standard base64.
std::string openssl_signature(const std::string& key_pem, const std::string& text) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                      BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* message = reinterpret_cast<const unsigned char*>(text.data());
  // The first EVP_DigestSign gets no output buffer and only reports an upper bound for the DER
  // size. The null checks come first, so a PEM text that cannot be read ends as a test failure
  // instead of a call on a null key.
  if (key == nullptr || context == nullptr ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message, text.size()) != 1) {
    ADD_FAILURE() << "cannot sign with the test key";
    return {};
  }
  std::vector<unsigned char> der(length);
  // This call lowers length to the bytes really written. DER drops leading zeros from r and s, so
  // the signature is often shorter than the buffer, and the parser below must be given length, not
  // der.size().
  EXPECT_EQ(EVP_DigestSign(context.get(), der.data(), &length, message, text.size()), 1);
  const unsigned char* cursor = der.data();
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
  if (signature == nullptr) {
    ADD_FAILURE() << "unreadable DER signature";
    return {};
  }
  std::string raw(64, '\0');
  // BN_bn2binpad fills up with zeros on the left. An r of 31 significant bytes still takes 32,
  // which keeps s at offset 32 and the total at 64.
  EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), reinterpret_cast<unsigned char*>(raw.data()), 32), 32);
  EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32), 32);
  return veltra_support::base64_encode(raw);
}

// Member order matters here: initializers run in declaration order, pki needs now_s, and the
// identities need both through bridge(). Reading the clock once keeps the boundary cases exact to
// the second however long the test runs.
struct LocalAccessTest : ::testing::Test {
  std::uint64_t now = grants::now();
  std::int64_t now_s = static_cast<std::int64_t>(now);
  // The band's certificates reach 400 days either way, so the 365-day default of bridge() fits
  // inside them.
  TestPki pki = TestPki::make(now_s - 400 * 86'400, now_s + 400 * 86'400);
  Identity mix_bridge = bridge("mix", "admin");
  Identity tavendro_bridge = bridge("tavendro", "library");
  // Ticket issuers of the band's online service: certificates under the same band root.
  Identity admin_issuer = bridge("mix", "admin");
  // This certificate lasts only 10 days, so a ticket can outlive its issuer while staying well
  // below the 180-day limit on lifetime.
  Identity velko_issuer = bridge("mix", "Velko", 10);
  Identity library_issuer = bridge("tavendro", "library");

  Identity bridge(const char* service, const char* role, std::int64_t cert_days = 365) const {
    return pki.bridge(service, role, now_s, cert_days);
  }
  LocalClaims claims_of(const Identity& issuer, std::string member) const {
    LocalClaims c = veltra_browser_bridge::testing::ticket_claims(issuer, veltra_support::uuid_v4(), std::move(member), now, kDay);
    // Writable follows the service: the tests expect mix tickets to be writable and tavendro
    // tickets not to be. Cases that break this rule set the field afterwards.
    c.writable = issuer.service == "mix";
    return c;
  }
  // A ticket over `payload` as its issuer signs it: the purpose tag, one NUL, the payload.
  static LocalAccess signed_by(const Identity& issuer, std::string payload) {
    // The NUL is added as a separate character, because one inside the literal would end the
    // conversion to std::string. The signature is also computed before payload is moved into the
    // ticket on the next line.
    const std::string signature = openssl_signature(issuer.key, std::string("VELTRA-LOCAL-ACCESS-1") + '\0' + payload);
    return LocalAccess{std::move(payload), signature, issuer.bundle->certificate, issuer.bundle->intermediate};
  }
  static LocalAccess signed_by(const Identity& issuer, const LocalClaims& claims) {
    return signed_by(issuer, *record::write_text(claims));
  }
};

TEST_F(LocalAccessTest, ValidTicketsBecomeSessionClaims) {
  const LocalClaims mix = claims_of(velko_issuer, "Velko");
  const auto session = signed_by(velko_issuer, mix).verify_at(mix_bridge, now);
  ASSERT_OK(session);
  EXPECT_EQ(session->version, 1);
  EXPECT_EQ(session->id, mix.id);
  EXPECT_EQ(session->browser, mix.browser);
  EXPECT_EQ(session->public_key, "");
  EXPECT_EQ(session->service, "mix");
  EXPECT_EQ(session->member, std::optional<std::string>("Velko"));
  EXPECT_TRUE(session->writable);
  EXPECT_EQ(session->namespace_, "band-1");
  EXPECT_EQ(session->issuer, velko_issuer.id);
  EXPECT_EQ(session->issued, mix.issued);
  EXPECT_EQ(session->expires, mix.expires);
  // verify takes no time argument. The other checks pass now themselves, so this is the one that
  // covers the variant without it.
  EXPECT_OK(signed_by(velko_issuer, mix).verify(mix_bridge));

  const auto library = signed_by(library_issuer, claims_of(library_issuer, "library")).verify_at(tavendro_bridge, now);
  ASSERT_OK(library);
  // On tavendro the member "library" stands for the shared library and not a person, so the
  // session carries no member at all.
  EXPECT_FALSE(library->member.has_value());
  EXPECT_FALSE(library->writable);

  EXPECT_FAILS_WITH(signed_by(velko_issuer, mix).verify_at(tavendro_bridge, now), kOutdated);
  // A freshly created identity has not been given certificates by the test PKI, and the ticket is
  // refused for that reason although it is valid for the mix service.
  EXPECT_FAILS_WITH(signed_by(velko_issuer, mix).verify_at(*Identity::create("mix"), now), "Brug nog niet ingericht");
}

TEST_F(LocalAccessTest, TicketClaimsMustFitServiceTimeAndRights) {
  // The same second at which velko_issuer's certificate ends: now plus 864,000. A ticket may
  // expire exactly then, but one second later is refused.
  const std::uint64_t velko_cert_end = now + 10 * kDay;
  struct Case {
    const char* what;
    const Identity* issuer;
    std::string member;
    // Runs on the claims before they are signed. The signature therefore fits the altered ticket,
    // and a refusal comes from the claims and not from tampering.
    std::function<void(LocalClaims&)> change;
    const char* message;  // nullptr: passes
  };
  const auto same = [](LocalClaims&) {};
  // The boundaries come in pairs or are isolated. An issue time 300 seconds ahead passes and 301
  // fails. For equal times, now + 100 is neither expired nor too far ahead, leaving only the
  // missing lifetime. The 180-day case uses 15,552,001 seconds, one over 180 * 86,400, starting at
  // now - 2; its end is less than 180 days from now, so the limit must be measured from the issue
  // time. The admin certificate lasts 365 days and does not interfere.
  const std::vector<Case> cases = {
      {"admin rights admit any member", &admin_issuer, "Zeft", same, nullptr},
      {"Velko rights admit Velko", &velko_issuer, "Velko", same, nullptr},
      {"Velko rights refuse Zeft", &velko_issuer, "Zeft", same, kOtherUser},
      {"member in other case", &admin_issuer, "zeft", same, kOutdated},
      {"mix not writable", &admin_issuer, "Zeft", [](LocalClaims& c) { c.writable = false; }, kOutdated},
      {"issued now+300", &admin_issuer, "Zeft", [&](LocalClaims& c) { c.issued = now + 300; }, nullptr},
      {"issued now+301", &admin_issuer, "Zeft", [&](LocalClaims& c) { c.issued = now + 301; }, kOutdated},
      {"issued equals expires", &admin_issuer, "Zeft", [&](LocalClaims& c) { c.issued = c.expires = now + 100; },
       kOutdated},
      {"expired", &admin_issuer, "Zeft", [&](LocalClaims& c) { c.expires = now; }, kOutdated},
      {"lifetime over 180 days", &admin_issuer, "Zeft",
       [&](LocalClaims& c) { c.issued = now - 2; c.expires = c.issued + 15'552'001; }, kOutdated},
      {"expires with its certificate", &velko_issuer, "Velko", [&](LocalClaims& c) { c.expires = velko_cert_end; },
       nullptr},
      {"expires 1 s past its certificate", &velko_issuer, "Velko",
       [&](LocalClaims& c) { c.expires = velko_cert_end + 1; }, kOtherUser},
      {"other namespace", &admin_issuer, "Zeft", [](LocalClaims& c) { c.namespace_ = "band-2"; }, kOutdated},
      {"version 2", &admin_issuer, "Zeft", [](LocalClaims& c) { c.version = 2; }, kOutdated},
      {"issuer not a UUID", &admin_issuer, "Zeft", [](LocalClaims& c) { c.issuer = "issuer"; }, kOutdated},
      {"issuer another bridge", &admin_issuer, "Zeft", [](LocalClaims& c) { c.issuer = veltra_support::uuid_v4(); },
       "Brugcertificaat is verlopen of hoort bij een andere verbinding"},
      {"huge times", &admin_issuer, "Zeft", [](LocalClaims& c) { c.issued = c.expires = UINT64_MAX; }, kOutdated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalClaims claims = claims_of(*c.issuer, c.member);
    c.change(claims);
    const LocalAccess ticket = signed_by(*c.issuer, claims);
    if (c.message == nullptr) {
      EXPECT_OK(ticket.verify_at(mix_bridge, now));
    } else {
      EXPECT_FAILS_WITH(ticket.verify_at(mix_bridge, now), c.message);
    }
  }
  LocalClaims library = claims_of(library_issuer, "library");
  library.writable = true;
  EXPECT_FAILS_WITH(signed_by(library_issuer, library).verify_at(tavendro_bridge, now), kOutdated);
  // The reverse mismatch: the rights are read-only as required, but a personal member name does
  // not belong on tavendro.
  library = claims_of(library_issuer, "Velko");
  library.writable = false;
  EXPECT_FAILS_WITH(signed_by(library_issuer, library).verify_at(tavendro_bridge, now), kOutdated);
}

TEST_F(LocalAccessTest, SizesComeFirstAndPayloadsAreStrict) {
  const LocalAccess ticket = signed_by(admin_issuer, claims_of(admin_issuer, "Tolvane"));
  LocalAccess signature = ticket;
  // A 64-byte signature is 88 base64 characters, so 40 are added to reach 128. That length passes
  // the size check and fails on content; one more character changes the message to the size error.
  signature.signature.append(128 - signature.signature.size(), 'A');
  EXPECT_FAILS_WITH(signature.verify_at(mix_bridge, now), "Handtekening ongeldig");
  signature.signature.push_back('A');
  EXPECT_EQ(signature.signature.size(), 129u);
  EXPECT_FAILS_WITH(signature.verify_at(mix_bridge, now), "Lokaal toegangsticket te groot");

  // Trailing spaces are legal JSON whitespace, and the padded text is signed again, so exactly
  // 4,096 bytes pass. The extra space below is not signed, yet the size error is reported, which
  // shows that size is checked before the signature.
  LocalAccess payload = signed_by(admin_issuer, ticket.payload + std::string(4'096 - ticket.payload.size(), ' '));
  EXPECT_OK(payload.verify_at(mix_bridge, now));
  payload.payload.push_back(' ');
  EXPECT_FAILS_WITH(payload.verify_at(mix_bridge, now), "Lokaal toegangsticket te groot");
  LocalAccess certificate = ticket;
  // The ticket's signature covers the tag and payload only, so the certificate text can be padded
  // without signing again. 8,193 bytes are refused and 8,192 accepted.
  certificate.certificate.append(8'193 - certificate.certificate.size(), '\n');
  EXPECT_FAILS_WITH(certificate.verify_at(mix_bridge, now), "Lokaal toegangsticket te groot");
  certificate.certificate.pop_back();
  EXPECT_OK(certificate.verify_at(mix_bridge, now));

  // The payload without its closing brace, so that further fields can be added at the end.
  const std::string body = ticket.payload.substr(0, ticket.payload.size() - 1);
  std::string null_member = ticket.payload;
  null_member.replace(null_member.find(R"("Tolvane")"), 9, "null");
  std::string no_member = ticket.payload;
  // The 19 characters include the comma after the member, so the remaining text is still valid
  // JSON and the missing field is the only defect.
  no_member.erase(no_member.find(R"("member":"Tolvane",)"), 19);
  for (const std::string& text : {body + R"(,"extra":1})", body + R"(,"issued":1})", null_member, no_member,
                                  std::string("[") + ticket.payload + "]"}) {
    SCOPED_TRACE(text);
    // Each text is signed as it stands, so an unknown key, a repeated key, a null or absent member
    // and an array wrapper are all refused for their form.
    EXPECT_FAILS_WITH(signed_by(admin_issuer, text).verify_at(mix_bridge, now), "Lokaal toegangsticket ongeldig");
  }
  LocalAccess changed = ticket;
  // Here the old signature stays, unlike in the loop above, so well-formed JSON fails on the
  // signature.
  changed.payload.replace(changed.payload.find("Tolvane"), 7, "Vrosk");
  EXPECT_FAILS_WITH(changed.verify_at(mix_bridge, now), "Handtekening klopt niet");
}

TEST_F(LocalAccessTest, JsonFormAndProfileGrantHeader) {
  const LocalAccess ticket = signed_by(admin_issuer, claims_of(admin_issuer, "Tolvane"));
  const std::string text = *record::write_text(ticket);
  EXPECT_EQ(text.find(R"({"payload":)"), 0u);
  EXPECT_LT(text.find(R"("signature":)"), text.find(R"("certificate":)"));
  EXPECT_LT(text.find(R"("certificate":)"), text.find(R"("intermediate":)"));
  EXPECT_EQ(*record::read_text<LocalAccess>(text), ticket);
  const std::string body = text.substr(0, text.size() - 1);
  // Reading is strict in the outer record too: a repeated key, an unknown key and a missing
  // intermediate are each refused.
  EXPECT_FALSE(record::read_text<LocalAccess>(body + R"(,"signature":"x"})").ok());
  EXPECT_FALSE(record::read_text<LocalAccess>(body + R"(,"more":"x"})").ok());
  EXPECT_FALSE(record::read_text<LocalAccess>(R"({"payload":"","signature":"","certificate":""})").ok());

  const auto header = ticket.profile_grant_header();
  ASSERT_OK(header);
  // Padding would fail this check as well, since '=' is not in the accepted set.
  EXPECT_TRUE(std::all_of(header->begin(), header->end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  }));
  std::string standard = *header;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // Restores the padding the header leaves out: a length of 4n + 2 gets two signs, 4n + 3 gets one
  // and 4n gets none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  EXPECT_EQ(veltra_support::base64_decode(standard), std::optional<std::string>(text));
}

}  // namespace
