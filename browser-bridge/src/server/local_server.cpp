// The local web server: the worker that starts a run whenever the serving conditions hold, one
// run from binding to stop with its 200 ms watcher, the route table, and the session, status,
// logout, file and WebSocket routes.
#include <veltra_browser_bridge/server/local.hpp>

#include <algorithm>
#include <chrono>
#include <future>

#include <boost/beast/websocket/rfc6455.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_support/record.hpp>

#include "server/async_runtime.hpp"
#include "server/local_http.hpp"
#include "server/local_routes.hpp"
#include "server/local_sockets.hpp"
#include "server/session.hpp"
#include "server/web_socket.hpp"

namespace veltra_browser_bridge::server::local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kLocalProtocol = "veltra-local-browser-1";

// The route table, in this order; the file route is the fallback.
enum Route : std::size_t { kDiscover, kStatus, kAdmit, kProfile, kProfileLan, kLogout, kSocket, kAsset };

std::vector<RouteEntry> route_entries() {
  using http::verb;
  return {
      {"/local/discover", {verb::get}, kBodyLimit},
      {"/local/status", {verb::get}, kBodyLimit},
      {"/local/session", {verb::post}, kBodyLimit},
      {"/local/member-profile", {verb::get, verb::put}, kProfileBodyLimit},
      {"/local/member-profile/lan", {verb::post}, kProfileLanBodyLimit},
      {"/local/logout", {verb::post}, kBodyLimit},
      {"/local/ws", {verb::get}, kBodyLimit},
      {"", {}, kBodyLimit},
  };
}

// The session answer members every route that knows the session's claims shares.
void describe_session(json& out, const grants::Claims& claims) {
  out["member"] = claims.member ? json(*claims.member) : json(nullptr);
  out["writable"] = claims.writable;
}

std::uint64_t remaining_s(std::uint64_t expires, std::uint64_t now) { return expires > now ? expires - now : 0; }

Response status(Inner& inner, const HttpRequest& request) {
  json out;
  {
    auto held = lock(inner.config);
    if (!held.ok()) return failure(503, held.error());
    const Config& config = **held;
    if (!config.identity.bundle) return failure(503, "Brug niet ingericht");
    out = {{"ready", true},
           {"protocol", kLocalProtocol},
           {"id", config.identity.id},
           {"service", config.identity.service},
           {"root", config.identity.bundle->root_hash},
           {"namespace", config.identity.bundle->namespace_},
           {"authenticated", false}};
  }
  if (auto session = session_with_ticket(inner, cookies(headers_of(request))); session.ok()) {
    out["authenticated"] = true;
    describe_session(out, session->claims);
  }
  return json_answer(200, out);
}

Response admit(Inner& inner, const HttpRequest& request) {
  auto ticket = read_admission(request.body());
  if (!ticket.ok()) return failure(400, ticket.error());
  const std::string name = cookie_name(inner);
  auto held = lock(inner.config);
  if (!held.ok()) return failure(403, held.error());
  const Config& config = **held;
  if (!serving(inner, config)) return failure(403, "Lokale webbrug is uitgeschakeld");
  const std::uint64_t now = inner.now_s();
  auto claims = ticket->verify_at(config.identity, now);
  if (!claims.ok()) return failure(403, claims.error());
  if (config.is_revoked(claims->id, claims->issuer)) return failure(403, "Lokale webtoegang ingetrokken");
  auto token = record_session(inner, config, *ticket, *claims);
  if (!token.ok()) return failure(403, token.error());
  json out = {{"ready", true}, {"authenticated", true}, {"service", claims->service}};
  describe_session(out, *claims);
  Response response = json_answer(200, out);
  response.headers.push_back({"set-cookie", session_cookie(name, *token, remaining_s(claims->expires, now))});
  return response;
}

Response logout(Inner& inner, const HttpRequest& request) {
  const std::string name = cookie_name(inner);
  const auto hash = cookie_hash(cookies(headers_of(request)), name);
  if (auto done = record_logout(inner, hash); !done.ok()) return failure(503, done.error());
  Response response = json_answer(200, {{"ready", true}, {"authenticated", false}});
  response.headers.push_back({"set-cookie", cleared_cookie(name)});
  return response;
}

bool header_value(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
}

Response asset(Inner& inner, const HttpRequest& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) return failure(405, "Gebruik GET");
  std::string_view path(request.target().data(), request.target().size());
  path = path.substr(0, path.find('?'));
  if (unknown_path(path)) return failure(404, "Onbekend lokaal bestand");
  auto file = inner.handler->local_asset(path);
  if (!file) return failure(404, "Lokaal bestand ontbreekt");
  if (!header_value(file->content_type)) return failure(500, "Bestandstype ongeldig");
  Response response = finish(Response{200, {}, std::move(file->bytes)});
  response.set("content-type", std::move(file->content_type));
  return response;
}

Routed websocket(const std::shared_ptr<Inner>& inner, asio::thread_pool& blocking, HttpRequest request) {
  auto session = session_with_ticket(*inner, cookies(headers_of(request)));
  if (!session.ok()) return failure(401, session.error());
  LocalSession local{session->hash, session->claims};
  return PlainTakeOver([weak = std::weak_ptr<Inner>(inner), &blocking, local = std::move(local),
                        request = std::move(request)](beast::tcp_stream stream) mutable {
    accept_web_socket(std::move(stream), std::move(request),
                      [weak, &blocking, local = std::move(local)](std::shared_ptr<WebSocket> socket) mutable {
                        const auto alive = weak.lock();
                        if (socket == nullptr) return;
                        if (alive == nullptr) return socket->drop();
                        connection(std::move(socket), alive, blocking, std::move(local));
                      });
  });
}

// Whether a new socket would replace one of its cookie session's own, which already holds its
// full share: it then takes no further slot. The cookie is only matched, not yet checked.
bool replaces_own(Inner& inner, const PlainHead& head) {
  const auto hash = cookie_hash(cookies(headers_of(head)), cookie_name(inner));
  return hash && inner.local_sockets->open(*hash) >= LocalSockets::kPerSession;
}

// What each route checks on the request head before its body is read.
std::optional<Response> check(Inner& inner, std::size_t route, const PlainHead& head) {
  if (route == kDiscover) return check_discovery(inner, head);
  if (route == kSocket && !beast::websocket::is_upgrade(head)) {
    // Not an upgrade: refused as the WebSocket framework refuses it, without the fixed headers.
    return Response{426, {{"content-type", "text/plain; charset=utf-8"}, {"upgrade", "websocket"}}, "Upgrade Required"};
  }
  // A browser sends no Origin on a same-origin GET, so the page's own profile read comes
  // without one; its Host is still checked, an Origin it does carry must still match, and the
  // profile's PUT needs one like every other change.
  const bool own_read = route == kProfile && head.method() == http::verb::get;
  const bool origin_required = route != kStatus && route != kAsset && !own_read;
  if (auto admitted = guard(inner, headers_of(head), origin_required); !admitted.ok()) {
    return failure(403, admitted.error());
  }
  if (route == kSocket && inner.clients.load() >= kMaxClients && !replaces_own(inner, head)) {
    return failure(429, "Te veel webverbindingen");
  }
  return std::nullopt;
}

Routed serve_route(const std::shared_ptr<Inner>& inner, AsyncRuntime& runtime, std::size_t route,
                   HttpRequest request) {
  auto& blocking = runtime.blocking();
  switch (route) {
    case kDiscover: return discovery(*inner, request);
    case kStatus: return status(*inner, request);
    case kAdmit: return admit(*inner, request);
    case kProfile: return member_profile(inner, blocking, std::move(request));
    case kProfileLan: return member_profile_lan(inner, blocking, std::move(request));
    case kLogout: return logout(*inner, request);
    case kSocket: return websocket(inner, runtime.sessions(), std::move(request));
    default: return asset(*inner, request);
  }
}

bool conditions_hold(Inner& inner) {
  auto held = inner.config.lock();
  return held && serving(inner, **held);
}

BindAddress listen_at(Inner& inner, const Config& config) {
  if (inner.bind) return BindAddress{"127.0.0.1", 0};
  if (inner.local_address) return *inner.local_address;
  return BindAddress{"0.0.0.0", config.identity.service == "tavendro" ? kTavendroPort : kMixPort};
}

// One run of the local server on `runtime`, from binding to stop.
Status serve(const std::shared_ptr<Inner>& inner, AsyncRuntime& runtime) {
  BindAddress at;
  {
    VELTRA_ASSIGN(auto held, lock(inner->config));
    at = listen_at(*inner, *held);
  }
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(at.address, error);
  if (error) return fail("Poort voor lokale Korvala is bezet");
  VELTRA_ASSIGN(const BoundListener bound,
                bind_listener(asio::ip::tcp::endpoint(address, at.port),
                              {"Poort voor lokale Korvala is bezet", kCannotStart, "Lokaal brugadres ontbreekt"}));
  std::weak_ptr<Inner> weak = inner;
  RouteTable table{route_entries(),
                   [weak](std::size_t route, const PlainHead& head) -> std::optional<Response> {
                     const auto alive = weak.lock();
                     if (alive == nullptr) return failure(503, "Lokale webbrug is uitgeschakeld");
                     return check(*alive, route, head);
                   },
                   [weak, &runtime](std::size_t route, HttpRequest request) -> Routed {
                     const auto alive = weak.lock();
                     if (alive == nullptr) return failure(503, "Lokale webbrug is uitgeschakeld");
                     return serve_route(alive, runtime, route, std::move(request));
                   }};
  VELTRA_ASSIGN(auto listener, PlainListener::create(runtime.context(), bound.fd, std::move(table)));
  {
    VELTRA_ASSIGN(auto handle, lock(inner->local_handle));
    *handle = StopHandle([stopping = std::weak_ptr<PlainListener>(listener)] {
      if (auto running = stopping.lock()) running->stop();
    });
  }
  inner->local_port.store(bound.port);
  if (auto cleared = inner->local_error.lock()) cleared->get().clear();
  auto ended = listener->start();
  // The watcher: the serving conditions again every 200 ms; a stop that came in before the
  // handle was stored is caught on its first pass.
  while (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!conditions_hold(*inner)) {
      listener->stop();
      break;
    }
    inner->pace->sleep_for(kWatchPeriod);
  }
  const Status result = ended.get();
  inner->local_port.store(0);
  {
    VELTRA_ASSIGN(auto handle, lock(inner->local_handle));
    handle->reset();
  }
  if (!result.ok()) return fail("Lokale Korvala-verbinding onderbroken");
  return {};
}

std::unique_ptr<AsyncRuntime> build_runtime(const Inner& inner) {
  if (inner.local_runtime) return inner.local_runtime();
  // Every open socket has a session thread for its one request at a time, so a request that
  // waits (for its cookie session's turn or for the app) holds up no other socket, and the
  // profile routes' blocking work has its own pool.
  return std::make_unique<AsyncRuntime>(1, kMaxClients, kMaxClients);
}

// Whether a run may start: the serving conditions hold and the session store was loaded.
bool startable(Inner& inner) {
  if (!conditions_hold(inner)) return false;
  auto store = inner.local_store.lock();
  return store && std::holds_alternative<Store>(store->get());
}

void record_error(Inner& inner, const std::string& text) {
  if (auto held = inner.local_error.lock()) held->get() = text;
}

}  // namespace

std::vector<std::string_view> cookies(const Headers& headers) { return values(headers, "cookie"); }

Response json_answer(unsigned status, const json& value) {
  return finish(Response{status, {{"content-type", "application/json"}},
                         value.dump(-1, ' ', false, json::error_handler_t::replace)});
}

void worker(std::weak_ptr<Inner> weak) {
  std::shared_ptr<veltra_support::Clock> pace;
  if (auto inner = weak.lock()) pace = inner->pace;
  if (pace == nullptr) return;
  for (;;) {
    {
      const auto inner = weak.lock();
      if (inner == nullptr || inner->closing.load()) return;
      if (startable(*inner)) {
        std::unique_ptr<AsyncRuntime> runtime;
        try {
          runtime = build_runtime(*inner);
        } catch (const std::exception&) {
        }
        if (runtime == nullptr) {
          // Nothing can serve until the app starts again; the page and the desktop learn why.
          record_error(*inner, kCannotStart);
          return;
        }
        const Status ran = serve(inner, *runtime);
        if (!ran.ok()) record_error(*inner, ran.error());
        inner->local_port.store(0);
        // Dropping the runtime ends every connection still open on it, sessions included.
        runtime.reset();
      }
    }
    pace->sleep_for(kWorkerPeriod);
  }
}

}  // namespace veltra_browser_bridge::server::local
