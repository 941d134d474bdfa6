// The Controller's entries of the local song input (ruvodezoru/) and the context they give it.
#include <korvala_core/controller.hpp>

#include <korvala_core/ruvodezoru/song_link.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The paths and the tick bind the song input through the Controller's entry.
ruvodezoru::BindEntry bind_entry(Controller& c) {
  return [&c](std::uint16_t port) { return c.bind_song_input(port); };
}

}  // namespace

class Controller::SongInputHost final : public ruvodezoru::Host {
 public:
  explicit SongInputHost(const Controller& c) : c_(c) {}
  Status save() const override { return c_.save(); }
  bool on_hold() const override { return c_.paused || c_.confirm_pending; }
  bool storage_blocked() const override { return c_.storage_blocked; }
  bool follows_leading_app() const override { return c_.follows_leading_app(); }

 private:
  const Controller& c_;
};

json Controller::ruvodezoru_status() const {
  const SongInputHost host(*this);
  return ruvodezoru::status(data, song_input, host);
}

Status Controller::bind_song_input(std::uint16_t port) { return ruvodezoru::bind(song_input, port); }

Result<json> Controller::ruvodezoru_api(std::string_view path, const json& body) {
  const SongInputHost host(*this);
  return ruvodezoru::api(data, song_input, host, bind_entry(*this), path, body);
}

void Controller::ruvodezoru_tick() {
  const SongInputHost host(*this);
  ruvodezoru::tick(data, song_input, host, bind_entry(*this), *clock);
}

}  // namespace korvala_core
