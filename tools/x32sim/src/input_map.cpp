/*
 * Gives the store its input side (channel sources, trims, gates, head amplifiers) and offers
 * setters that take decibels. Simulator::set stores what it gets, past the grids, so trims and
 * gains are turned into positions and snapped here first; otherwise a test would read back a value
 * no console holds.
 */
#include <x32sim/input_map.hpp>

#include <x32sim/defaults.hpp>
#include <x32sim/simulator.hpp>
#include <x32sim/value_grid.hpp>

namespace x32sim {
namespace {

constexpr int kHeadamps = 128;

// What the console keeps for a position write at `address`.
std::vector<Arg> on_grid(const std::string& address, double position) {
  // value() throws when the write would be refused, as for a position that is not a number.
  return stored_value(address, {Arg::Float(static_cast<float>(position))}).value();
}

}  // namespace

std::string channel_address(unsigned channel, const std::string& tail) {
  return "/ch/" + two_digits(static_cast<int>(channel)) + tail;
}

// Pads to three digits: 7 gives "007". The min keeps the unsigned subtraction from wrapping for an
// index of more than three digits.
std::string headamp_address(unsigned headamp, const std::string& tail) {
  std::string index = std::to_string(headamp);
  index.insert(0, 3 - std::min<std::size_t>(3, index.size()), '0');
  return "/headamp/" + index + tail;
}

void install_input_map(ParamStore& store) {
  for (unsigned channel = 1; channel <= 32; ++channel) {
    store.set(channel_address(channel, "/config/source"), {Arg::Int(static_cast<int>(channel))});
    const std::string trim = channel_address(channel, "/preamp/trim");
    store.set(trim, on_grid(trim, 0.5));
    store.set(channel_address(channel, "/gate/on"), {Arg::Int(0)});
    store.set(channel_address(channel, "/dyn/on"), {Arg::Int(0)});
  }
  for (unsigned headamp = 0; headamp < kHeadamps; ++headamp) {
    const std::string gain = headamp_address(headamp, "/gain");
    // 0 dB on the range from -12 to +60: 12/72 is step 24 of 144. The trims' 0.5 is likewise 0 dB,
    // in the middle of -18 to +18.
    store.set(gain, on_grid(gain, 12.0 / 72.0));
    store.set(headamp_address(headamp, "/phantom"), {Arg::Int(0)});
  }
  for (unsigned aux = 1; aux <= 8; ++aux) {
    const std::string trim = "/auxin/" + two_digits(static_cast<int>(aux)) + "/preamp/trim";
    store.set(trim, on_grid(trim, 0.5));
  }
  store.set("/config/linkcfg/hadly", {Arg::Int(0)});
}

void set_routing(Simulator& simulator, std::string blocks) { simulator.set_node("/config/routing/IN", std::move(blocks)); }

// Stored as given, without the grid's limits of 0 to 64.
void set_source(Simulator& simulator, unsigned channel, int source) {
  simulator.set(channel_address(channel, "/config/source"), {Arg::Int(source)});
}

void set_trim_db(Simulator& simulator, unsigned channel, double trim_db) {
  const std::string address = channel_address(channel, "/preamp/trim");
  // +6 dB gives 24/36, step 96 of 144. A trim past either end is clamped, so +20 dB is kept as
  // +18.
  simulator.set(address, on_grid(address, (trim_db + 18.0) / 36.0));
}

void set_gain_db(Simulator& simulator, unsigned headamp, double gain_db) {
  const std::string address = headamp_address(headamp, "/gain");
  // +30 dB gives 42/72, step 84 of 144, with the same clamping at -12 and +60.
  simulator.set(address, on_grid(address, (gain_db + 12.0) / 72.0));
}

void set_phantom(Simulator& simulator, unsigned headamp, bool on) {
  simulator.set(headamp_address(headamp, "/phantom"), {Arg::Int(on ? 1 : 0)});
}

}  // namespace x32sim
