// Setting up this app's place in the band link ("peer/host", "peer/join", "peer/stop") and
// showing it ("peer/status"). Runs inside an app API call with the app core's lock held.
#include <korvala_core/peer_controller/link.hpp>

#include <arpa/inet.h>

#include <korvala_core/api_values.hpp>
#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::peer_controller {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// Used when the body names no port, except when joining a found manager: then the manager's own
// port is the fallback.
constexpr std::uint16_t kBandPort = 17765;

// The address comes in host byte order, while inet_ntop reads network order, hence the htonl.
std::string dotted(std::uint32_t ip) {
  in_addr address{htonl(ip)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The body's "port" when present: a whole number from 1 to 65535, else "Bandpoort ongeldig".
Result<std::uint16_t> body_port(const json& body, std::uint16_t fallback) {
  const auto it = body.find("port");
  if (it == body.end()) return fallback;
  // A port that is present but not a JSON integer, such as "8080", 8080.0 or null, is an error and
  // does not fall back.
  if (it->is_number_unsigned() || it->is_number_integer()) {
    const auto port = it->get<std::int64_t>();
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return fail("Bandpoort ongeldig");
}

}  // namespace

// The path decides what next holds: a leading app, a following one, or nothing, which turns the
// link off. The runtime is built first, then the settings are saved, and only then does the new
// runtime replace the running one.
Result<json> configure(const Parts& p, Host& host, const std::string& role, std::string_view path, const json& body) {
  Data& data = p.data;
  // An active duck or band lock blocks all three paths, so the role cannot change under a
  // listening state that still has to be restored.
  if (data.duck || data.band_lock) return fail("Herstel eerst de luisterstand");
  std::optional<peer::Config> next;
  std::optional<std::string> manager;
  if (path == "peer/host") {
    VELTRA_TRY(host.admin_only(role));
    // An app that already leads returns its status unchanged. Going on would draw new codes, and
    // the members' present ones would stop matching.
    if (data.peer && data.peer->is_host()) return status(data.peer, p.band_link, p.clock, role);
    VELTRA_ASSIGN(const std::uint16_t port, body_port(body, kBandPort));
    peer::Host leading{port, {}};
    for (const auto member : kRoster) {
      // Each roster member gets its own random code: a UUID's 36 characters without the four
      // hyphens leave 32.
      std::string code = veltra_support::uuid_v4();
      std::erase(code, '-');
      leading.codes[std::string(member)] = std::move(code);
    }
    next = peer::Config{std::move(leading)};
  } else if (path == "peer/join") {
    if (role == "admin") return fail("Beheer start de leidende app; leden koppelen met hun eigen code");
    std::string leader;
    std::uint16_t default_port = kBandPort;
    const json& named = member_or_null(body, "manager");
    // A manager given as text is looked up among the discovered ones and supplies address and
    // port; otherwise the body's host must be an IPv4 address, trimmed before it is checked.
    if (named.is_string()) {
      const auto& id = named.get_ref<const std::string&>();
      if (!veltra_support::is_uuid_text(id)) return fail("Beheeridentiteit ongeldig");
      std::optional<discovery::Manager> found;
      if (p.discovery) {
        for (auto& candidate : p.discovery->managers()) {
          // A manager without any address is passed over, since its first address becomes the
          // leader's host below.
          if (candidate.id == id && !candidate.hosts.empty()) {
            found = std::move(candidate);
            break;
          }
        }
      }
      if (!found) return fail("Deze beheerapp is niet meer gevonden. Laat opnieuw zoeken.");
      leader = found->hosts.front().text();
      default_port = found->port;
      manager = id;
    } else {
      VELTRA_ASSIGN(const std::string typed, text(member_or_null(body, "host"), "Beheer-IP"));
      leader = veltra_support::trim(typed);
      if (!veltra_support::parse_ipv4(leader)) return fail("Gebruik het lokale IPv4-adres van beheer");
    }
    VELTRA_ASSIGN(const std::uint16_t port, body_port(body, default_port));
    VELTRA_ASSIGN(const std::string code, text(member_or_null(body, "code"), "Bandcode"));
    next = peer::Config{peer::Follow{leader, port, peer::typed_code(code)}};
  } else if (data.peer && data.peer->is_host()) {
    // Stopping the leading app cuts every member app off: only Beheer may do that.
    VELTRA_TRY(host.admin_only(role));
  }
  if (next) VELTRA_TRY(peer::Config::validate(*next));

  // Built before the data change: if this fails, the stored settings and the running link both
  // stay as they are.
  VELTRA_ASSIGN(peer::Runtime runtime, peer::Runtime::configured(next, p.clock));
  // Kept so that a failed save can put back all three fields together; they describe one link and
  // must not be mixed.
  auto kept_peer = std::move(data.peer);
  auto kept_manager = std::move(data.manager_id);
  const auto kept_protocol = data.manager_protocol;
  data.peer = next;
  data.manager_id = manager;
  data.manager_protocol = 0;
  if (auto saved = host.save(); !saved) {
    data.peer = std::move(kept_peer);
    data.manager_id = std::move(kept_manager);
    data.manager_protocol = kept_protocol;
    return fail(std::move(saved).error());
  }
  // Swapped in only after the save succeeded. The old runtime's presence list and last error go
  // with it.
  p.band_link = std::move(runtime);
  // A following app gives up its own song input socket.
  if (next && next->is_follow()) p.song_input.socket.reset();
  return status(data.peer, p.band_link, p.clock, role);
}

// Only reads: the answer has a different shape for off, host and follow, and the off answer leaves
// out the error.
json status(const std::optional<peer::Config>& config, const peer::Runtime& band_link,
            const veltra_support::Clock& clock, const std::string& role) {
  const json error = band_link.last_error ? json(*band_link.last_error) : json(nullptr);
  if (!config) return json{{"mode", "off"}, {"connected", false}};
  const auto now = clock.steady_now();
  if (const auto* host = std::get_if<peer::Host>(&config->mode)) {
    auto online = json::array();
    for (const auto& [name, presence] : band_link.presence) {
      // The same 6 seconds as in receive, so a member drops off this list at the moment another
      // device may take its place.
      if (now - presence.seen < std::chrono::seconds(6)) online.push_back(name);
    }
    const auto address = peer::local_ip();
    // The codes let a member app join, so any role other than admin gets null for them.
    return json{{"mode", "host"},
                {"connected", band_link.listening()},
                {"host", address ? json(dotted(*address)) : json(nullptr)},
                {"port", host->port},
                {"online", std::move(online)},
                {"codes", role == "admin" ? json(host->codes) : json(nullptr)},
                {"error", error}};
  }
  const auto& follow = std::get<peer::Follow>(config->mode);
  const bool fresh = band_link.last_exchange && now - *band_link.last_exchange < std::chrono::seconds(6);
  // These two errors count as passing, and they are recognised by their exact text, so rewording
  // them elsewhere changes this result. With the last exchange 3 seconds ago, a passing error
  // still shows connected and retrying; from 6 seconds on both are false. Any other error shows
  // disconnected at once.
  const bool passing = band_link.last_error && (*band_link.last_error == "Leidende app niet bereikbaar" ||
                                                *band_link.last_error == "Bandverbinding onderbroken");
  return json{{"mode", "follow"},
              {"connected", fresh && (!band_link.last_error || passing)},
              {"retrying", fresh && passing},
              {"host", follow.host},
              {"port", follow.port},
              {"error", error}};
}

}  // namespace korvala_core::peer_controller
