/*
 * Fills a store with the default identity answer and output routing, and sets up faults triggered
 * by writes. Each such fault is a write observer on the simulator: `after_write` runs an action
 * once, on the first write to its trigger address, while `hold_value` puts a value back on every
 * write. `apply_output_fault` checks the words of a fault line before it adds an observer, so a
 * refused line changes nothing.
 */
#include <x32sim/outputs.hpp>

#include <charconv>
#include <memory>

#include <x32sim/simulator.hpp>

namespace x32sim {

using veltra_support::fail;

namespace {

void set_route(ParamStore& store, const std::string& bank, int output, int src) {
  const std::string base = "/outputs/" + bank + "/" + two_digits(output);
  store.set(base + "/src", {Arg::Int(src)});
  store.set(base + "/pos", {Arg::Int(8)});
  store.set(base + "/invert", {Arg::Int(0)});
}

}  // namespace

std::vector<Arg> xinfo_answer(const Identity& identity) {
  return {Arg::Text(identity.host), Arg::Text(identity.name), Arg::Text(identity.model), Arg::Text(identity.firmware)};
}

void install_output_defaults(ParamStore& store, const Identity& identity) {
  store.set("/xinfo", xinfo_answer(identity));
  store.set("/config/routing/OUT/1-4", {Arg::Int(20)});
  store.set("/config/routing/OUT/5-8", {Arg::Int(20)});
  // Left bus B is source B + 3; the right output takes the next source.
  const int main_buses[] = {1, 3};
  // Main outputs 1 and 2 take sources 4 and 5 for bus 1; outputs 3 and 4 take sources 6 and 7 for
  // bus 3.
  for (int pair = 0; pair < 2; ++pair) {
    set_route(store, "main", pair * 2 + 1, main_buses[pair] + 3);
    set_route(store, "main", pair * 2 + 2, main_buses[pair] + 4);
  }
  // The other main outputs get source 0 instead of no entry, so a read of their route still finds
  // a value.
  for (int output = 5; output <= 16; ++output) set_route(store, "main", output, 0);
  const int aux_buses[] = {9, 11, 5};
  // Aux outputs 1 to 6 take sources 12, 13, 14, 15, 8 and 9.
  for (int pair = 0; pair < 3; ++pair) {
    set_route(store, "aux", pair * 2 + 1, aux_buses[pair] + 3);
    set_route(store, "aux", pair * 2 + 2, aux_buses[pair] + 4);
  }
}

void after_write(Simulator& simulator, std::string trigger, std::function<void(Context&)> action) {
  // Held by pointer because the lambda cannot change its own captures, and so that copies of the
  // observer share one flag and the action runs once in total.
  auto done = std::make_shared<bool>(false);
  simulator.add_write_observer([done, trigger = std::move(trigger), action = std::move(action)](
                                   Context& context, const Message& message) {
    if (*done || message.address != trigger) return;
    *done = true;
    // The flag is already set at this point, so a write made by the action itself cannot start it
    // again.
    action(context);
  });
}

void change_after_write(Simulator& simulator, std::string trigger, std::string address, std::int32_t value) {
  after_write(simulator, std::move(trigger), [address = std::move(address), value](Context& context) {
    context.store().set(address, {Arg::Int(value)});
  });
}

void silence_after_write(Simulator& simulator, std::string trigger) {
  after_write(simulator, std::move(trigger), [](Context& context) { context.state().faults.silent = true; });
}

void hold_value(Simulator& simulator, std::string address) {
  // The value is read once, when the hold is set up; later writes do not change what is held. An
  // address without a value adds no observer.
  const auto held = simulator.get(address);
  if (!held) return;
  // The message is not looked at: a write to any address restores the held value, which also
  // undoes changes that reached it indirectly, such as through a link.
  simulator.add_write_observer([address = std::move(address), value = *held](Context& context, const Message&) {
    context.store().set(address, value);
  });
}

// No value means the fault name is not one of these and the caller may go on looking. The first
// word is not checked here.
std::optional<veltra_support::Status> apply_output_fault(Simulator& simulator, const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  if (words[1] == "change-after-write") {
    if (words.size() != 5) return fail("fault change-after-write needs TRIGGER ADDRESS VALUE");
    std::int32_t value = 0;
    const std::string& text = words[4];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return fail("fault change-after-write needs a whole number");
    change_after_write(simulator, words[2], words[3], value);
    return veltra_support::Status{};
  }
  if (words[1] == "silent-after-write") {
    if (words.size() != 3) return fail("fault silent-after-write needs TRIGGER");
    silence_after_write(simulator, words[2]);
    return veltra_support::Status{};
  }
  if (words[1] == "hold") {
    if (words.size() != 3) return fail("fault hold needs ADDRESS");
    // `hold_value` returns quietly for an unknown address, so this check is what turns it into an
    // error.
    if (!simulator.get(words[2])) return fail("fault hold: unknown address " + words[2]);
    hold_value(simulator, words[2]);
    return veltra_support::Status{};
  }
  return std::nullopt;
}

}  // namespace x32sim
