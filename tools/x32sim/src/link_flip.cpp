/*
 * Installs a handler for one address that stores writes, answers reads, and inverts the stored
 * switch after a set number of answers.
 */
#include <x32sim/link_flip.hpp>

#include <memory>

namespace x32sim {

void flip_link_after(Simulator& simulator, std::string address, int answers) {
  auto remaining = std::make_shared<int>(answers);
  simulator.add_handler(address, [address, remaining](Context& context, const Message& message) {
    ParamStore& store = context.store();
    if (!message.args.empty()) {
      store.set(address, message.args);
      return;
    }
    const auto value = store.get(address);
    if (!value) return;
    context.answer({address, *value});
    // With `answers` 2, the second read still gets the old value and only then the switch flips,
    // once.
    if (*remaining > 0 && --*remaining == 0) {
      const auto number = value->size() == 1 ? (*value)[0].number() : korvala_core::osc::Result<double>(0.0);
      const bool on = number.ok() && *number == 1.0;
      store.set(address, {Arg::Int(on ? 0 : 1)});
    }
  });
}

}  // namespace x32sim
