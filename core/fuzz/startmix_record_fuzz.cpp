// Feeds arbitrary text to the readers of the start-mix documents (settings, library, journal)
// and runs the checks and the command builder on whatever reads; any crash is a bug, and a
// record that reads must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <korvala_core/startmix/journal.hpp>
#include <korvala_core/startmix/records.hpp>

namespace {

template <class T>
void round_trip(const T& record) {
  auto written = veltra_support::record::write_text(record);
  if (!written.ok()) return;  // text that is not UTF-8 cannot be written, and is refused so
  auto again = veltra_support::record::read_text<T>(*written);
  if (!again.ok() || !(*again == record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace startmix = korvala_core::startmix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = veltra_support::record::read_text<startmix::Config>(text); config.ok()) {
    round_trip(*config);
    (void)config->validate();
  }
  if (auto library = veltra_support::record::read_text<startmix::Library>(text); library.ok()) {
    round_trip(*library);
    std::vector<startmix::Plan> plans;
    for (const auto& [member, slots] : library->plans) {
      for (const auto& [slot, plan] : slots) {
        (void)plan.validate({});
        (void)plan.destination();
        if (plans.size() < 5) plans.push_back(plan);
      }
    }
    startmix::Topology topology;
    for (const auto& plan : plans) topology.links[startmix::bus_link(plan.mix.bus)] = plan.mix.bus != plan.mix.right_bus;
    (void)startmix::commands(plans, topology, false);
  }
  if (auto journal = veltra_support::record::read_text<startmix::Journal>(text); journal.ok()) {
    round_trip(*journal);
    (void)startmix::Journal::recoverable(*journal);
  }
  return 0;
}
