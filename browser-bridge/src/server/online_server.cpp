/*
 * Runs the bridge's HTTPS server and restarts it for as long as the service lives. `worker` loops:
 * it checks whether the bridge may run, calls `serve` for one run and pauses before the next.
 * `serve` binds the port, sets up TLS, announces the bridge and blocks until the listener ends,
 * while `route` answers each request or hands the connection over to a WebSocket. Shared state
 * sits in Inner, which the request handlers hold only weakly.
 */
#include <veltra_browser_bridge/server/online.hpp>
#include <veltra_browser_bridge/server/mdns.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/beast/websocket/rfc6455.hpp>
#include <veltra_support/record.hpp>

#include "server/async_runtime.hpp"
#include "server/https_listener.hpp"
#include "server/session.hpp"
#include "server/web_socket.hpp"

#ifndef VELTRA_WEB_HOSTED_ORIGIN
// Applies only when the build defines no origin of its own. origin_allowed compares the text
// whole, and browsers send an origin without a path, so the value must not end in a slash.
#define VELTRA_WEB_HOSTED_ORIGIN "https://app.ruvodezoru.com"
#endif

namespace veltra_browser_bridge::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kOnlineProtocol = "veltra-browser-1";

// Between one and five digits, the length of 65535. The empty text fails, so an origin that stops
// after the colon is refused.
bool port_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

HttpAnswer json_answer(const json& value) { return HttpAnswer{200, "application/json", value.dump()}; }

HttpAnswer health(Inner& inner) {
  auto held = lock(inner.config);
  // Without the config there is no id or service to report, yet the answer is still a 200 with
  // ready false.
  if (!held.ok()) return json_answer({{"ready", false}});
  const Config& config = **held;
  return json_answer({{"protocol", kOnlineProtocol},
                      {"id", config.identity.id},
                      {"service", config.identity.service},
                      {"ready", config.enabled}});
}

HttpAnswer revocations(Inner& inner) {
  json list = json::array();
  if (auto held = lock(inner.config); held.ok()) {
    for (const auto& revocation : (*held)->revoked) {
      list.push_back(veltra_support::record::to_value(veltra_support::record::write_value(revocation)));
    }
  }
  return json_answer({{"revoked", std::move(list)}});
}

std::variant<HttpAnswer, TakeOver> route(const std::weak_ptr<Inner>& weak, asio::thread_pool& blocking,
                                         const HttpRequest& request) {
  const auto inner = weak.lock();
  if (inner == nullptr) return HttpAnswer{503, "text/plain", "Webbrug gestopt"};
  std::string_view target(request.target().data(), request.target().size());
  // Drops the query: "/v1/health?x=1" becomes "/v1/health". Without a question mark find gives
  // npos and the whole target stays.
  target = target.substr(0, target.find('?'));
  if (target != "/v1/ws" && target != "/v1/revocations" && target != "/v1/health") {
    return HttpAnswer{404, "text/plain", "Not Found"};
  }
  // Comes after the path test, so a POST gets 405 on a known path and 404 on any other.
  if (request.method() != http::verb::get) return HttpAnswer{405, "text/plain", "Method Not Allowed"};
  if (target == "/v1/health") return health(*inner);
  if (target == "/v1/revocations") return revocations(*inner);
  // Runs after `route` has returned, so it carries the weak reference by value and locks it again
  // once the socket is ready. The thread pool is held by reference and must outlive the
  // connection.
  const auto upgrade = [weak, &blocking](std::unique_ptr<TlsStream> stream, HttpRequest upgrade_request) {
    accept_web_socket(std::move(stream), std::move(upgrade_request),
                      [weak, &blocking](std::shared_ptr<WebSocket> socket) {
                        const auto alive = weak.lock();
                        if (socket == nullptr) return;
                        if (alive == nullptr) return socket->drop();
                        connection(std::move(socket), alive, blocking);
                      });
  };
  // The framework answers a request that is no WebSocket upgrade itself.
  if (!boost::beast::websocket::is_upgrade(request)) return TakeOver(upgrade);
  const auto origin = request.find(http::field::origin);
  // An upgrade without an Origin header is refused like one from a foreign origin or one beyond
  // the client limit, all with the same text.
  if (origin == request.end() || !origin_allowed(std::string_view(origin->value().data(), origin->value().size()), inner->bind.has_value()) ||
      inner->clients.load() >= kMaxClients) {
    return HttpAnswer{403, "text/plain; charset=utf-8", kRefusedText};
  }
  return TakeOver(upgrade);
}

// One run of the online server on `runtime`, until it is stopped or fails.
Status serve(const std::shared_ptr<Inner>& inner, AsyncRuntime& runtime) {
  // Copied so that the config lock is not held for the whole run. A changed identity takes effect
  // only in the next run.
  identity::Identity bridge;
  {
    VELTRA_ASSIGN(auto held, lock(inner->config));
    bridge = held->identity;
  }
  if (!bridge.bundle) return fail("Brugcertificaat ontbreekt");
  const BindAddress at = listen_address(bridge.service, inner->bind);
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(at.address, error);
  if (error) return fail("Poort voor webkoppeling is bezet");
  VELTRA_ASSIGN(const BoundListener bound, bind_listener(asio::ip::tcp::endpoint(address, at.port)));
  inner->online_port.store(bound.port);
  auto tls = [&]() -> Result<std::shared_ptr<asio::ssl::context>> {
    VELTRA_ASSIGN(const auto leaf, identity::der(bridge.bundle->certificate));
    VELTRA_ASSIGN(const auto intermediate, identity::der(bridge.bundle->intermediate));
    VELTRA_ASSIGN(const auto key, bridge.private_der());
    return server_tls(leaf, intermediate, key);
  }();
  // No listener has taken over the descriptor yet, so it has to be closed here or the port would
  // stay occupied.
  if (!tls.ok()) {
    ::close(bound.fd);
    return fail(std::move(tls).error());
  }
  std::weak_ptr<Inner> weak = inner;
  auto& blocking = runtime.blocking();
  VELTRA_ASSIGN(auto listener,
                HttpsListener::create(runtime.context(), bound.fd, *tls,
                                      [weak, &blocking](const HttpRequest& request) { return route(weak, blocking, request); }));
  {
    // The handle lets other threads end this run. It refers to the listener weakly, so keeping the
    // handle does not keep the listener alive, and a late stop does nothing.
    VELTRA_ASSIGN(auto handle, lock(inner->online_handle));
    *handle = StopHandle([stopping = std::weak_ptr<HttpsListener>(listener)] {
      if (auto running = stopping.lock()) running->stop();
    });
  }
  // Only a bridge on its own port announces itself; a failed announcement leaves it serving
  // without one.
  std::unique_ptr<veltra_network::mdns::Mdns> announced;
  if (!inner->bind) {
    if (auto started = advertise(inner, bridge, bound.port); started.ok()) announced = std::move(*started);
  }
  // A stop that came in between (asleep, switched off, closing) is not lost.
  if (inner->suspended.load() || inner->closing.load()) listener->stop();
  auto ended = listener->start();
  // Blocks here for the whole run; what follows is the clean-up after it, with the announcement
  // withdrawn first.
  Status result = ended.get();
  announced.reset();
  // Cleared so that a later stop does not reach for a run that is over.
  if (auto handle = lock(inner->online_handle); handle.ok()) handle->get().reset();
  return result;
}

}  // namespace

// A fixed bind is used unchanged. Otherwise the server listens on all IPv4 interfaces, on a port
// chosen by the service.
BindAddress listen_address(std::string_view service, const std::optional<BindAddress>& bind) {
  if (bind) return *bind;
  return BindAddress{"0.0.0.0", service == "mix" ? kMixPort : kOtherPort};
}

std::string_view hosted_web_origin() { return VELTRA_WEB_HOSTED_ORIGIN; }

bool origin_allowed(std::string_view origin, bool fixed_bind) {
  if (origin == web_origin() || origin == hosted_web_origin()) return true;
  if (!fixed_bind) return false;
  for (std::string_view prefix : {std::string_view("https://localhost:"), std::string_view("http://127.0.0.1:")}) {
    if (origin.starts_with(prefix) && port_digits(origin.substr(prefix.size()))) return true;
  }
  return false;
}

// Returns for good when the service is gone or closing, the config lock fails or the runtime
// cannot be built. A run that fails is only recorded, and another is tried after the pause.
void worker(std::weak_ptr<Inner> weak) {
  std::shared_ptr<veltra_support::Clock> pace;
  // Taken out once, so that the pause below needs no strong reference to the service.
  if (auto inner = weak.lock()) pace = inner->pace;
  if (pace == nullptr) return;
  for (;;) {
    std::unique_ptr<AsyncRuntime> runtime;
    {
      const auto inner = weak.lock();
      if (inner == nullptr || inner->closing.load()) return;
      Config config;
      {
        auto held = lock(inner->config);
        if (!held.ok()) return;
        config = **held;
      }
      const auto& bundle = config.identity.bundle;
      // Checked anew in each round, so a bridge that is switched on, woken or given a fresh bundle
      // starts at the next one.
      const bool runnable = !inner->suspended.load() && config.enabled && bundle &&
                            bundle->expires_at / 1000 > inner->now_s();
      if (runnable) {
        try {
          runtime = std::make_unique<AsyncRuntime>(2, kMaxClients);
        } catch (const std::exception&) {
          return;
        }
        const Status ran = serve(inner, *runtime);
        // Zero again as soon as the run ends, since no port is being served any more.
        inner->online_port.store(0);
        if (!ran.ok()) {
          if (auto error = lock(inner->online_error); error.ok()) **error = ran.error();
        }
        // The service is gone or going: nothing is left for its sessions to finish, and the
        // runtime goes before the shared state is let go.
        if (inner->closing.load()) {
          runtime.reset();
          return;
        }
      }
    }
    // Outside the block above, so the strong reference is already released and the service can be
    // destroyed during the pause.
    pace->sleep_for(kWorkerPeriod);
    // Dropped only after the pause, which gives sessions from the ended run that time to finish.
    // In a round without a run it is null and this does nothing.
    runtime.reset();
  }
}

}  // namespace veltra_browser_bridge::server
