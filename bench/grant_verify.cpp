// One browser admission's signature work: `Grant::verify` (sizes, claims, the leaf check
// against the band root, the grant signature) plus `Grant::prove` (the browser's proof), as the
// ratio of its CPU time to the CPU time of one bare P-256 signature check with a key already
// parsed, measured in the same run on a test PKI made here. Prints `ratio grant_verify VALUE`.
#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/testing/test_pki.hpp>
#include <veltra_support/base64.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <time.h>

#include <cstdio>
#include <string>

namespace {

namespace grants = veltra_browser_bridge::grants;
namespace identity = veltra_browser_bridge::identity;

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_grant_verify: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const auto now = grants::now();
  const auto now_s = static_cast<std::int64_t>(now);
  const auto pki = veltra_browser_bridge::testing::TestPki::make(now_s - 86'400, now_s + 86'400 * 30);
  auto bridge = identity::Identity::create("mix");
  auto browser = identity::Identity::create("mix");
  if (!bridge.ok() || !browser.ok()) return fail("no identity");
  auto installed = bridge->install_at(pki.bundle(*bridge, "admin", "band-1", now_s - 60, now_s + 86'400 * 20), now_s);
  if (!installed.ok()) return fail(installed.error());
  const std::string point = browser->signer()->public_point();
  auto grant = grants::Grant::issue(*bridge, "6f1c2c0e-1f6b-4c47-9d1e-2a4a5b6c7d8e", veltra_support::base64_encode(point),
                                    "Velko", grants::Access::kWritable);
  if (!grant.ok()) return fail(grant.error());
  const std::string challenge = grant->challenge(bridge->id, "1", "nonce");
  auto proof = browser->sign(challenge);
  if (!proof.ok()) return fail(proof.error());

  constexpr int kGrantRounds = 300;
  const double grant_start = cpu_seconds();
  for (int i = 0; i < kGrantRounds; ++i) {
    auto claims = grant->verify_at(*bridge, now);
    if (!claims.ok()) return fail(claims.error());
    auto proved = grant->prove(*claims, bridge->id, "1", "nonce", *proof);
    if (!proved.ok()) return fail(proved.error());
  }
  const double grant_s = (cpu_seconds() - grant_start) / kGrantRounds;

  // The floor: the same kind of check with nothing around it.
  const auto spki = browser->public_spki();
  const auto* p = reinterpret_cast<const unsigned char*>(spki->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
  EVP_MD_CTX* verify_context = EVP_MD_CTX_new();
  const std::string raw = *veltra_support::base64_decode(*proof);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  constexpr int kBareRounds = 3000;
  const double bare_start = cpu_seconds();
  for (int i = 0; i < kBareRounds; ++i) {
    if (EVP_DigestVerifyInit(verify_context, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(verify_context, der, static_cast<std::size_t>(der_length),
                         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()) != 1) {
      return fail("bare verify failed");
    }
  }
  const double bare_s = (cpu_seconds() - bare_start) / kBareRounds;
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX_free(verify_context);
  EVP_PKEY_free(key);
  std::printf("ratio grant_verify %.2f\n", grant_s / bare_s);
  return 0;
}
