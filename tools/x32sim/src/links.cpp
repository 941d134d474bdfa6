/*
 * Repeats writes to a linked bus or aux input on its partner, as the link flags in the store say.
 * The write handler parses the address, collects the follower addresses and passes each to
 * `follow`, which stores, delays or drops the change according to the link faults. Delayed changes
 * wait in the shared link state until the handler registered with `before_each` finds them due.
 */
#include <x32sim/links.hpp>

#include "address_parts.hpp"

#include <algorithm>
#include <optional>

#include <x32sim/defaults.hpp>
#include <x32sim/dispatcher.hpp>

namespace x32sim {

// The parts are views into the caller's text, which must outlive them. "/ch/01" gives "ch" and
// "01", a trailing slash adds an empty last part, and text without a leading slash gives no parts.
std::vector<std::string_view> address_parts(std::string_view address) {
  std::vector<std::string_view> out;
  while (!address.empty() && address.front() == '/') {
    address.remove_prefix(1);
    const auto end = address.find('/');
    out.push_back(address.substr(0, end));
    address = end == std::string_view::npos ? std::string_view() : address.substr(end);
  }
  return out;
}

namespace {

// A parsed send address "{prefix}/{nn}/mix/{bb}/{field}" or master "/bus/{bb}/mix/fader".
struct Target {
  std::string prefix;  // "/ch", "/fxrtn", "/auxin" or "/bus"
  int source = 0;      // channel, FX return or aux input; 0 for a master fader
  int bus = 0;
  std::string field;   // "level", "pan", "on" or "fader"
};

std::optional<int> two_digit_number(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return std::nullopt;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// Numbers must have exactly two digits, so "/bus/1/mix/fader" is no target. Their range is not
// checked here.
std::optional<Target> parse(std::string_view address) {
  const auto p = address_parts(address);
  if (p.size() == 4 && p[0] == "bus" && p[2] == "mix" && p[3] == "fader") {
    const auto bus = two_digit_number(p[1]);
    if (!bus) return std::nullopt;
    return Target{"/bus", 0, *bus, "fader"};
  }
  if (p.size() == 5 && (p[0] == "ch" || p[0] == "fxrtn" || p[0] == "auxin") && p[2] == "mix" &&
      (p[4] == "level" || p[4] == "pan" || p[4] == "on")) {
    const auto source = two_digit_number(p[1]);
    const auto bus = two_digit_number(p[3]);
    if (!source || !bus) return std::nullopt;
    return Target{"/" + std::string(p[0]), *source, *bus, std::string(p[4])};
  }
  return std::nullopt;
}

std::string address_of(const Target& target) {
  if (target.field == "fader") return "/bus/" + two_digits(target.bus) + "/mix/fader";
  return target.prefix + "/" + two_digits(target.source) + "/mix/" + two_digits(target.bus) + "/" + target.field;
}

// A missing value, several arguments or a non-numeric one all count as not linked.
bool flag(const ParamStore& store, const std::string& address) {
  const auto value = store.get(address);
  if (!value || value->size() != 1) return false;
  const auto number = (*value)[0].number();
  return number.ok() && *number == 1.0;
}

void follow(Context& context, const std::string& address, std::vector<Arg> args) {
  LinkState& links = context.state().links;
  // Frozen wins over lag: the change is dropped, not queued for later.
  if (links.faults.right_bus_frozen) return;
  if (links.faults.right_bus_lag.count() > 0) {
    links.pending.push_back({context.now() + links.faults.right_bus_lag, address, std::move(args)});
    return;
  }
  context.store().set(address, std::move(args));
}

void apply_due(Context& context, const Message&) {
  auto& pending = context.state().links.pending;
  const auto now = context.now();
  // Changes are applied in queue order, so of two due writes to one address the later one stays.
  for (auto& change : pending) {
    if (change.due <= now) context.store().set(change.address, std::move(change.args));
  }
  // Uses the same `now` as the loop above, so exactly the entries whose arguments were moved out
  // are removed.
  std::erase_if(pending, [now](const LinkState::Pending& change) { return change.due <= now; });
}

void on_write(Context& context, const Message& message) {
  const auto target = parse(message.address);
  if (!target) return;
  const ParamStore& store = context.store();

  std::vector<Target> followers;
  // Only an odd bus leads a pair: bus 5 looks at "/config/buslink/5-6", while a write to bus 6
  // never changes bus 5.
  const bool bus_linked = target->bus % 2 == 1 && target->bus < 16 &&
                          flag(store, "/config/buslink/" + std::to_string(target->bus) + "-" +
                                          std::to_string(target->bus + 1));
  if (target->field == "fader") {
    if (!bus_linked) return;
    auto args = message.args;
    const double offset = context.state().links.faults.right_master_offset;
    // The offset applies to a single float only, and the sum stays within 0 to 1: 0.95 with an
    // offset of 0.1 is stored as 1.0.
    if (offset != 0.0 && args.size() == 1 && args[0].kind() == Arg::Kind::kFloat) {
      args[0] = Arg::Float(static_cast<float>(std::clamp(args[0].as_float() + offset, 0.0, 1.0)));
    }
    follow(context, address_of({"/bus", 0, target->bus + 1, "fader"}), std::move(args));
    return;
  }
  // The send level and on switch are shared by a linked bus pair; the pan stays per bus.
  if (bus_linked && target->field != "pan") followers.push_back({target->prefix, target->source, target->bus + 1, target->field});
  // With both links on, a level write to aux 7 on bus 5 also reaches aux 7 on bus 6 and aux 8 on
  // buses 5 and 6. A pan write reaches only aux 8 on bus 5.
  if (target->prefix == "/auxin" && target->source == 7 && flag(store, "/config/auxlink/7-8")) {
    followers.push_back({"/auxin", 8, target->bus, target->field});
    if (bus_linked && target->field != "pan") followers.push_back({"/auxin", 8, target->bus + 1, target->field});
  }
  for (const auto& follower : followers) follow(context, address_of(follower), message.args);
}

}  // namespace

void install_link_handlers(Dispatcher& dispatcher) {
  dispatcher.before_each(apply_due);
  dispatcher.on_write(on_write);
}

}  // namespace x32sim
