/*
 * Serves paired browsers from the desktop. Mixer hands out the web-app files, relays assistant
 * requests and turns browser calls into Controller calls; Runtime takes bridge commands and passes
 * them to the service that create builds around a Mixer. Both hold the Controller weakly, so they
 * do not keep it alive. Role lookups give up at once when it is busy, while call waits up to a
 * second. Requests that carry claims are checked against them before they reach the Controller or
 * the assistant service.
 */
#include <korvala_app_lib/browser_bridge.hpp>

#include <charconv>
#include <chrono>

#include "web_app_files.hpp"
#include <korvala_app_lib/member_profile.hpp>
#include <korvala_app_lib/ruvo_link.hpp>
#include <korvala_app_lib/ruvo_target.hpp>
#include <korvala_app_lib/scene_cloud.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_ruvo/local/validate.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/files.hpp>

namespace korvala_app_lib::browser_bridge {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;
namespace server = veltra_browser_bridge::server;
namespace grants = veltra_browser_bridge::grants;

constexpr const char* kNoRelay = "Ruvo is niet beschikbaar via dit toestel";
constexpr const char* kBusy = "Korvala tijdelijk bezet";
// How long a web request waits its turn for the Controller behind the callers that came before
// it (the desktop's commands and the band tick among them) before it is answered as busy.
constexpr std::chrono::seconds kTurnLimit{1};

bool headless() { return veltra_support::env("KORVALA_HEADLESS") == std::optional<std::string>("1"); }

// The role this desktop shows to paired browsers, when the Controller is free to say.
std::optional<std::string> try_browser_role(const std::weak_ptr<ControllerHandle::element_type>& controller) {
  // A stopped Controller and a busy one both give nullopt, so callers cannot tell them apart and
  // must manage without a role.
  auto handle = controller.lock();
  if (!handle) return std::nullopt;
  auto held = handle->try_lock();
  if (!held) return std::nullopt;
  return (*held)->browser_role();
}

// The content type of a web-app file, by the kind its name ends in.
std::string content_type(std::string_view path) {
  const struct {
    std::string_view ending, type;
  } kinds[] = {
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},     {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                     {".webmanifest", "application/json"},
  };
  for (const auto& kind : kinds) {
    // The comparison is case-sensitive: "/a.js" is JavaScript, while "/a.JS" falls through to the
    // general binary type.
    if (path.ends_with(kind.ending)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

// The assistant service target, read anew for every relayed request.
Result<veltra_ruvo::web::Target> relay_target() {
  VELTRA_ASSIGN(ruvo::Target target, ruvo::target());
  return veltra_ruvo::web::Target{std::move(target.origin), std::move(target.token), std::move(target.client)};
}

}  // namespace

// The body reads data_folder_ because the parameter has been moved from by then. The clock sets
// the deadline in call.
Mixer::Mixer(std::filesystem::path data_folder, std::weak_ptr<ControllerHandle::element_type> controller,
             std::shared_ptr<veltra_support::Clock> clock)
    : data_folder_(std::move(data_folder)), controller_(std::move(controller)), clock_(std::move(clock)) {
  // Without a relay the assistant's web features are off; the web requests still work.
  auto relay = veltra_ruvo::web::Relay::create(data_folder_, kNamespace, relay_target);
  if (relay) relay_ = *relay;
}

std::optional<server::Asset> Mixer::local_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& file : web_app_files()) {
    // The whole path must equal a listed one; nothing is resolved or normalised, so a path with
    // ".." parts has no special meaning.
    if (file.path == path) return server::Asset{content_type(path), std::string(file.bytes)};
  }
  return std::nullopt;
}

std::vector<std::string> Mixer::features() {
  // Asked on each call, so the answer can change while the program runs.
  if (relay_ && relay_->available()) return {"ruvo-1"};
  return {};
}

Status Mixer::ruvo(veltra_browser_bridge::stream::RuvoRequest request, veltra_browser_bridge::stream::RuvoSink sink) {
  if (!relay_) return fail(kNoRelay);
  return relay_->start(std::move(request), std::move(sink));
}

void Mixer::ruvo_grants(const std::string& bridge, const std::vector<std::string>& grants) {
  // Without a relay there are no assistant requests to keep, revoke or pause, so these three do
  // nothing.
  if (relay_) relay_->retain(bridge, grants);
}
void Mixer::ruvo_revoke(const std::string& issuer, const std::string& grant) {
  if (relay_) relay_->revoke(issuer, grant);
}
void Mixer::ruvo_pause(bool paused) {
  if (relay_) relay_->suspend(paused);
}

// Falls back to the bare app name when the role cannot be read, so the name can differ from one
// call to the next.
std::string Mixer::name() {
  const auto role = try_browser_role(controller_);
  return role ? "Korvala · " + *role : "Korvala";
}

std::optional<server::Provisioning> Mixer::provisioning() {
  if (headless()) return std::nullopt;
  // The Controller lock is released before Tavendro's settings are read.
  const auto role = try_browser_role(controller_);
  if (!role) return std::nullopt;
  // The reader accepts only our origin, "enabled" true and a device code of the maker's form.
  auto settings = scene_cloud::tavendro_config();
  if (!settings) return std::nullopt;
  return server::Provisioning{(*settings)["token"].get<std::string>(), *role};
}

Result<json> Mixer::member_profile(const grants::Claims& claims,
                                   const std::optional<veltra_browser_bridge::local_access::LocalAccess>& ticket,
                                   const json& request) {
  // Two kinds of claims pass. A writable "mix" claim must name a member, and that member is used;
  // a read-only "tavendro" claim must name none, and the member stays empty. A read-only "mix"
  // claim, for example, is refused. The member comes from the claims, never from the request.
  std::string member;
  if (claims.service == "mix" && claims.writable) {
    if (!claims.member) return fail("Persoonlijke mix ontbreekt");
    member = *claims.member;
  } else if (!(claims.service == "tavendro" && !claims.writable && !claims.member)) {
    return fail("Alleen een bestaande persoonlijke appkoppeling heeft profieltoegang");
  }
  VELTRA_ASSIGN(ruvo::Target target, ruvo::target());
  return member_profile::request(data_folder_, {std::move(target.origin), std::move(target.token)}, member,
                                 claims.namespace_, ticket ? &*ticket : nullptr, request);
}

Result<json> Mixer::member_profile_lan(const grants::Claims& claims,
                                       const std::optional<veltra_browser_bridge::local_access::LocalAccess>&,
                                       const json& body) {
  // Narrower than member_profile: "tavendro" claims are refused and the member must also be on the
  // roster. The ticket plays no part.
  if (claims.service != "mix" || !claims.writable) return fail("Een persoonlijke Korvala-koppeling is nodig");
  if (!claims.member || !veltra_browser_bridge::identity::is_roster_member(*claims.member)) {
    return fail("Persoonlijke gebruiker ontbreekt");
  }
  return ruvo_link::member_profile_exchange(claims.namespace_, *claims.member, body, true);
}

Result<json> Mixer::call(const grants::Claims& claims, const std::string& path, const json& body,
                         const std::optional<std::string>& context) {
  if (claims.service != "mix") return fail("Gebruik een persoonlijke Korvala-koppeling");
  if (!claims.member) return fail("Persoonlijke mix ontbreekt");
  // Checked before the lock is sought, so a malformed tool request takes no turn at the
  // Controller.
  if (path == "assistant/tool") VELTRA_TRY(veltra_ruvo::local::validate(body));
  auto handle = controller_.lock();
  if (!handle) return fail("Korvala gestopt");
  // The bridge runs this on a blocking thread of its own, so the wait holds up no socket.
  auto held = handle->lock_until(*clock_, clock_->steady_now() + kTurnLimit);
  if (!held) return fail(kBusy);
  if (path == "assistant/tool") {
    // Issuer and grant id together form the caller's key: issuer "a" with id "b" gives "web:a:b".
    // Read-only claims get this far too, which is why both Controller methods are told whether the
    // claim is writable.
    return (*held)->ruvo_browser("web:" + claims.issuer + ":" + claims.id, *claims.member, claims.writable, body);
  }
  return (*held)->browser_api(*claims.member, claims.writable, path, body, context);
}

Result<json> Runtime::api(const std::string& path, const json& body) const {
  // A certificate install is tied to one role. The role in the service's status comes first; the
  // Controller's is used only when the status gives none.
  if (path == "bridge/install-certificate") {
    std::optional<std::string> expected;
    if (service) {
      auto status = service->status();
      if (status && status->contains("role") && (*status)["role"].is_string()) expected = (*status)["role"];
    }
    auto handle = controller.lock();
    if (!handle) return fail("Korvala gestopt");
    {
      // Taken even when the role is already known, so a stopped or busy Controller refuses the
      // install. The block releases the lock before service->api runs, since Mixer's methods
      // behind that service take the same lock.
      auto held = handle->try_lock();
      if (!held) return fail("Korvala bezet");
      if (!expected) expected = (*held)->browser_role();
    }
    // find is used only on an object; any other body counts as giving no role.
    const auto role = body.is_object() ? body.find("role") : body.end();
    const bool given = role != body.end() && role->is_string();
    // A given role must equal the expected one, so it also fails when none is expected. A missing
    // role passes only when none is expected: expected "a" with no role in the body is refused.
    if (given ? expected != role->get<std::string>() : expected.has_value()) {
      return fail("Brugcertificaat hoort bij een andere app-gebruiker");
    }
  }
  // Without a service the status still answers, as a disabled bridge with the start error, while
  // other paths fail with that error.
  if (!service) {
    if (path == "bridge/status") {
      return json{{"devices", json::array()}, {"enabled", false}, {"error", start_error}, {"ready", false}};
    }
    return fail(start_error);
  }
  return service->api(path, body);
}

// Read only in a headless run; in any other case, or when the text does not parse, the answer is
// nullopt and no address is fixed.
std::optional<server::BindAddress> fixed_bind() {
  if (!headless()) return std::nullopt;
  const auto text = veltra_support::env("VELTRA_BROWSER_TEST_BIND");
  if (!text) return std::nullopt;
  const auto colon = text->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string address = text->substr(0, colon);
  const std::string_view digits = std::string_view(*text).substr(colon + 1);
  // At most five digits, so the number is at most 99999 and fits an unsigned before the range test
  // below.
  if (!veltra_support::parse_ipv4(address) || digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text after the colon must be digits: "8080" passes, "80x" stops early and is
  // refused, and "70000" is over the limit.
  if (error != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return server::BindAddress{address, static_cast<std::uint16_t>(port)};
}

// Always answers a Runtime, even when the service cannot start: service then stays null and
// start_error holds the reason that Runtime::api reports.
std::shared_ptr<Runtime> create(const std::filesystem::path& data_folder, const ControllerHandle& controller) {
  auto runtime = std::make_shared<Runtime>();
  runtime->controller = controller;
  auto handler = std::make_shared<Mixer>(data_folder, controller);
  auto service = server::Service::create(kNamespace, data_folder / kConfigFile, std::move(handler), fixed_bind());
  if (!service) {
    runtime->start_error = service.error();
    return runtime;
  }
  runtime->service = std::make_shared<server::Service>(std::move(*service));
  return runtime;
}

}  // namespace korvala_app_lib::browser_bridge
