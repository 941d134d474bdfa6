// OSC 1.0 messages as the X32/M32 speaks them over UDP, the mixer link's error type and the
// conversion between the mixer's normalised values and dB, pan and on/off. Pure functions
// without I/O or state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <korvala_core/mix.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {

// The error of every mixer-link operation. `uncertain` is true only when a write may have
// reached the mixer in part, so the mixer must be read again before anything else is written.
struct Error {
  std::string message;
  bool uncertain = false;

  friend bool operator==(const Error&, const Error&) = default;
};
std::ostream& operator<<(std::ostream& out, const Error& error);  // the message alone

template <class T>
using Result = veltra_support::Result<T, Error>;
using Status = veltra_support::Result<void, Error>;

// Shorthand for a failure with `uncertain` false.
inline veltra_support::Failure<Error> fail(std::string message) {
  return veltra_support::Failure<Error>{Error{std::move(message), false}};
}

using Bytes = std::vector<std::uint8_t>;

// One OSC argument: Int (i), Float (f), Text (s) or Blob (b), in that variant order.
class Arg {
 public:
  using Value = std::variant<std::int32_t, float, std::string, Bytes>;
  enum class Kind { kInt = 0, kFloat = 1, kText = 2, kBlob = 3 };

  static Arg Int(std::int32_t value) { return Arg(Value(std::in_place_index<0>, value)); }
  static Arg Float(float value) { return Arg(Value(std::in_place_index<1>, value)); }
  static Arg Text(std::string value) { return Arg(Value(std::in_place_index<2>, std::move(value))); }
  static Arg Blob(Bytes value) { return Arg(Value(std::in_place_index<3>, std::move(value))); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  char tag() const;  // 'i', 'f', 's' or 'b'
  const Value& value() const { return value_; }

  std::int32_t as_int() const { return std::get<0>(value_); }
  float as_float() const { return std::get<1>(value_); }
  const std::string& as_text() const { return std::get<2>(value_); }
  const Bytes& as_blob() const { return std::get<3>(value_); }

  // Int in decimal; Float in the shortest form that reads back as the same 32-bit value, without
  // exponent ("0.1", "1", "-0", "NaN", "inf", "-inf"); Text itself; Blob the empty text.
  std::string text() const;
  // Int exactly, a finite Float; anything else fails with "Ongeldige numerieke OSC-waarde".
  Result<double> number() const;

  // Floats compare by their bits, so a NaN argument equals itself.
  friend bool operator==(const Arg& a, const Arg& b);

 private:
  explicit Arg(Value value) : value_(std::move(value)) {}
  Value value_;
};

struct Message {
  std::string address;
  std::vector<Arg> args;

  friend bool operator==(const Message&, const Message&) = default;
};

// Appends `text` as an OSC string: its bytes, a NUL, then NULs up to a multiple of 4.
void string(Bytes& out, std::string_view text);

// Reads an OSC string at `position` and moves `position` past its padding.
Result<std::string> read_string(std::span<const std::uint8_t> datagram, std::size_t& position);

// The datagram of one message.
Bytes encode(std::string_view address, const std::vector<Arg>& args);

// The messages of a datagram (one for a message, any number for a bundle). `depth` is 0 for a
// received datagram; bundles nest at most eight deep. Never reads outside `datagram`.
Result<std::vector<Message>> decode_depth(std::span<const std::uint8_t> datagram, int depth);
inline Result<std::vector<Message>> decode(std::span<const std::uint8_t> datagram) {
  return decode_depth(datagram, 0);
}

// Fader law: position 0..1 to dB; outside 0..1 or NaN fails with "X32-niveau buiten bereik".
Result<double> level_to_db(double position);
// dB (clamped to -90..+10) to position 0..1.
double db_to_level(double level_db);

// The position written for a send level: db_to_level rounded to the nearest 1/160.
double send_position(double level_db);
// A send level after a step of `step_db` from `level_db`, clamped: at least one position of the
// send grid (1/160 of the travel) away in the step's direction, unless the level is at the end
// of the range. Below -60 dB one position is 3 dB, so a 1 dB step alone would write the same
// position again.
double stepped_send_db(double level_db, double step_db);
// The position written for a stereo master fader: db_to_level rounded to the nearest 1/1023.
double master_position(double level_db);
double quantise_send(double position);    // floor(position * 160 + 0.5) / 160
double quantise_master(double position);  // floor(position * 1023 + 0.5) / 1023

// Pan -100..+100 to the mixer's 0..1 and back; neither clamped nor quantised.
inline double pan_to_position(double pan) { return (pan + 100.0) / 200.0; }
inline double position_to_pan(double position) { return position * 200.0 - 100.0; }

// On/off: written as Int 1 or 0; read as on only when the value is exactly 1.
inline Arg on_arg(bool on) { return Arg::Int(on ? 1 : 0); }
inline bool on_from_number(double value) { return value == 1.0; }

// True when two sends are the same on the mixer: the same 1/160 level step (within 0.0015),
// pans within 0.005001 of the 0..1 range, equal on flags.
bool send_matches(const Send& a, const Send& b);

}  // namespace korvala_core::osc
