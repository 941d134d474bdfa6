/*
 * Holds the cached FX state as the app shows it and turns it into the panel's JSON. Sends lie in
 * one flat array, two per slot with left first, and that index rule ties the defaults, the slot
 * sources and the panel together. Names come in through `return_name`, which filters raw replies,
 * and go out through `display_name`, which joins a left and right name into one label. Errors are
 * kept per member, with USB failures apart from the rest, so one broken source does not make the
 * whole panel unavailable.
 */
#include <korvala_core/fx/runtime.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <korvala_core/osc/message.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::fx {

using nlohmann::json;

namespace {

bool present(const std::optional<std::string>& name) { return name && !name->empty(); }

// Removes a final " {letter}", or else a final "{letter}"; false when neither is there.
bool strip_side(std::string& name, char letter) {
  const std::string spaced = std::string(" ") + letter;
  if (name.ends_with(spaced)) {
    name.resize(name.size() - 2);
    return true;
  }
  if (!name.empty() && name.back() == letter) {
    name.pop_back();
    return true;
  }
  return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: `tolower` is undefined for negative values, which bytes of
           // non-ASCII text can be where `char` is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

json name_or_null(const std::optional<std::string>& name) { return name ? json(*name) : json(nullptr); }

}  // namespace

double louder(double left, double right) {
  // NaN is handled first because `std::max` would return either argument depending on their order.
  // If both are NaN, the result is NaN.
  if (std::isnan(left)) return right;
  if (std::isnan(right)) return left;
  return std::max(left, right);
}

Sends default_sends() {
  Sends out;
  // Even positions are left sides panned to -100, odd ones right sides at 100; each is silent but
  // switched on.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = Send{-90.0, i % 2 == 0 ? -100.0 : 100.0, true};
  return out;
}

// Two source numbers per slot, left first. The third slot reads aux inputs 7 and 8, and any higher
// slot number would land there as well.
SlotSources slot_sources(std::size_t slot) {
  switch (slot) {
    case 0: return {1, 2, false};
    case 1: return {3, 4, false};
    default: return {7, 8, true};
  }
}

// For slot 0, "Hall L" and "Hall R" become "FX1 · Hall", "Plate" and "Delay" become "FX1 · Plate /
// Delay", and a lone left "Hall" becomes "FX1 · Hall (L)".
std::string display_name(std::size_t index, const std::optional<std::string>& left,
                         const std::optional<std::string>& right) {
  const std::string number = std::to_string(index + 1);
  const std::string fallback = "FX" + number + " L+R";
  std::string name;
  if (!present(left) && !present(right)) return fallback;
  if (present(left) && !present(right)) {
    name = *left + " (L)";
  } else if (!present(left)) {
    name = *right + " (R)";
  } else if (*left == *right) {
    name = *left;
  } else {
    std::string l = *left;
    std::string r = *right;
    const bool both = strip_side(l, 'L') && strip_side(r, 'R');
    // Stripping works on copies, so a pair that does not match is shown with its full names. The
    // empty check covers a pair named just "L" and "R", which would otherwise leave no name.
    name = both && !l.empty() && l == r ? l : *left + " / " + *right;
  }
  // A name that merely repeats the slot, such as "fx1", would read "FX1 · fx1", so the fallback is
  // used.
  if (equals_ignoring_ascii_case(name, "FX" + number)) return fallback;
  return "FX" + number + " \u00b7 " + name;
}

std::optional<std::string> return_name(const std::vector<osc::Arg>& reply) {
  if (reply.size() != 1 || reply[0].kind() != osc::Arg::Kind::kText) return std::nullopt;
  const std::string& text = reply[0].as_text();
  const auto count = veltra_support::char_count(text);
  // The limit counts characters, not bytes. A name that is empty after trimming is still a valid
  // answer, so it does not make the name read fail; `display_name` treats it as absent.
  if (!count || *count > 48 || veltra_support::has_control(text)) return std::nullopt;
  return veltra_support::trim(text);
}

void Runtime::clear_names() {
  names = {};
  names_read_at.reset();
  names_mixer.reset();
  names_current = false;
}

json Runtime::panel(const std::string& member, bool live) const {
  Sends shown = default_sends();
  // Without a live mixer the defaults are shown even if sends are still cached, so old levels do
  // not pass for current ones.
  if (live) {
    if (const auto cached = sends.find(member); cached != sends.end()) shown = cached->second;
  }
  const auto error = errors.find(member);
  const auto usb_error = usb_errors.find(member);

  json channels = json::array();
  json send_view = json::object();
  for (std::size_t slot = 0; slot < 3; ++slot) {
    const std::string channel = "fx" + std::to_string(slot + 1);
    const Send& left = shown[slot * 2];
    const Send& right = shown[slot * 2 + 1];
    json& send = send_view[channel];
    // The same loudest-side rule that `change` uses, so an absolute level sent back refers to the
    // number shown here.
    send["level_db"] = louder(left.level_db, right.level_db);
    send["on"] = left.on || right.on;
    send["pan"] = 0;
    json& entry = channels.emplace_back(json::object());
    entry["channel"] = channel;
    entry["kind"] = "fx";
    entry["color"] = 15;
    if (slot < 2) {
      entry["name"] = "FX" + std::to_string(slot + 1) + " L+R";
      entry["display_name"] = display_name(slot, names[slot * 2], names[slot * 2 + 1]);
      json& return_names = entry["return_names"] = json::array();
      return_names.push_back(name_or_null(names[slot * 2]));
      return_names.push_back(name_or_null(names[slot * 2 + 1]));
    } else {
      entry["name"] = "USB samples";
      entry["display_name"] = "USB samples L+R";
      // A USB failure shows up on this channel only; the panel's own `available` depends on the
      // general error.
      entry["available"] = usb_error == usb_errors.end();
      entry["error"] = usb_error == usb_errors.end() ? json(nullptr) : json(usb_error->second);
    }
  }
  json panel = json::object();
  panel["available"] = live && error == errors.end();
  panel["channels"] = std::move(channels);
  panel["error"] = error == errors.end() ? json(nullptr) : json(error->second);
  panel["member"] = member;
  panel["names_current"] = names_current;
  panel["sends"] = std::move(send_view);
  return panel;
}

}  // namespace korvala_core::fx
