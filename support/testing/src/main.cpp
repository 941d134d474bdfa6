// The main of every test binary. The desktop program takes the user's locale from the
// environment at start (the toolkit does so), so the tests do the same: a text whose numbers
// follow the locale shows up in the runs under LC_ALL=nl_NL.UTF-8.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

// Several tests start the runtime's online checks (update feed, internet light, profile and
// onboarding requests) on threads of their own; one that is still inside OpenSSL when the test
// process ends leaves OpenSSL's per-thread state behind. Only allocations made inside OpenSSL
// are passed over.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }

int main(int argc, char** argv) {
  // The runtime's threads (the recording link, the online checks) may still be inside OpenSSL
  // when a test process ends; OpenSSL's own clean-up at exit would free its locks under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (std::setlocale(LC_ALL, "") == nullptr) {
    const char* asked = std::getenv("LC_ALL");
    if (asked != nullptr && *asked != '\0') {
      // A run meant for that locale must not pass quietly in the C locale.
      std::fprintf(stderr, "locale %s is not installed (scripts/setup installs it)\n", asked);
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
