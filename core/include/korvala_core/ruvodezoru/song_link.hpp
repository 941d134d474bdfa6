// The local song input on this app: the three "ruvodezoru/..." paths, the status object, the
// bind of its socket and the band tick's step that binds automatically and applies accepted
// songs. Runs under the lock of the app core that holds the band data, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include <korvala_core/bandhelper/input.hpp>
#include <korvala_core/data.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::ruvodezoru {

// The app core's conditions and its one save, as the song input needs them.
class Host {
 public:
  virtual ~Host() = default;
  // Writes the band data to the data file.
  virtual veltra_support::Status save() const = 0;
  // Paused, or waiting for the confirmation of a stored state.
  virtual bool on_hold() const = 0;
  virtual bool storage_blocked() const = 0;
  virtual bool follows_leading_app() const = 0;
};

// The app core's entry that binds its song input (with `bind` below): the paths and the tick's
// automatic bind go through it.
using BindEntry = std::function<veltra_support::Status(std::uint16_t port)>;

// "ruvodezoru/start", "ruvodezoru/stop" and "ruvodezoru/automatic" with the body's "port".
veltra_support::Result<nlohmann::json> api(Data& data, bandhelper::Input& input, const Host& host,
                                           const BindEntry& bind_entry, std::string_view path,
                                           const nlohmann::json& body);
// The song input's status object (the state snapshot's "ruvodezoru").
nlohmann::json status(const Data& data, const bandhelper::Input& input, const Host& host);
// Binds the song input on 127.0.0.1:`port`; an old socket stays bound when this fails.
veltra_support::Status bind(bandhelper::Input& input, std::uint16_t port);
// The band tick's step: the automatic bind, then every waiting datagram.
void tick(Data& data, bandhelper::Input& input, const Host& host, const BindEntry& bind_entry,
          const veltra_support::Clock& clock);

}  // namespace korvala_core::ruvodezoru
