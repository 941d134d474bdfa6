// The checks made before anything leaves this computer: route allow-lists, ids, keys, origins.
#include <veltra_ruvo/client.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <veltra_network/updates.hpp>
#include <veltra_support/uuid_text.hpp>

namespace veltra_ruvo {
namespace {

// Decides from a fixed table and plain text checks what may be sent and where. `allowed` and
// `web_allowed` both ask `listed`, which tries the method and path against the rows of `kRoutes`,
// the web variant skipping rows not marked for it. The remaining functions check the form of ids,
// client keys and loopback origins, and supply the origins and refusal text that the connection
// setup uses.
struct Route {
  std::string_view methods;  // space separated
  std::string_view shape;    // segments; "{uuid}" stands for one UUID segment
};

// Desktop routes; `web` marks the ones web members may use as well.
struct Row {
  Route route;
  bool web;
};

// Within a row every method goes with every shape, so a pair with other rights needs its own row:
// GET "/conversations" is for the desktop, POST for the web too. The empty shape is the service
// prefix itself.
constexpr std::array<Row, 12> kRoutes{{
    {{"GET", ""}, true},
    {{"GET POST", "/memory"}, false},
    {{"GET", "/conversations"}, false},
    {{"POST", "/conversations"}, true},
    {{"GET", "/usage"}, false},
    {{"POST", "/evening"}, false},
    {{"POST", "/diagnostics"}, false},
    {{"PATCH DELETE", "/memory/{uuid}"}, false},
    {{"GET DELETE", "/conversations/{uuid}"}, true},
    {{"POST", "/conversations/{uuid}/evening"}, true},
    {{"POST", "/conversations/{uuid}/help/prepare /conversations/{uuid}/help/execute"}, true},
    {{"POST", "/conversations/{uuid}/agenda/prepare /conversations/{uuid}/agenda/execute"}, true},
}};

// Keeps empty parts and gives at least one, so "/memory/" has three segments and does not match
// "/memory", and an empty shape still yields one shape to compare.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool path_matches(std::string_view shape, std::string_view path) {
  if (shape.empty() || path.empty()) return shape.empty() && path.empty();
  const auto expected = split(shape, '/');
  const auto given = split(path, '/');
  if (expected.size() != given.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Segments are compared literally: "/usage?x=1" or a segment in other case finds no match.
    if (expected[i] == "{uuid}" ? !uuid(given[i]) : expected[i] != given[i]) return false;
  }
  return true;
}

bool route_matches(const Route& route, std::string_view method, std::string_view path) {
  bool method_listed = false;
  for (auto listed : split(route.methods, ' ')) method_listed = method_listed || listed == method;
  if (!method_listed) return false;
  for (auto shape : split(route.shape, ' ')) {
    if (path_matches(shape, path)) return true;
  }
  return false;
}

bool listed(std::string_view method, std::string_view path, bool web_only) {
  if (!path.empty() && path.front() != '/') return false;
  for (const Row& row : kRoutes) {
    if ((!web_only || row.web) && route_matches(row.route, method, path)) return true;
  }
  return false;
}

}  // namespace

std::string offline() {
  return "Ruvo is niet bereikbaar: geen internet of geen brug. De storingskaart werkt ook offline.";
}

bool uuid(std::string_view text) { return veltra_support::is_uuid(text, veltra_support::UuidForm::kHyphenated); }

// Takes the form `client_key` produces, 64 lower-case hex digits; upper case is refused.
bool web_client_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The whole rest after the prefix must be a port from 1024 to 65535. "8080" passes; "8080/x"
// leaves text unread, "70000" does not fit 16 bits and "80" is too low. `from_chars` takes no plus
// sign, so one is removed first.
bool loopback(std::string_view origin) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!origin.starts_with(kPrefix)) return false;
  std::string_view number = origin.substr(kPrefix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), port);
  if (error != std::errc() || end != number.data() + number.size()) return false;
  return port >= 1024;
}

// Without the build switch this gives nothing, which leaves the maker's origin as the one `client`
// accepts.
std::optional<std::string> dev_origin() {
#ifdef VELTRA_RUVO_DEV_ORIGIN_ENABLED
  const char* value = std::getenv(kDevOriginVariable);
  if (value == nullptr || !loopback(value)) return std::nullopt;
  return std::string(value);
#else
  return std::nullopt;
#endif
}

std::string maker_origin() { return veltra_network::updates::origin().url; }

std::string origin_refusal() {
  const std::string origin = maker_origin();
  const std::size_t scheme = origin.find("://");
  std::string_view rest = std::string_view(origin).substr(scheme == std::string::npos ? 0 : scheme + 3);
  return "Ruvo praat alleen met " + std::string(rest.substr(0, rest.find_first_of(":/")));
}

bool allowed(std::string_view method, std::string_view path) { return listed(method, path, false); }

bool web_allowed(std::string_view method, std::string_view path) { return listed(method, path, true); }

}  // namespace veltra_ruvo
