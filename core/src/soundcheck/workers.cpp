// The running app's read and meter workers for the guided run.
#include <korvala_core/soundcheck/workers.hpp>

namespace korvala_core::soundcheck {

Workers mixer_workers() {
  Workers workers;
  workers.read = [](ReadJob) -> veltra_support::Result<std::unique_ptr<ReadHandle>> {
    return veltra_support::fail("Het uitlezen van de ingangen is in deze versie nog niet beschikbaar");
  };
  workers.meter = [](osc::Endpoint) -> veltra_support::Result<std::unique_ptr<MeterHandle>> {
    return veltra_support::fail("De meterstroom is in deze versie nog niet beschikbaar");
  };
  return workers;
}

}  // namespace korvala_core::soundcheck
