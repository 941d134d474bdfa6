// The band-wide listening lock's record and checks.
#include <gtest/gtest.h>

#include <korvala_core/global/lock.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::record::write_text;

TEST(GlobalLock, Checks) {
  // The coordinator is given in braces and is both accepted and written back with them, so the
  // text form keeps the identifier as it was entered.
  korvala_core::global::Lock lock{"67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c9}",
                                  "active", true, "192.168.1.20", 1, -12.0};
  EXPECT_OK(korvala_core::global::Lock::validate(lock));
  auto text = write_text(lock);
  EXPECT_EQ(*text, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","coordinator":"{67e55044-10b1-426f-9247-bb680e5fe0c9}","phase":"active","live":true,"host":"192.168.1.20","started_ms":1,"attenuation":-12.0})");
  // The bounds are inclusive: -12.0 passed above, while -11.9999 is already too loud.
  lock.attenuation = -11.9999;
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
  lock.attenuation = -40.0001;
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
  // This puts the value exactly on the lower bound, so the next failure can come only from the
  // host. The bound itself is shown to pass once live is false.
  lock.attenuation = -40.0;
  lock.host = "8.8.8.8";
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
  // The same host passes when live is false, so the host rule holds only for a live lock.
  lock.live = false;
  EXPECT_OK(korvala_core::global::Lock::validate(lock));
  lock.phase = "done";
  EXPECT_FAILS_WITH(korvala_core::global::Lock::validate(lock), "Gezamenlijke herstelgegevens ongeldig");
}

}  // namespace
