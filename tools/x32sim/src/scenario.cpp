/*
 * Turns lines of text into changes on a simulator. A line is split into words, the first word
 * picks the command, and the arguments are checked before the simulator is touched. Fault lines
 * are offered in turn to the scene, meter and output code, which may each decline, and are then
 * matched against the names known here. A file is applied line by line up to the first failure,
 * and the lines before it stay in effect.
 */
#include <x32sim/scenario.hpp>
#include <x32sim/scene_nodes.hpp>
#include <x32sim/meters.hpp>

#include <x32sim/outputs.hpp>

#include <charconv>
#include <fstream>
#include <sstream>

namespace x32sim {
namespace {

using veltra_support::fail;

// Words separated by blanks or tabs; a word starting with '"' runs to the next '"'.
veltra_support::Result<std::vector<std::string>> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    // A carriage return counts as a blank, so files with Windows line ends give the same words.
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    // A quote matters only at the start of a word. "" gives an empty word, and there is no way to
    // escape a quote inside one.
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return fail("unterminated quote");
      words.emplace_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    words.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

template <class T>
bool parse_number(const std::string& text, T& out) {
  // The number must fill the whole word; "5x" or a leading plus is refused.
  const auto done = std::from_chars(text.data(), text.data() + text.size(), out);
  return done.ec == std::errc() && done.ptr == text.data() + text.size();
}

veltra_support::Result<std::vector<Arg>> args_of(const std::vector<std::string>& words, std::size_t first) {
  std::vector<Arg> args;
  // `first` must not be larger than the number of words, or the unsigned subtraction would wrap.
  // The words "i 5 f 0.5" give two arguments, and no words at all give an empty list.
  if ((words.size() - first) % 2 != 0) return fail("arguments come as TAG VALUE pairs");
  for (std::size_t i = first; i < words.size(); i += 2) {
    const std::string& tag = words[i];
    const std::string& value = words[i + 1];
    if (tag == "i") {
      std::int32_t number = 0;
      if (!parse_number(value, number)) return fail("not an integer: " + value);
      args.push_back(Arg::Int(number));
    } else if (tag == "f") {
      float number = 0;
      if (!parse_number(value, number)) return fail("not a number: " + value);
      args.push_back(Arg::Float(number));
    } else if (tag == "s") {
      args.push_back(Arg::Text(value));
    } else {
      return fail("unknown argument tag: " + tag);
    }
  }
  return args;
}

// A missing third word means on, so "fault silent" and "fault silent on" do the same.
veltra_support::Result<bool> switch_of(const std::vector<std::string>& words) {
  if (words.size() == 2 || (words.size() == 3 && words[2] == "on")) return true;
  if (words.size() == 3 && words[2] == "off") return false;
  return fail("expected on or off");
}

veltra_support::Status apply_fault(Simulator& simulator, const std::vector<std::string>& words) {
  if (words.size() < 2) return fail("fault needs a name");
  // An empty result means the name is not known there and the search goes on. Any status ends it,
  // even a failed one, so a bad argument is reported by the code that owns the fault.
  if (auto scene = apply_scene_fault(simulator, words)) return *scene;
  if (auto meter = apply_meter_line(simulator, words)) return *meter;
  const std::string& knob = words[1];
  if (auto output_fault = apply_output_fault(simulator, words)) return *output_fault;
  // Serves the switches that are direct members of `Faults`. The on or off word is read before the
  // update, so a wrong word leaves the fault as it was.
  const auto flag = [&](bool Faults::*member) -> veltra_support::Status {
    VELTRA_ASSIGN(const bool on, switch_of(words));
    simulator.update_faults([&](Faults& faults) { faults.*member = on; });
    return {};
  };
  if (knob == "silent") return flag(&Faults::silent);
  if (knob == "stale-first") return flag(&Faults::stale_answer_first);
  if (knob == "node-address-without-slash") return flag(&Faults::node_address_without_slash);
  if (knob == "node-text-without-slash") return flag(&Faults::node_text_without_slash);
  // These switches sit in nested parts of the simulator state, which one member pointer cannot
  // name, so the caller passes a function that makes the change.
  const auto state_flag = [&](auto change) -> veltra_support::Status {
    VELTRA_ASSIGN(const bool on, switch_of(words));
    simulator.with_state([&](SimState& state) { change(state, on); });
    return {};
  };
  if (knob == "right-bus-frozen") return state_flag([](SimState& s, bool on) { s.links.faults.right_bus_frozen = on; });
  if (knob == "corrupt-push-header") {
    return state_flag([](SimState& s, bool on) { s.subscriptions.faults.corrupt_header = on; });
  }
  if (knob == "short-push") return state_flag([](SimState& s, bool on) { s.subscriptions.faults.short_blob = on; });
  if (knob == "push-retired") return state_flag([](SimState& s, bool on) { s.subscriptions.faults.push_retired = on; });
  if (knob == "no-push") return state_flag([](SimState& s, bool on) { s.subscriptions.faults.no_push = on; });
  // Refuses an unknown name before the words are counted, so a misspelt fault is reported as
  // unknown and not as lacking a value. A new fault with one value has to be added to this list as
  // well as to the branches below.
  if (knob != "silent-address" && knob != "drop-answers" && knob != "delay-ms" && knob != "other-port" &&
      knob != "right-bus-lag-ms" && knob != "push-ms" && knob != "loss-percent" && knob != "max-subscriptions") {
    return fail("unknown fault: " + knob);
  }
  if (words.size() != 3) return fail("fault " + knob + " needs one value");
  const std::string& value = words[2];
  if (knob == "silent-address") {
    // Addresses add up over several lines; nothing here takes one out again.
    simulator.update_faults([&](Faults& faults) { faults.silent_addresses.insert(value); });
  } else if (knob == "drop-answers" || knob == "delay-ms") {
    int number = 0;
    // Zero is accepted, which sets the drop count or the delay back to nothing.
    if (!parse_number(value, number) || number < 0) return fail("not a count: " + value);
    simulator.update_faults([&](Faults& faults) {
      if (knob == "drop-answers") {
        faults.drop_answers = number;
      } else {
        faults.answer_delay = std::chrono::milliseconds(number);
      }
    });
  } else if (knob == "loss-percent") {
    int number = 0;
    if (!parse_number(value, number) || number < 0 || number > 100) return fail("not a percentage: " + value);
    // Stored as a fraction: 25 becomes 0.25. Dividing by 100.0 and not 100 avoids integer
    // division, which would turn 25 into 0.
    simulator.update_faults([&](Faults& faults) { faults.loss_ratio = number / 100.0; });
  } else if (knob == "right-bus-lag-ms" || knob == "push-ms" || knob == "max-subscriptions") {
    int number = 0;
    if (!parse_number(value, number) || number < 0) return fail("not a count: " + value);
    if (knob == "max-subscriptions") {
      // The check for negative numbers above keeps this cast from wrapping to a huge limit.
      simulator.with_state([&](SimState& state) { state.subscriptions.faults.max_per_client = static_cast<std::size_t>(number); });
    } else if (knob == "push-ms") {
      simulator.set_push_interval(std::chrono::milliseconds(number));
    } else {
      simulator.with_state([&](SimState& state) { state.links.faults.right_bus_lag = std::chrono::milliseconds(number); });
    }
  } else if (knob == "other-port") {
    // Left without a value because each branch either sets it or returns before it is used.
    OtherPort mode;
    if (value == "never") {
      mode = OtherPort::kNever;
    } else if (value == "before") {
      mode = OtherPort::kBefore;
    } else if (value == "only") {
      mode = OtherPort::kOnly;
    } else {
      return fail("other-port is never, before or only");
    }
    simulator.update_faults([&](Faults& faults) { faults.other_port = mode; });
  } else {
    return fail("unknown fault: " + knob);
  }
  return {};
}

}  // namespace

veltra_support::Status apply_scenario_line(Simulator& simulator, std::string_view line) {
  VELTRA_ASSIGN(const auto words, words_of(line));
  // Blank lines and comment lines succeed without doing anything, so a file can contain them
  // freely.
  if (words.empty() || words[0].starts_with('#')) return {};
  const std::string& command = words[0];
  // Fault and meter lines go first, because their second word is a name or an index and would fail
  // the address check below.
  if (command == "fault") return apply_fault(simulator, words);
  // Safe to dereference: with "meter" as the first word, `apply_meter_line` returns a status on
  // every path.
  if (command == "meter") return *apply_meter_line(simulator, words);
  if (words.size() < 2 || !words[1].starts_with('/')) return fail(command + " needs an address starting with /");
  if (command == "set" || command == "answer") {
    // Reads the pairs after the address, so "set /ch/01/mix/fader f 0.75" passes one float. A bad
    // pair returns from here before anything is set.
    VELTRA_ASSIGN(auto args, args_of(words, 2));
    if (command == "set") {
      simulator.set(words[1], std::move(args));
    } else {
      simulator.script(words[1], {std::move(args)});
    }
    return {};
  }
  if (command == "node") {
    std::string values;
    // Joins the words with one space each, whatever separated them in the line; spaces inside a
    // quoted word are kept.
    for (std::size_t i = 2; i < words.size(); ++i) values += (i > 2 ? " " : "") + words[i];
    simulator.set_node(words[1], values);
    return {};
  }
  return fail("unknown command: " + command);
}

veltra_support::Status apply_scenario_file(Simulator& simulator, const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot read " + path.string());
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before the line is applied, blank and comment lines included, so the number in an
    // error matches the one an editor shows, starting at 1.
    ++number;
    auto applied = apply_scenario_line(simulator, line);
    if (!applied.ok()) return fail(path.string() + ":" + std::to_string(number) + ": " + applied.error());
  }
  return {};
}

}  // namespace x32sim
