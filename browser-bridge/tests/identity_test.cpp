#include <veltra_browser_bridge/identity.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_browser_bridge::identity::Bundle;
using veltra_browser_bridge::identity::Identity;
using veltra_browser_bridge::testing::LeafRequest;
using veltra_browser_bridge::testing::TestPki;
namespace identity = veltra_browser_bridge::identity;
namespace record = veltra_support::record;

constexpr std::int64_t kDay = 86'400;
constexpr const char* kChainRefused = "Brugcertificaat is verlopen of hoort bij een andere verbinding";
constexpr const char* kNotOwn = "Brugcertificaat hoort niet bij de eigen sleutel of rechten";

struct IdentityTest : ::testing::Test {
  std::int64_t now = static_cast<std::int64_t>(veltra_browser_bridge::grants::now());
  TestPki pki = TestPki::make(now - 400 * kDay, now + 400 * kDay);
  Identity bridge = *Identity::create("mix");

  Bundle valid(std::int64_t not_after_s) const { return pki.bundle(bridge, "Velko", "band-1", now - kDay, not_after_s); }

  // A bundle for the bridge whose leaf carries `scope` as its rights (and the bundle's own role
  // and namespace as given).
  Bundle with_scope(std::string scope, std::string role = "Velko", std::string ns = "band-1",
                    bool critical = false) const {
    LeafRequest wanted;
    wanted.subject_spki = *bridge.public_spki();
    wanted.dns_name = identity::host_name(bridge.id, bridge.service);
    wanted.scope = std::move(scope);
    wanted.scope_critical = critical;
    wanted.not_before_s = now - kDay;
    wanted.not_after_s = now + 30 * kDay;
    return pki.bundle_around(bridge, role, ns, pki.leaf(wanted), static_cast<std::uint64_t>(now + 30 * kDay) * 1000);
  }
  std::string scope(std::string_view role = "Velko", std::string_view ns = "band-1", int version = 1) const {
    return TestPki::scope_json(bridge.id, bridge.service, role, ns, version);
  }
};

TEST(IdentityCreate, ServiceMustBeExactAndEachIdentityIsNew) {
  for (const char* service : {"Mix", " mix", "", "mix ", "TAVENDRO"}) {
    SCOPED_TRACE(service);
    EXPECT_FAILS_WITH(Identity::create(service), "Onbekende brugdienst");
  }
  const auto a = Identity::create("mix");
  const auto b = Identity::create("tavendro");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(veltra_support::is_lower_uuid(a->id));
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(a->key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_FALSE(a->bundle.has_value());
  EXPECT_EQ(b->service, "tavendro");
  ASSERT_OK(a->public_spki());
  EXPECT_EQ(a->public_spki()->size(), 91u);
  ASSERT_OK(a->signer());
  EXPECT_EQ(a->signer()->public_point().size(), 65u);
  EXPECT_EQ(a->public_spki()->substr(26), a->signer()->public_point());
  ASSERT_OK(a->private_der());
}

TEST(IdentityCreate, BrokenKeyIsReportedByEveryUse) {
  Identity broken = *Identity::create("mix");
  broken.key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_FAILS_WITH(broken.csr(), "Eigen brugsleutel beschadigd");
  EXPECT_FAILS_WITH(broken.validate_saved(), "Eigen brugsleutel beschadigd");
  EXPECT_FAILS_WITH(broken.private_der(), "Brugsleutel beschadigd");
  EXPECT_FAILS_WITH(broken.public_spki(), "Brugsleutel beschadigd");
  EXPECT_FAILS_WITH(broken.sign("x"), "Brugsleutel beschadigd");
}

TEST(IdentityCreate, KeyExportsReadBackAndOnlyP256Signs) {
  const Identity own = *Identity::create("mix");
  const std::string der = *own.private_der();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(key, nullptr);
  unsigned char* spki = nullptr;
  const int spki_length = i2d_PUBKEY(key, &spki);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spki), static_cast<std::size_t>(spki_length)), *own.public_spki());
  OPENSSL_free(spki);
  EVP_PKEY_free(key);

  // A readable PKCS #8 key of another curve exports, but does not sign.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, p384, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  Identity other = own;
  other.key.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(p384);
  EXPECT_OK(other.public_spki());
  EXPECT_OK(other.csr());
  EXPECT_FAILS_WITH(other.signer(), "Brugsleutel beschadigd");
  EXPECT_FAILS_WITH(other.sign("x"), "Brugsleutel beschadigd");
}

TEST(IdentityCsr, RequestCarriesOnlyTheHostNameAndIsSignedByTheOwnKey) {
  const Identity own = *Identity::create("tavendro");
  const auto pem = own.csr();
  ASSERT_OK(pem);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(request, nullptr);
  EVP_PKEY* key = X509_REQ_get0_pubkey(request);
  EXPECT_EQ(X509_REQ_verify(request, key), 1);
  unsigned char* spki = nullptr;
  const int spki_length = i2d_PUBKEY(key, &spki);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spki), static_cast<std::size_t>(spki_length)), *own.public_spki());
  OPENSSL_free(spki);
  EXPECT_EQ(X509_REQ_get_attr_count(request), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
            own.id + ".tavendro.veltra.local");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
}

TEST_F(IdentityTest, RecordsReadAsDeclared) {
  const std::string base = R"({"id":")" + bridge.id + R"(","service":"mix","key":"k")";
  for (const std::string& text : {base + "}", base + R"(,"bundle":null})"}) {
    const auto read = record::read_text<Identity>(text);
    ASSERT_OK(read);
    EXPECT_FALSE(read->bundle.has_value());
    EXPECT_EQ(*record::write_text(*read), base + R"(,"bundle":null})");
  }
  EXPECT_FALSE(record::read_text<Identity>(base + R"(,"extra":1})").ok());
  EXPECT_FALSE(record::read_text<Identity>(base + R"(,"key":"k"})").ok());
  EXPECT_FAILS_WITH(record::read_text<Identity>(R"({"id":"x","service":"mix"})"), "missing field `key` at line 1 column 26");

  bridge.bundle = valid(now + 30 * kDay);
  const auto written = record::write_text(bridge);
  ASSERT_OK(written);
  EXPECT_EQ(*record::read_text<Identity>(*written), bridge);

  const std::string bundle_text = *record::write_text(*bridge.bundle);
  EXPECT_EQ(bundle_text.find(R"({"protocol":"veltra-browser-tls-1","id":")"), 0u);
  auto extra = record::read_text<Bundle>(bundle_text.substr(0, bundle_text.size() - 1) + R"(,"later":true})");
  ASSERT_OK(extra);
  EXPECT_EQ(*extra, *bridge.bundle);
  const std::size_t profile = bundle_text.find(R"(,"profile_url")");
  EXPECT_FALSE(record::read_text<Bundle>(bundle_text.substr(0, profile) + "}").ok());
  const std::string expires = R"("expires_at":)" + std::to_string(bridge.bundle->expires_at);
  for (const char* bad : {R"("expires_at":-1)", R"("expires_at":1.5)", R"("expires_at":"1")"}) {
    std::string text = bundle_text;
    text.replace(text.find(expires), expires.size(), bad);
    EXPECT_FALSE(record::read_text<Bundle>(text).ok()) << bad;
  }
}

TEST_F(IdentityTest, InstallAcceptsRenewalsAndRefusesAnotherBandTrust) {
  ASSERT_OK(bridge.install_at(valid(now + 30 * kDay), now));
  const Bundle first = *bridge.bundle;
  const Bundle renewal = valid(now + 60 * kDay);
  ASSERT_OK(bridge.install_at(renewal, now));
  EXPECT_EQ(*bridge.bundle, renewal);

  const TestPki other = TestPki::make(now - 400 * kDay, now + 400 * kDay);
  EXPECT_FAILS_WITH(bridge.install_at(other.bundle(bridge, "Velko", "band-1", now - kDay, now + 30 * kDay), now),
                    "Bestaand bandvertrouwen wordt niet automatisch vervangen");
  EXPECT_FAILS_WITH(bridge.install_at(pki.bundle(bridge, "admin", "band-1", now - kDay, now + 30 * kDay), now),
                    "Bestaand bandvertrouwen wordt niet automatisch vervangen");
  EXPECT_FAILS_WITH(bridge.install_at(pki.bundle(bridge, "Velko", "band-2", now - kDay, now + 30 * kDay), now),
                    "Bestaand bandvertrouwen wordt niet automatisch vervangen");
  EXPECT_EQ(*bridge.bundle, renewal);
  EXPECT_NE(first, renewal);
}

TEST_F(IdentityTest, ExpiresAtMustNameTheLeafsLastSecond) {
  const std::int64_t end = now + 30 * kDay;
  const std::uint64_t base_ms = static_cast<std::uint64_t>(end) * 1000;
  struct Case {
    std::uint64_t expires_at;
    bool passes;
  };
  for (const Case& c : {Case{base_ms, true}, Case{base_ms + 999, true}, Case{base_ms + 1000, false},
                        Case{base_ms - 1, false}}) {
    SCOPED_TRACE(c.expires_at - base_ms);
    Identity fresh = bridge;
    Bundle candidate = valid(end);
    candidate.expires_at = c.expires_at;
    if (c.passes) {
      EXPECT_OK(fresh.install_at(candidate, now));
    } else {
      EXPECT_FAILS_WITH(fresh.install_at(candidate, now), "Certificaatduur klopt niet");
      EXPECT_FALSE(fresh.bundle.has_value());
    }
  }
}

TEST_F(IdentityTest, InstallRefusalsLeaveTheIdentityUnchanged) {
  ASSERT_OK(bridge.install_at(valid(now + 30 * kDay), now));
  const Identity before = bridge;
  const Identity stranger = *Identity::create("mix");

  // Leaf certified for another key, with this bridge's name and rights.
  LeafRequest wanted;
  wanted.subject_spki = *stranger.public_spki();
  wanted.dns_name = identity::host_name(bridge.id, "mix");
  wanted.scope = scope();
  wanted.not_before_s = now - kDay;
  wanted.not_after_s = now + 30 * kDay;
  const Bundle other_key = pki.bundle_around(bridge, "Velko", "band-1", pki.leaf(wanted),
                                             static_cast<std::uint64_t>(wanted.not_after_s) * 1000);
  Bundle upper_hash = valid(now + 30 * kDay);
  for (char& c : upper_hash.root_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_hash.profile_url = std::string(identity::kProfilePath) + upper_hash.root_hash + ".mobileconfig";
  Bundle wrong_protocol = valid(now + 30 * kDay);
  wrong_protocol.protocol = "veltra-browser-tls-2";
  Bundle wrong_profile = valid(now + 30 * kDay);
  wrong_profile.profile_url += "x";
  // A leaf for this key and name whose rights name another member than the bundle does.
  Bundle role_differs = with_scope(scope("Zeft"));

  struct Case {
    const char* what;
    Bundle candidate;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"other key", other_key, kNotOwn},
      {"role differs from rights", role_differs, kNotOwn},
      {"upper-case root hash", upper_hash, "Brugcertificaat hoort bij een andere installatie"},
      {"protocol", wrong_protocol, "Brugcertificaat hoort bij een andere installatie"},
      {"profile path", wrong_profile, "Brugcertificaat hoort bij een andere installatie"},
      {"expired leaf", valid(now - 1), kChainRefused},
      {"critical rights", with_scope(scope(), "Velko", "band-1", true), kChainRefused},
      {"version 256", with_scope(scope("Velko", "band-1", 256)), "Brugrechten ongeldig"},
      {"version 2", with_scope(scope("Velko", "band-1", 2)), "Brugidentiteit ongeldig"},
      {"extra rights key", with_scope(scope().insert(1, R"("extra":1,)")), "Brugrechten ongeldig"},
      {"trailing text", with_scope(scope() + " x"), "Brugrechten ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Identity copy = before;
    EXPECT_FAILS_WITH(copy.install_at(c.candidate, now), c.message);
    EXPECT_EQ(copy, before) << c.what;
  }
}

TEST_F(IdentityTest, FreshInstallChecksChainNameAndRightsLimits) {
  std::string two_byte_80;
  for (int i = 0; i < 40; ++i) two_byte_80 += "é";
  const std::string two_byte_82 = two_byte_80 + "é";
  LeafRequest no_rights;
  no_rights.subject_spki = *bridge.public_spki();
  no_rights.dns_name = identity::host_name(bridge.id, "mix");
  no_rights.not_before_s = now - kDay;
  no_rights.not_after_s = now + 30 * kDay;
  LeafRequest client_only = no_rights;
  client_only.scope = scope();
  client_only.server_auth = false;
  LeafRequest authority = no_rights;
  authority.scope = scope();
  authority.authority = true;
  LeafRequest other_name = no_rights;
  other_name.scope = scope();
  other_name.dns_name = identity::host_name(veltra_support::uuid_v4(), "mix");
  const auto around = [&](const LeafRequest& wanted) {
    return pki.bundle_around(bridge, "Velko", "band-1", pki.leaf(wanted),
                             static_cast<std::uint64_t>(wanted.not_after_s) * 1000);
  };
  struct Case {
    const char* what;
    Bundle candidate;
    const char* message;  // nullptr: installs
  };
  const std::vector<Case> cases = {
      {"namespace 80 bytes", with_scope(scope("Velko", std::string(80, 'n')), "Velko", std::string(80, 'n')), nullptr},
      {"namespace 40 two-byte letters", with_scope(scope("Velko", two_byte_80), "Velko", two_byte_80), nullptr},
      {"namespace 41 two-byte letters", with_scope(scope("Velko", two_byte_82), "Velko", two_byte_82),
       "Brugidentiteit ongeldig"},
      {"admin under mix", with_scope(scope("admin"), "admin"), nullptr},
      {"namespace 81 bytes", with_scope(scope("Velko", std::string(81, 'n')), "Velko", std::string(81, 'n')),
       "Brugidentiteit ongeldig"},
      {"namespace empty", with_scope(scope("Velko", ""), "Velko", ""), "Brugidentiteit ongeldig"},
      {"library under mix", with_scope(scope("library"), "library"), "Brugidentiteit ongeldig"},
      {"roster name in other case", with_scope(scope("velko"), "velko"), "Brugidentiteit ongeldig"},
      {"no rights", around(no_rights), "Brugrechten ontbreken in certificaat"},
      {"client authentication only", around(client_only), kChainRefused},
      {"leaf for another host", around(other_name), kChainRefused},
      {"leaf is a certificate authority", around(authority), kChainRefused},
      {"not yet valid", pki.bundle(bridge, "Velko", "band-1", now + kDay, now + 30 * kDay), kChainRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Identity copy = bridge;
    if (c.message == nullptr) {
      EXPECT_OK(copy.install_at(c.candidate, now));
    } else {
      EXPECT_FAILS_WITH(copy.install_at(c.candidate, now), c.message);
      EXPECT_FALSE(copy.bundle.has_value()) << c.what;
    }
  }

  Identity tavendro = *Identity::create("tavendro");
  const auto tavendro_bundle = [&](std::string_view role) {
    return pki.bundle(tavendro, role, "band-1", now - kDay, now + 30 * kDay);
  };
  EXPECT_FAILS_WITH(Identity(tavendro).install_at(tavendro_bundle("admin"), now), "Brugidentiteit ongeldig");
  EXPECT_OK(Identity(tavendro).install_at(tavendro_bundle("library"), now));
}

TEST_F(IdentityTest, InstallChecksAtTheCurrentTimeAndRequestsNeedAsciiNames) {
  Identity copy = bridge;
  ASSERT_OK(copy.install(valid(now + 30 * kDay)));
  EXPECT_TRUE(copy.bundle.has_value());
  copy.id = "0b0c6a52-52f4-4d5e-9a51-0c7b1f0e2a1\xC3\xA9";
  EXPECT_FAILS_WITH(copy.csr(), "Brugnaam ongeldig");
}

TEST_F(IdentityTest, SavedIdentityIsCheckedAtItsLastValidSecond) {
  EXPECT_OK(bridge.validate_saved());
  const Bundle expired = pki.bundle(bridge, "Velko", "band-1", now - 10 * kDay, now - kDay);
  EXPECT_FAILS_WITH(Identity(bridge).install(expired), kChainRefused);
  ASSERT_OK(bridge.install_at(expired, now - 2 * kDay));
  const Identity installed = bridge;
  EXPECT_OK(bridge.validate_saved());
  EXPECT_EQ(bridge, installed);

  Identity stranger = *Identity::create("mix");
  stranger.id = bridge.id;
  stranger.bundle = bridge.bundle;
  EXPECT_FAILS_WITH(stranger.validate_saved(), kNotOwn);
}

TEST(IdentitySignature, SignaturesAreFreshFixedLengthAndStrictlyDecoded) {
  const Identity own = *Identity::create("mix");
  const std::string point = own.signer()->public_point();
  const std::string message("VELTRA-GRANT-1\0{}", 17);
  const auto a = own.sign(message);
  const auto b = own.sign(message);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->size(), 88u);
  EXPECT_NE(*a, *b);
  EXPECT_OK(identity::verify_signature(point, message, *a));
  EXPECT_OK(identity::verify_signature(point, message, *b));
  EXPECT_FAILS_WITH(identity::verify_signature(point, message + "x", *a), "Handtekening klopt niet");
  EXPECT_FAILS_WITH(identity::verify_signature(point, message, a->substr(0, 86)), "Handtekening ongeldig");
  EXPECT_FAILS_WITH(identity::verify_signature(point, message, *a + "\n"), "Handtekening ongeldig");
  const std::string raw = *veltra_support::base64_decode(*a);
  EXPECT_FAILS_WITH(identity::verify_signature(point, message, veltra_support::base64_encode(raw.substr(0, 63))),
                    "Handtekening klopt niet");
  EXPECT_FAILS_WITH(identity::verify_signature(point, message, veltra_support::base64_encode(raw + "x")),
                    "Handtekening klopt niet");
  EXPECT_FAILS_WITH(identity::verify_signature(point.substr(1), message, *a), "Handtekening klopt niet");
  std::string off_curve = point;
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  EXPECT_FAILS_WITH(identity::verify_signature(off_curve, message, *a), "Handtekening klopt niet");
}

TEST(IdentityHash, HashDerAndExpiry) {
  EXPECT_EQ(identity::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(identity::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FAILS_WITH(identity::der("no block here"), "Brugcertificaat ongeldig");
  EXPECT_FAILS_WITH(identity::der("-----BEGIN X-----\n!!!!\n-----END X-----\n"), "Brugcertificaat ongeldig");
  EXPECT_EQ(*identity::der("-----BEGIN ANY-----\nYWJj\n-----END ANY-----\n"), "abc");
  EXPECT_FAILS_WITH(identity::actual_expiry("-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"),
                    "Brugcertificaat ongeldig");
  const std::int64_t now = static_cast<std::int64_t>(veltra_browser_bridge::grants::now());
  const TestPki pki = TestPki::make(now - kDay, now + 12'345);
  EXPECT_EQ(*identity::actual_expiry(pki.root_pem()), now + 12'345);
  const TestPki old = TestPki::make(-10 * kDay, -kDay);
  EXPECT_FAILS_WITH(identity::actual_expiry(old.root_pem()), "Certificaatduur ongeldig");
}

TEST(IdentityLeaf, RootMustServeAsAnchorAndHostMustBeAServerName) {
  const std::int64_t now = static_cast<std::int64_t>(veltra_browser_bridge::grants::now());
  const TestPki pki = TestPki::make(now - kDay, now + kDay);
  const std::string junk = "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n";
  EXPECT_FAILS_WITH(identity::verify_leaf_at(junk, pki.intermediate_pem(), pki.root_pem(), "a.mix.veltra.local", now),
                    "Brugautoriteit ongeldig");
  EXPECT_FAILS_WITH(identity::verify_leaf_at(pki.root_pem(), pki.intermediate_pem(), pki.root_pem(), "a b", now),
                    "Brugnaam ongeldig");
  EXPECT_FAILS_WITH(identity::verify_leaf_at(pki.root_pem(), pki.intermediate_pem(), junk, "a.mix.veltra.local", now),
                    "Brugcertificaat ongeldig");
  EXPECT_FAILS_WITH(identity::verify_leaf_at(pki.root_pem(), "none", junk, "a.mix.veltra.local", now),
                    "Brugcertificaat ongeldig");
}

}  // namespace
