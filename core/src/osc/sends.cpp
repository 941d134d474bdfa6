/*
 * Reads and writes the X32's sends and stereo master faders, and confirms every write by reading
 * it back. A write checks that the bus pair is linked, reads the live values, writes to the left
 * side only, and polls until both sides agree or 300 ms have passed. The outcome is then handed to
 * file_send or file_master, which keep the subscription records in line with the mixer. Errors
 * after a write has begun are marked as uncertain, because the mixer may already have changed. The
 * mix functions are built on these single operations.
 */
#include <korvala_core/osc/sends.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <korvala_core/osc/subscriptions.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_support/numbers.hpp>
#include <veltra_support/words.hpp>

namespace korvala_core::osc {
namespace {

using subscriptions::send_of_positions;

constexpr std::chrono::milliseconds kVerifyWindow{300};
constexpr std::chrono::milliseconds kVerifyPause{20};
constexpr std::chrono::milliseconds kAfterWrite{2};
constexpr double kSendTolerance = 0.0015;
constexpr double kMasterTolerance = 0.0005;

// The true in the second field marks an error after which the mixer's state is unknown; errors
// from plain fail calls here come before any write or are wrapped later.
veltra_support::Failure<Error> uncertain(std::string_view lead, const Error& inner) {
  return veltra_support::Failure<Error>{Error{std::string(lead) + inner.message, true}};
}

// Pairs start on an odd bus: 3 and 4 pass, 2 and 3 do not, and 15 and 16 are the last.
bool valid_pair(unsigned left, unsigned right) {
  return left >= 1 && left <= 15 && left % 2 == 1 && right == left + 1;
}

// A decimal number as a node line writes it ("-10.0", "+0"), or none.
std::optional<double> line_number(std::string_view word) {
  // std::from_chars does not accept a leading plus sign.
  if (word.starts_with('+')) word.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Trailing characters refuse the word, and the finite check is needed because from_chars also
  // parses "inf" and "nan".
  if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Whole grid steps, so that values read from text and from floats can be compared exactly: -10 dB
// is position 0.5, step 80.
long level_step(double level_db) { return std::lround(db_to_level(level_db) * 160.0); }
long pan_step(double pan) { return std::lround(pan_to_position(pan) * 100.0); }

// A send's three raw values as read: level and pan positions, and an on value of 0 or 1.
Result<std::array<double, 3>> checked_positions(const std::array<double, 3>& positions) {
  // Only the on value is checked here; a level outside 0 to 1 is refused later, when
  // send_of_positions converts it.
  if (positions[2] != 0.0 && positions[2] != 1.0) return fail("Mixer aan/uit-waarde ongeldig");
  return positions;
}

}  // namespace

std::string two_digits(unsigned number) {
  std::string text = std::to_string(number);
  return text.size() < 2 ? "0" + text : text;
}

std::string channel_prefix(unsigned channel) { return "/ch/" + two_digits(channel); }
std::string fx_prefix(unsigned fx_return) { return "/fxrtn/" + two_digits(fx_return); }
std::string aux_prefix(unsigned aux_input) { return "/auxin/" + two_digits(aux_input); }

std::string send_address(std::string_view prefix, unsigned bus, std::string_view field) {
  return send_node(prefix, bus) + "/" + std::string(field);
}

std::string send_node(std::string_view prefix, unsigned bus) { return std::string(prefix) + "/mix/" + two_digits(bus); }

// Must use the same steps as send_line_grid, since refresh_reading compares the two to decide
// whether a send has changed.
SendGrid send_grid(const Send& send) { return {level_step(send.level_db), pan_step(send.pan), send.on}; }

std::optional<SendGrid> send_line_grid(std::string_view line) {
  const auto words = veltra_support::split_white_space(line);
  // The first word, the node's address, is not checked. A line such as "/ch/17/mix/01 ON -10.0 +0"
  // gives on, level step 80 and the pan step of 0.
  if (words.size() < 4 || (words[1] != "ON" && words[1] != "OFF")) return std::nullopt;
  SendGrid grid;
  grid.on = words[1] == "ON";
  // "-oo" is the line's form of silence and not a number, so grid.level keeps its initial value.
  if (words[2] != "-oo") {
    const auto level_db = line_number(words[2]);
    if (!level_db) return std::nullopt;
    grid.level = level_step(*level_db);
  }
  const auto pan = line_number(words[3]);
  if (!pan || std::fabs(*pan) > 100.0) return std::nullopt;
  grid.pan = pan_step(*pan);
  return grid;
}

std::string master_address(unsigned bus) { return "/bus/" + two_digits(bus) + "/mix/fader"; }

// Bus numbers carry no leading zero here, unlike in the other addresses: the first pair is "1-2".
std::string buslink_address(unsigned left, unsigned right) {
  return "/config/buslink/" + std::to_string(left) + "-" + std::to_string(right);
}

// Returns raw positions and not a Send, because write_source_send files them in the push cache,
// which holds positions.
Result<std::array<double, 3>> X32::read_send_positions(std::string_view prefix, unsigned bus) {
  VELTRA_ASSIGN(const double level, scalar(send_address(prefix, bus, "level")));
  VELTRA_ASSIGN(const double pan, scalar(send_address(prefix, bus, "pan")));
  VELTRA_ASSIGN(const double on, scalar(send_address(prefix, bus, "on")));
  return checked_positions({level, pan, on});
}

Result<Send> X32::get_source_send(std::string_view prefix, unsigned bus) {
  VELTRA_ASSIGN(const auto positions, read_send_positions(prefix, bus));
  return send_of_positions(positions);
}

// Asks for all values in one call and returns one result per source, in the order given. Three
// addresses are laid out for each source, so field f of source s is at s * 3 + f: the pan of the
// third source is at 7. The order of kSubscriptionFields must therefore stay level, pan, on.
std::vector<Result<Send>> X32::get_source_sends(std::span<const SendSource> sources) {
  std::vector<std::string> addresses;
  addresses.reserve(sources.size() * 3);
  for (const auto& source : sources) {
    for (const auto field : kSubscriptionFields) addresses.push_back(send_address(source.prefix, source.bus, field));
  }
  const auto answers = query_each(addresses);
  std::vector<Result<Send>> sends;
  sends.reserve(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    // When the query as a whole fails, each source gets the same error, so the result still lines
    // up with sources.
    if (!answers.ok()) {
      sends.push_back(veltra_support::Failure<Error>{answers.error()});
      continue;
    }
    // The lambda confines an early return to one source; a bad answer fails that send and leaves
    // the others readable.
    sends.push_back([&]() -> Result<Send> {
      std::array<double, 3> positions{};
      for (std::size_t f = 0; f < positions.size(); ++f) {
        VELTRA_ASSIGN(positions[f], scalar_value(addresses[s * 3 + f], (*answers)[s * 3 + f]));
      }
      VELTRA_ASSIGN(const auto checked, checked_positions(positions));
      return send_of_positions(checked);
    }());
  }
  return sends;
}

Result<Send> X32::get_send(unsigned channel, unsigned bus) { return get_source_send(channel_prefix(channel), bus); }
Result<Send> X32::get_fx_send(unsigned fx_return, unsigned bus) { return get_source_send(fx_prefix(fx_return), bus); }
Result<Send> X32::get_usb_send(unsigned aux_input, unsigned bus) { return get_source_send(aux_prefix(aux_input), bus); }

Status X32::require_pair(unsigned left, unsigned right) {
  if (!valid_pair(left, right)) return fail("Ongeldig stereopaar");
  VELTRA_ASSIGN(const auto answer, query_until(buslink_address(left, right)));
  // An answer without exactly one argument counts as not linked, so nothing is written on a
  // doubtful reply.
  if (answer.size() != 1) return fail("Stereopaar is niet gekoppeld; niets gewijzigd");
  VELTRA_ASSIGN(const double linked, answer[0].number());
  if (linked != 1.0) return fail("Stereopaar is niet gekoppeld; niets gewijzigd");
  return {};
}

Result<Send> X32::set_source_send_fields(std::string_view prefix, unsigned bus, const Send& send,
                                         SendFields fields) {
  return write_source_send(prefix, bus, send, fields, fields);
}

// taken names the fields whose values come from send, and written the fields that are sent to the
// mixer. They differ for set_send_patched, which takes a few fields but writes all three, filling
// the rest from the live send.
Result<Send> X32::write_source_send(std::string_view prefix, unsigned bus, const Send& send, SendFields taken,
                                    SendFields written) {
  // Refused before anything is asked of the mixer: a pan outside the mixer's range or a level
  // that is not a number would be written as something nobody asked for.
  if ((taken.level && std::isnan(send.level_db)) ||
      (taken.pan && !(std::isfinite(send.pan) && std::fabs(send.pan) <= 100.0))) {
    return fail("Ongeldige sendwaarde; niets gewijzigd");
  }
  // Also refuses an even bus, since bus and bus + 1 then do not form a pair.
  VELTRA_TRY(require_pair(bus, bus + 1));
  VELTRA_ASSIGN(const Send live, get_source_send(prefix, bus));
  // Fields not taken keep their live values, so the check below compares the complete send and
  // also notices an unexpected change in them.
  Send target = live;
  if (taken.level) target.level_db = send.level_db;
  if (taken.pan) target.pan = send.pan;
  if (taken.on) target.on = send.on;

  std::array<double, 3> read_back{};
  // Gathers every failure from the first write onwards in one result, so that none can skip the
  // clean-up of the kept readings below.
  auto confirmed = [&]() -> Result<Send> {
    if (written.level) {
      VELTRA_TRY(write(send_address(prefix, bus, "level"), {Arg::Float(static_cast<float>(send_position(target.level_db)))}));
      clock_->sleep_until(clock_->steady_now() + kAfterWrite);
    }
    if (written.pan) {
      VELTRA_TRY(write(send_address(prefix, bus, "pan"), {Arg::Float(static_cast<float>(pan_to_position(target.pan)))}));
      clock_->sleep_until(clock_->steady_now() + kAfterWrite);
    }
    if (written.on) {
      VELTRA_TRY(write(send_address(prefix, bus, "on"), {on_arg(target.on)}));
      clock_->sleep_until(clock_->steady_now() + kAfterWrite);
    }

    // The window opens after the last write. The deadline is tested only after a comparison, so at
    // least one is made however slow the reads are.
    const SteadyPoint deadline = clock_->steady_now() + kVerifyWindow;
    VELTRA_ASSIGN(read_back, read_send_positions(prefix, bus));
    VELTRA_ASSIGN(Send got, send_of_positions(read_back));
    while (true) {
      VELTRA_ASSIGN(const double right_level, scalar(send_address(prefix, bus + 1, "level")));
      VELTRA_ASSIGN(const double right_on, scalar(send_address(prefix, bus + 1, "on")));
      const bool left_ok = send_matches(got, target);
      // The right side is compared with the left side as read, not with the target, to prove that
      // the link carried the write over. The right pan is not compared.
      const bool right_level_ok = std::fabs(right_level - send_position(got.level_db)) < kSendTolerance;
      const bool right_on_ok = right_on == (got.on ? 1.0 : 0.0);
      if (left_ok && right_level_ok && right_on_ok) return got;
      if (clock_->steady_now() >= deadline) return fail("Gekoppelde kanaalsends wijken af");
      clock_->sleep_for(kVerifyPause);
      VELTRA_ASSIGN(read_back, read_send_positions(prefix, bus));
      VELTRA_ASSIGN(got, send_of_positions(read_back));
    }
  }();
  if (!confirmed.ok()) {
    // Without a value, file_send drops what is kept for the pair and marks it for a new
    // subscription, so a stale value is not shown.
    file_send(prefix, bus, std::nullopt);
    return uncertain("Kanaalsend onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: ", confirmed.error());
  }
  // Files the positions last read, not those requested. The lambda refreshes read_back on each
  // round, so they belong to the send returned.
  file_send(prefix, bus, read_back);
  return confirmed;
}

Result<Send> X32::set_send(unsigned channel, unsigned bus, const Send& send) {
  return set_source_send_fields(channel_prefix(channel), bus, send, SendFields::all());
}
Result<Send> X32::set_send_fields(unsigned channel, unsigned bus, const Send& send, SendFields fields) {
  return set_source_send_fields(channel_prefix(channel), bus, send, fields);
}
Result<Send> X32::set_send_patched(unsigned channel, unsigned bus, const Send& send, SendFields patched) {
  // Writes all three fields even though only the patched ones come from send.
  return write_source_send(channel_prefix(channel), bus, send, patched, SendFields::all());
}
Result<Send> X32::set_fx_send(unsigned fx_return, unsigned bus, const Send& send) {
  return set_source_send_fields(fx_prefix(fx_return), bus, send, SendFields::all());
}
Result<Send> X32::set_fx_send_fields(unsigned fx_return, unsigned bus, const Send& send, SendFields fields) {
  return set_source_send_fields(fx_prefix(fx_return), bus, send, fields);
}
Result<Send> X32::set_usb_send(unsigned aux_input, unsigned bus, const Send& send) {
  return set_source_send_fields(aux_prefix(aux_input), bus, send, SendFields::all());
}

Result<MasterPair> X32::wait_master_pair(unsigned left, unsigned right, std::optional<MasterPair> expected) {
  // Without an expected pair both faders are asked for in one query; after a write they are read
  // one after the other.
  return wait_master_faders(left, right, expected, !expected);
}

// Polls until the faders match the expected positions or, without any, match each other. Returns
// the positions as read.
Result<MasterPair> X32::wait_master_faders(unsigned left, unsigned right, std::optional<MasterPair> expected,
                                           bool together) {
  const SteadyPoint deadline = clock_->steady_now() + kVerifyWindow;
  const std::array<std::string, 2> addresses{master_address(left), master_address(right)};
  while (true) {
    double l = 0.0;
    double r = 0.0;
    if (together) {
      VELTRA_ASSIGN(const auto answers, query_each(addresses));
      VELTRA_ASSIGN(l, scalar_value(addresses[0], answers[0]));
      VELTRA_ASSIGN(r, scalar_value(addresses[1], answers[1]));
    } else {
      VELTRA_ASSIGN(l, scalar(addresses[0]));
      VELTRA_ASSIGN(r, scalar(addresses[1]));
    }
    // The tolerance is about half of one fader step (1/1023, or 0.00098), so neighbouring steps do
    // not pass as equal.
    const bool agree = expected ? std::fabs(l - expected->left) < kMasterTolerance &&
                                      std::fabs(r - expected->right) < kMasterTolerance
                                : std::fabs(l - r) < kMasterTolerance;
    if (agree) return MasterPair{l, r};
    if (clock_->steady_now() >= deadline) {
      // The decibels are only for the error text; a position outside 0 to 1 returns the error of
      // level_to_db instead.
      VELTRA_ASSIGN(const double left_db, level_to_db(l));
      VELTRA_ASSIGN(const double right_db, level_to_db(r));
      return fail("Stereomasters wijken af: links " + veltra_support::fixed_text(left_db, 2) + " dB, rechts " +
                  veltra_support::fixed_text(right_db, 2) + " dB");
    }
    clock_->sleep_for(kVerifyPause);
  }
}

Result<double> X32::read_master(unsigned left, unsigned right) {
  // Taken before the query, so the age of the kept master includes the time spent waiting for the
  // answer.
  const SteadyPoint started = clock_->steady_now();
  VELTRA_ASSIGN(const MasterPair pair, wait_master_pair(left, right, std::nullopt));
  VELTRA_ASSIGN(const double level_db, level_to_db(pair.left));
  // Looks the pair up without creating it: the level is kept only for a pair that already has a
  // subscription record.
  if (const auto held = subscriptions_.find(static_cast<std::uint8_t>(left)); held != subscriptions_.end()) {
    held->second.master = Subscription::Master{started, level_db};
  }
  return level_db;
}

Result<double> X32::set_master(unsigned left, unsigned right, double level_db) {
  if (std::isnan(level_db)) return fail("Ongeldig masterniveau; niets gewijzigd");
  VELTRA_TRY(require_pair(left, right));
  // The faders must already agree before the write. A failure up to here is returned as a plain
  // error, since nothing has changed.
  VELTRA_TRY(wait_master_faders(left, right, std::nullopt, false));
  // Rounded to the fader's grid so that the read-back can match: 0 dB is 0.75 * 1023 = 767.25,
  // becomes step 767 and reads back as about -0.01 dB.
  const double position = master_position(level_db);
  auto confirmed = [&]() -> Result<double> {
    // Only the left fader is written; the wait that follows succeeds once the right one has
    // reached the same position through the link.
    VELTRA_TRY(write(master_address(left), {Arg::Float(static_cast<float>(position))}));
    VELTRA_ASSIGN(const MasterPair pair, wait_master_pair(left, right, MasterPair{position, position}));
    return level_to_db(pair.left);
  }();
  if (!confirmed.ok()) {
    file_master(left, std::nullopt);
    return uncertain("Master onbevestigd; wijziging gestopt, lees de mixer opnieuw uit: ", confirmed.error());
  }
  file_master(left, *confirmed);
  return confirmed;
}

Result<bool> X32::usb_pair_linked() {
  VELTRA_ASSIGN(const double linked, scalar("/config/auxlink/7-8"));
  if (linked == 0.0) return false;
  if (linked == 1.0) return true;
  return fail("USB stereokoppeling ongeldig");
}

// Waits for aux input 8, the right half of the 7-8 pair, to show the expected send. The error is
// marked uncertain, as a write is assumed to have gone before.
Result<Send> X32::wait_usb_right(unsigned bus, const Send& expected) {
  const SteadyPoint deadline = clock_->steady_now() + kVerifyWindow;
  while (true) {
    VELTRA_ASSIGN(const Send got, get_usb_send(8, bus));
    if (send_matches(got, expected)) return got;
    if (clock_->steady_now() >= deadline) {
      return veltra_support::Failure<Error>{Error{"Gekoppeld USB-rechterkanaal niet bevestigd", true}};
    }
    clock_->sleep_for(kVerifyPause);
  }
}

Result<Subscription::Reading> X32::read_channel_sends(unsigned bus) {
  // The time is taken before the queries, so a push that arrives while they run counts as newer
  // than this reading.
  Subscription::Reading reading{clock_->steady_now(), {}};
  std::vector<SendSource> sources;
  for (unsigned channel = 17; channel <= 32; ++channel) sources.push_back({channel_prefix(channel), bus});
  const auto sends = get_source_sends(sources);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    // One send that fails ends the whole read, and the pair's earlier kept reading stays
    // untouched.
    VELTRA_ASSIGN(reading.sends[i], sends[i]);
  }
  if (const auto held = subscriptions_.find(static_cast<std::uint8_t>(bus)); held != subscriptions_.end()) {
    held->second.reading = reading;
  }
  return reading;
}

Result<Mix> X32::read_mix(const Mix& mix) {
  // Starts from the given mix, so sends under keys other than "17" to "32" pass through unread.
  Mix result = mix;
  VELTRA_ASSIGN(const Subscription::Reading reading, read_channel_sends(mix.bus));
  for (unsigned channel = 17; channel <= 32; ++channel) result.sends[std::to_string(channel)] = reading.sends[channel - 17];
  VELTRA_ASSIGN(result.master_db, read_master(mix.bus, mix.right_bus));
  return result;
}

// With keys, only the named channels are written and the master is left alone; without keys, every
// send of the mix is written and then the master.
Result<Mix> X32::apply_mix(const Mix& mix, const std::optional<std::vector<std::string>>& keys) {
  std::vector<std::string> order;
  if (keys) {
    order = *keys;
  } else {
    for (const auto& [key, send] : mix.sends) order.push_back(key);
  }
  // Every key must name a channel of this mix before the first write, so a bad key never
  // leaves the mix half applied.
  std::vector<std::pair<unsigned, const Send*>> writes;
  for (const auto& key : order) {
    const auto found = mix.sends.find(key);
    unsigned channel = 0;
    // Limits the key to one or two digits before std::stoul, which throws on text that is not a
    // number.
    const bool digits = !key.empty() && key.size() <= 2 && key.find_first_not_of("0123456789") == std::string::npos;
    if (digits) channel = static_cast<unsigned>(std::stoul(key));
    // Converting the number back refuses keys such as "07", which would not match the "7" used in
    // live.sends.
    if (found == mix.sends.end() || !digits || std::to_string(channel) != key || channel < 1 || channel > 32) {
      return fail("Ongeldig kanaal in mix: " + key);
    }
    // The pointer refers into mix.sends, which stays unchanged for the whole call.
    writes.emplace_back(channel, &found->second);
  }

  // Read before the first write, so a mixer that cannot be read stops the call with nothing
  // changed. Each confirmed write then replaces its entry in live.
  VELTRA_ASSIGN(Mix live, read_mix(mix));
  bool changed = false;
  auto outcome = [&]() -> Status {
    for (const auto& [channel, send] : writes) {
      VELTRA_ASSIGN(const Send got, set_send(channel, mix.bus, *send));
      live.sends[std::to_string(channel)] = got;
      changed = true;
    }
    if (!keys) {
      VELTRA_ASSIGN(live.master_db, set_master(mix.bus, mix.right_bus, mix.master_db));
    }
    return {};
  }();
  if (!outcome.ok()) {
    // If the very first write fails, its own error is returned as it is, including any uncertain
    // mark set by write_source_send or set_master.
    if (!changed) return veltra_support::Failure<Error>{std::move(outcome).error()};
    return uncertain("Mixwijziging onderbroken; een deel kan gewijzigd zijn: ", outcome.error());
  }
  return live;
}

}  // namespace korvala_core::osc
