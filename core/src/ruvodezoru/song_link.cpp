// The local song input on this app: the three API paths, the status object, the bind and the
// band tick's step that binds automatically and applies accepted songs.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <variant>

#include <korvala_core/osc/udp_socket.hpp>
#include <korvala_core/ruvodezoru/song_link.hpp>
#include <veltra_support/files.hpp>

namespace korvala_core::ruvodezoru {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr std::uint16_t kMixerPort = 10023;
constexpr std::size_t kMaxSongs = 300;
constexpr auto kBindRetry = std::chrono::seconds(2);
constexpr const char* kBlocked = "Nummerkoppeling geblokkeerd tijdens volgen of luisteren";

// The port of a headless test run: KORVALA_LOCAL_TITLE_PORT as a decimal 16-bit number with an
// optional "+", not 0 and not the mixer's port.
std::optional<std::uint16_t> headless_port() {
  const char* text = std::getenv("KORVALA_LOCAL_TITLE_PORT");
  if (!text) return std::nullopt;
  std::string_view digits(text);
  // `from_chars` does not accept a plus sign, so one is removed here. The next line then refuses
  // "++9000" and "+-9000".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end test refuses trailing text such as "9000x"; a number above 65535, such as 70000,
  // already comes back as a range error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (port == 0 || port == kMixerPort) return std::nullopt;
  return port;
}

bool headless() {
  const char* value = std::getenv("KORVALA_HEADLESS");
  return value && std::string_view(value) == "1";
}

// The body's "port": absent is the default port; 0 only where the system may choose one.
std::optional<std::uint16_t> body_port(const json& body, bool zero_allowed) {
  // `find` also returns the end for a body that is no object, so a null body gives the default
  // port. A port that is present but unusable gives nothing and is not replaced by the default.
  const auto found = body.find("port");
  if (found == body.end()) return bandhelper::kSongPort;
  if (!found->is_number_integer()) return std::nullopt;
  // Unsigned values are read as unsigned, since a very large one could turn negative in a signed
  // type. Both branches keep the same range.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > 65535 || value == kMixerPort || (value == 0 && !zero_allowed)) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < 0 || value > 65535 || value == kMixerPort || (value == 0 && !zero_allowed)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Stops at the maximum instead of wrapping to 0: `status` reads an accepted count above 0 as an
// active link.
void count(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// The conditions every use of the song input shares.
bool song_input_base(const Data& data) { return data.device_role && !data.duck && !data.band_lock; }

// Applies one accepted song: the current song, the set list and its display, then the reply to an
// extended message.
void apply_song(Data& data, bandhelper::Input& song_input, const Host& host, const bandhelper::Accepted& message) {
  // An extended message only needs the app not to be on hold. A plain one also needs an explicit
  // start: an unset `local_song_link` does not equal true, so in automatic mode plain messages are
  // refused.
  const bool allowed = song_input_base(data) && (message.extended
                                                     ? !host.on_hold()
                                                     : !host.storage_blocked() && !host.follows_leading_app() &&
                                                           data.local_song_link == true);
  if (!allowed) {
    song_input.error = kBlocked;
    return;
  }
  const bool listed = std::find(data.songs.begin(), data.songs.end(), message.title) != data.songs.end();
  // A plain message can only choose a song from the set list; an extended one may add its title
  // below.
  if (!message.extended && !listed) {
    song_input.error = "Nummer staat niet in de setlijst";
    return;
  }
  const auto stored = data.song_display.find(message.title);
  // The two branches yield a temporary copy, whose life this reference extends, so it does not
  // point into the map. A title without an entry compares as an empty display.
  const bandhelper::Display& shown = stored == data.song_display.end() ? bandhelper::Display{} : stored->second;
  // A repeated message skips the save but still gets its reply and is counted.
  const bool unchanged = message.title == data.song && listed && shown == message.display;
  if (!unchanged) {
    // Copies for the way back, taken before the first change.
    std::string song = data.song;
    std::vector<std::string> songs = data.songs;
    auto displays = data.song_display;
    if (!listed) {
      // Only a new title can meet a full list; with 300 songs, a listed one is still accepted.
      // Nothing has been changed when this returns.
      if (data.songs.size() >= kMaxSongs) {
        song_input.error = "Setlijst is vol";
        return;
      }
      data.songs.push_back(message.title);
    }
    data.song = message.title;
    data.song_display[message.title] = message.display;
    // Removes displays of titles no longer in the set list. It must run after the title was added
    // above, or the new title's own display would go too.
    std::erase_if(data.song_display, [&](const auto& entry) {
      return std::find(data.songs.begin(), data.songs.end(), entry.first) == data.songs.end();
    });
    // If saving fails, all three values go back together, and the early return means that the
    // sender gets no reply and the song is not counted.
    if (auto saved = host.save(); !saved.ok()) {
      data.song = std::move(song);
      data.songs = std::move(songs);
      data.song_display = std::move(displays);
      song_input.error = saved.error();
      return;
    }
  }
  // The reply follows a successful save, or no change at all, so it confirms a song that is really
  // set. The result of sending is dropped: a lost reply does not undo the song.
  if (message.extended && song_input.socket) {
    const std::string reply =
        json{{"display_protocol", 5}, {"protocol", "veltra-local-song-1"}, {"title", message.title}}.dump();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
    (void)song_input.socket->send_to(message.from, std::span<const std::uint8_t>(bytes, reply.size()));
  }
  count(song_input.accepted);
  song_input.last_song = message.title;
  song_input.error.reset();
}

}  // namespace

json status(const Data& data, const bandhelper::Input& input, const Host& host) {
  const bool bound = input.socket.has_value();
  std::uint16_t port = bandhelper::kSongPort;
  if (bound && input.socket->local_port() != 0) port = input.socket->local_port();
  // `local_song_link` has three states: unset is automatic, true is started by hand, false is
  // stopped.
  const bool automatic = !data.local_song_link.has_value();
  const bool started = data.local_song_link == true;
  auto optional_text = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  json status = json::object();
  status["enabled"] = bound;
  status["can_start"] = !host.on_hold() && song_input_base(data);
  status["automatic"] = automatic;
  // An automatic link counts as active only once a song has been accepted; a started one as soon
  // as its socket is bound.
  status["active"] = bound && (started || input.accepted > 0);
  status["host"] = "127.0.0.1";
  status["port"] = port;
  status["path"] = "/korvala/song";
  status["argument_type"] = "string";
  status["received"] = input.received;
  status["accepted"] = input.accepted;
  status["last_song"] = optional_text(input.last_song);
  status["error"] = optional_text(input.error);
  return status;
}

Status bind(bandhelper::Input& song_input, std::uint16_t port) {
  // An open socket on the asked port is kept. Port 0 always binds anew, because there the system
  // chooses the port.
  if (song_input.socket && song_input.socket->local_port() == port && port != 0) return {};
  // The new socket is built completely before it replaces the old one, so a failure here or below
  // leaves the old one in use.
  auto bound = osc::UdpSocket::bind(osc::Ipv4::loopback(), port);
  if (!bound.ok()) return fail("Nummerkoppelpoort is al in gebruik");
  const int flags = ::fcntl(bound->fd(), F_GETFL);
  // Without this flag, a receive with nothing waiting could hold up the calling thread.
  if (flags < 0 || ::fcntl(bound->fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(veltra_support::os_error_text(errno));
  }
  song_input.socket.emplace(std::move(bound).value());
  song_input.error.reset();
  return {};
}

// Saves the choice first and only then touches the socket; if saving fails, the former choice is
// put back and the socket stays as it was. Stopping comes before the shared conditions, so it also
// works while those block the song input. Any path other than stop and start sets the automatic
// mode.
Result<json> api(Data& data, bandhelper::Input& song_input, const Host& host, const BindEntry& bind_entry,
                 std::string_view path, const json& body) {
  const std::optional<bool> kept = data.local_song_link;
  if (path == "ruvodezoru/stop") {
    data.local_song_link = false;
    if (auto saved = host.save(); !saved.ok()) {
      data.local_song_link = kept;
      return fail(saved.error());
    }
    song_input.socket.reset();
    return status(data, song_input, host);
  }

  const bool start = path == "ruvodezoru/start";
  const bool allowed = song_input_base(data) &&
                       (start ? !host.storage_blocked() && !host.follows_leading_app() : !host.on_hold());
  if (!allowed) return fail(kBlocked);
  // Port 0 is accepted only for the automatic mode, not for a start by hand.
  const auto port = body_port(body, !start);
  if (!port) return fail("Nummerkoppelpoort ongeldig");

  if (start) {
    data.local_song_link = true;
  } else {
    data.local_song_link.reset();
  }
  if (auto saved = host.save(); !saved.ok()) {
    data.local_song_link = kept;
    return fail(saved.error());
  }
  // A failed bind is returned as the error, but the saved choice stays.
  VELTRA_TRY(bind_entry(*port));
  return status(data, song_input, host);
}

void tick(Data& data, bandhelper::Input& song_input, const Host& host, const BindEntry& bind_entry,
          const veltra_support::Clock& clock) {
  if (host.on_hold()) return;
  const auto now = clock.steady_now();
  // Unset and true both pass here; only an explicit stop keeps the socket closed. The first
  // attempt is made at once, later ones more than two seconds apart.
  if (!song_input.socket && data.local_song_link != false && song_input_base(data) &&
      (!song_input.last_bind_attempt || now - *song_input.last_bind_attempt > kBindRetry)) {
    // Noted before the attempt, so a failed one also starts the waiting time.
    song_input.last_bind_attempt = now;
    std::optional<std::uint16_t> port = bandhelper::kSongPort;
    // A headless run without a usable port in its environment binds nothing; it does not fall back
    // to the default port.
    if (headless()) port = headless_port();
    if (port) {
      if (auto bound = bind_entry(*port); !bound.ok()) song_input.error = bound.error();
    }
  }
  // Messages are applied in order, and each is checked against the data the one before it left
  // behind. A later success clears an earlier error.
  for (auto& reading : song_input.messages()) {
    if (auto* refusal = std::get_if<std::string>(&reading)) {
      song_input.error = std::move(*refusal);
    } else {
      apply_song(data, song_input, host, std::get<bandhelper::Accepted>(reading));
    }
  }
}

}  // namespace korvala_core::ruvodezoru
