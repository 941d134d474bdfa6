// The USB recorder light and the request rules of the status lights.
#include <korvala_core/status_lights/lights.hpp>

#include <chrono>

#include <korvala_core/osc/x32.hpp>

namespace korvala_core::status_lights {

using nlohmann::json;
using veltra_support::fail;

namespace {

// Also the base of a failed reading, to which read_usb adds the error.
json no_mixer() { return json{{"connected", false}, {"mounted", false}, {"recording", false}}; }

// The one 32-bit integer of an answer when it lies in [0, max].
std::optional<int> small_int(const std::vector<osc::Arg>& args, int max) {
  // An answer with more than one argument, or of another type, counts as unknown; it is not
  // converted.
  if (args.size() != 1 || args[0].kind() != osc::Arg::Kind::kInt) return std::nullopt;
  const int value = args[0].as_int();
  if (value < 0 || value > max) return std::nullopt;
  return value;
}

// Asks for the stick first and the recorder second. Both answers must be in range, or the whole
// reading fails, so the light never combines a known half with an unknown one.
veltra_support::Result<json> query_usb(osc::X32& mixer) {
  auto mounted = mixer.query_until("/-stat/usbmounted");
  if (!mounted.ok()) return fail(mounted.error().message);
  const auto m = small_int(*mounted, 1);
  if (!m) return fail("USB-stickstatus onbekend");
  auto tape = mixer.query_until("/-stat/tape/state");
  if (!tape.ok()) return fail(tape.error().message);
  const auto s = small_int(*tape, 6);
  if (!s) return fail("USB-opnamestatus onbekend");
  // The recorder state counts only with a stick present: state 4 without a stick is passed on as
  // "state" 4, but "recording" stays false.
  const bool on = *m == 1;
  return json{{"connected", true},
              {"mounted", on},
              {"state", *s},
              {"recording", on && *s == 4},
              {"paused", on && *s == 3},
              {"playing", on && (*s == 1 || *s == 2 || *s == 5 || *s == 6)}};
}

}  // namespace

json Lights::read_usb(veltra_support::Clock& clock, osc::X32& mixer) {
  const osc::Endpoint where = mixer.mixer();
  const std::string key = where.ip.text() + ":" + std::to_string(where.port);
  // Whole seconds equal to 0 means younger than one second: at 0.9 s the kept light is returned,
  // at 1.0 s the mixer is asked again. The key holds address and port, so another mixer does not
  // get the previous one's light.
  if (usb_ && usb_->key == key &&
      std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - usb_->at).count() == 0) {
    return usb_->light;
  }
  auto read = query_usb(mixer);
  json light = no_mixer();
  if (read.ok()) {
    light = std::move(read).value();
  } else {
    light["error"] = read.error();
  }
  // A failed reading is kept as well, timed after the queries. Calls in the following second get
  // the same error without waiting for the mixer again.
  usb_ = UsbReading{key, clock.steady_now(), light};
  return light;
}

json Lights::state(veltra_support::Clock& clock, osc::X32* mixer, bool fixture) {
  json usb;
  if (mixer) {
    usb = read_usb(clock, *mixer);
  } else {
    // Without a mixer the kept reading is dropped, so cached() cannot show it afterwards.
    usb_.reset();
    usb = no_mixer();
  }
  // With a fixture internet() is not called, so no thread starts and no network is used.
  json online = fixture ? json{{"online", false}, {"checking", false}, {"known", false}} : internet(clock);
  return json{{"usb", std::move(usb)}, {"internet", std::move(online)}};
}

// Needs no mixer and sends it nothing. The USB part is marked stale whatever its age, also when
// there is no reading at all; the internet part may still start a check.
json Lights::cached(veltra_support::Clock& clock, bool fixture) {
  json usb = usb_ ? usb_->light : no_mixer();
  usb["stale"] = true;
  json online = json{{"online", false}, {"known", false}};
  if (!fixture) {
    online = internet(clock);
  }
  return json{{"usb", std::move(usb)}, {"internet", std::move(online)}};
}

veltra_support::Status Lights::refresh(const json& body) {
  constexpr const char* kRefused = "Statuslampjes verwachten geen instellingen";
  if (!body.is_object()) return fail(kRefused);
  // An empty object passes and changes nothing; {"refresh": 1} is refused because 1 is not a
  // boolean, and any other key is refused too.
  for (const auto& [key, value] : body.items()) {
    if (key != "refresh" || !value.is_boolean()) return fail(kRefused);
  }
  // A new object instead of cleared fields: a check that is still running holds the old one and
  // cannot write an outdated result into the new state.
  if (body.value("refresh", false)) internet_ = std::make_shared<SharedInternet>();
  return {};
}

void Lights::reset() {
  usb_.reset();
  internet_ = std::make_shared<SharedInternet>();
}

}  // namespace korvala_core::status_lights
