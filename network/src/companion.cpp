// The app table, the endpoint file, the queries and the client side of the companion link.
#include <veltra_network/companion.hpp>

#include <mutex>

#include <veltra_network/diagnostics.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

#include "companion_internal.hpp"

#ifndef VELTRA_BUNDLE_PREFIX
// Used when the build sets no prefix; Korvala's bundle id is then "nl.veltra.korvala".
#define VELTRA_BUNDLE_PREFIX "nl.veltra"
#endif

namespace veltra_network::companion {
namespace {

// The endpoint file's fields as read and written. The key is a vector here, so its length is not
// fixed by the type; `parse_endpoint` checks it before filling the fixed-size `Endpoint` key.
struct EndpointRecord {
  App app = App::kKorvala;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> key;
};

constexpr auto record_fields(veltra_support::record::Tag<EndpointRecord>) {
  using veltra_support::record::field;
  return std::make_tuple(field("app", &EndpointRecord::app), field("port", &EndpointRecord::port),
                         field("key", &EndpointRecord::key));
}

constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<EndpointRecord>) {
  return {.deny_unknown = true, .exact_array = true};
}

}  // namespace
}  // namespace veltra_network::companion

namespace veltra_support::record {

// Stores an app as its id text, such as "korvala", so the file does not depend on enum values.
// This specialization must stand before the first read or write of an `EndpointRecord`, because
// that use instantiates the codec.
template <>
struct Codec<veltra_network::companion::App> {
  static Status read(const Node& node, veltra_network::companion::App& out) {
    if (node.kind != Node::Kind::kString) return type_error(node, "an app id");
    auto app = veltra_network::companion::app_from_id(node.text);
    if (!app) return fail(at("unknown app `" + node.text + "`", node.position));
    out = *app;
    return {};
  }
  static nlohmann::ordered_json write(veltra_network::companion::App app) {
    return std::string(veltra_network::companion::app_id(app));
  }
};

}  // namespace veltra_support::record

namespace veltra_network::companion {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

constexpr const char* kInvalidEndpoint = "Lokale appkoppeling ongeldig";
constexpr const char* kNoLocalStorage = "Lokale appopslag niet beschikbaar";
constexpr std::chrono::milliseconds kConnectTimeout{200};
constexpr std::chrono::milliseconds kContactTimeout{2000};
constexpr std::size_t kMaxSupportInputBytes = 4096;

struct AppInfo {
  std::string_view id;
  std::string_view name;
  const char* env;
};

// `info` indexes this table with the enum value and checks no bounds: rows must follow the order
// of `App`, and a new app needs its row here.
constexpr AppInfo kAppTable[] = {
    {"tavendro", "Tavendro", "VELTRA_SHOW_DATA"},
    {"korvala", "Korvala", "KORVALA_NATIVE_DATA"},
    {"quenmar", "Quenmar", "VELTRA_QUENMAR_DATA"},
};

const AppInfo& info(App app) { return kAppTable[static_cast<std::size_t>(app)]; }

struct QueryName {
  Query::Kind kind;
  std::string_view name;
  std::string_view field;  // empty for a query without data
};

// Maps each query kind to its wire name, in both directions. A non-empty field name makes data
// mandatory in `from_json` and is the member under which `to_json` puts it.
constexpr QueryName kQueryNames[] = {
    {Query::Kind::kRecorderMacStatus, "recorder_mac_status", ""},
    {Query::Kind::kRecorderMacFind, "recorder_mac_find", ""},
    {Query::Kind::kDiagnostics, "diagnostics", ""},
    {Query::Kind::kDiagnosticUpload, "diagnostic_upload", "diagnosis"},
    {Query::Kind::kSupport, "support", "input"},
};

const QueryName* query_name(std::string_view name) {
  for (const auto& entry : kQueryNames) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const QueryName& query_name(Query::Kind kind) {
  for (const auto& entry : kQueryNames) {
    if (entry.kind == kind) return entry;
  }
  // Reached only for a kind without a row. Index 2 is the diagnostics row, so moving rows changes
  // this fallback.
  return kQueryNames[2];
}

// A hook that can be set once and then read from any thread.
template <class Fn>
class SetOnce {
 public:
  // The first non-empty hook wins. An empty one is refused without using up the slot, so a real
  // hook can still follow.
  bool set(Fn fn) {
    std::lock_guard lock(mutex_);
    if (value_ || !fn) return false;
    value_ = std::make_shared<const Fn>(std::move(fn));
    return true;
  }
  // Hands out shared ownership under the lock, so the caller runs the hook after the lock is
  // released and a hook may itself call `get` without deadlock.
  std::shared_ptr<const Fn> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Fn> value_;
};

// A function-local static is built on first use, also when several threads arrive together, so a
// hook can be set during static initialization.
SetOnce<ResolveHook>& resolve_slot() {
  static SetOnce<ResolveHook> slot;
  return slot;
}

std::string with_app(std::string_view before, App app, std::string_view after) {
  return std::string(before) + std::string(display_name(app)) + std::string(after);
}

}  // namespace

std::string_view app_id(App app) { return info(app).id; }
std::string_view display_name(App app) { return info(app).name; }
const char* data_env(App app) { return info(app).env; }

std::optional<App> app_from_id(std::string_view id) {
  for (const App app : kApps) {
    if (app_id(app) == id) return app;
  }
  return std::nullopt;
}

std::string bundle_id(App app) { return std::string(VELTRA_BUNDLE_PREFIX) + "." + std::string(app_id(app)); }

// Returns an empty string when the record can't be written, so callers must treat empty text as
// failure.
std::string endpoint_text(const Endpoint& endpoint) {
  EndpointRecord record{endpoint.app, endpoint.port, std::vector<std::uint8_t>(endpoint.key.begin(), endpoint.key.end())};
  auto text = veltra_support::record::write_text(record);
  return text.ok() ? *text : std::string();
}

// Syntax errors, unknown apps and wrong key lengths all give the same text. Port 0 is accepted
// here; `contact` and `query` refuse it before connecting.
Result<Endpoint> parse_endpoint(std::string_view text) {
  veltra_support::record::ParseOptions options;
  options.max_bytes = kMaxEndpointBytes;
  auto record = veltra_support::record::read_text<EndpointRecord>(text, options);
  if (!record || record->key.size() != noise::kKeyBytes) return fail(kInvalidEndpoint);
  Endpoint endpoint;
  endpoint.app = record->app;
  endpoint.port = record->port;
  std::copy(record->key.begin(), record->key.end(), endpoint.key.begin());
  return endpoint;
}

// Accepts several spellings of one query: "diagnostics" and {"diagnostics": null} are equal, as
// are {"support": {"input": X}} and {"support": [X]}. The result holds no trace of the spelling;
// `to_json` gives the single canonical form.
std::optional<Query> Query::from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    const QueryName* name = query_name(value.get_ref<const std::string&>());
    // A bare name can't carry data, so "support" as a plain string is refused while "diagnostics"
    // passes.
    if (name == nullptr || !name->field.empty()) return std::nullopt;
    return Query{name->kind, nullptr};
  }
  // Exactly one member, because its key is the query name; a second one would make the choice
  // ambiguous.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto member = value.begin();
  const std::string& key = member.key();
  const nlohmann::json& data = member.value();
  const QueryName* name = query_name(key);
  if (name == nullptr) return std::nullopt;
  if (name->field.empty()) {
    if (!data.is_null()) return std::nullopt;
    return Query{name->kind, nullptr};
  }
  // The data record in its object form (other members ignored) or its array form.
  if (data.is_object()) {
    const auto found = data.find(std::string(name->field));
    if (found == data.end()) return std::nullopt;
    return Query{name->kind, *found};
  }
  if (data.is_array() && data.size() == 1) return Query{name->kind, data[0]};
  return std::nullopt;
}

// The canonical form, which both ends compare with: the server refuses a request whose query
// differs from it, and the client refuses an answer that doesn't repeat it. A change here must
// reach both apps together.
nlohmann::json Query::to_json() const {
  const QueryName& name = query_name(kind);
  if (name.field.empty()) return std::string(name.name);
  return nlohmann::json{{std::string(name.name), nlohmann::json{{std::string(name.field), data}}}};
}

// Applied on both sides: `query` calls it before connecting, and the server calls it before its
// handler sees the question. The first argument is the app that answers, not the one that asks.
bool query_allowed(App app, const Query& query) {
  switch (query.kind) {
    case Query::Kind::kDiagnostics: return true;
    case Query::Kind::kRecorderMacStatus:
    case Query::Kind::kRecorderMacFind: return app == App::kQuenmar;
    case Query::Kind::kDiagnosticUpload:
      // Answered only by Tavendro, and only for a diagnosis that passes the report's own check.
      return app == App::kTavendro && diagnostics::validate(query.data).ok();
    case Query::Kind::kSupport: {
      if (app != App::kTavendro || !query.data.is_object()) return false;
      std::string text;
      // `dump` throws on text that isn't valid UTF-8; such input is refused instead of letting the
      // exception out.
      try {
        text = query.data.dump();
      } catch (const nlohmann::json::exception&) {
        return false;
      }
      // Counts bytes of compact JSON for the whole input, not only the question: {"op":"answer"}
      // already takes 15, and exactly 4096 still passes.
      if (text.size() > kMaxSupportInputBytes) return false;
      const auto op = query.data.find("op");
      if (op == query.data.end() || !op->is_string()) return false;
      const auto& value = op->get_ref<const std::string&>();
      return value == "answer" || value == "remote" || value == "pending" || value == "diagnose" ||
             value == "remote_status";
    }
  }
  return false;
}

Result<std::filesystem::path> platform_dir(App app) {
  auto folder = veltra_support::platform_data_folder(bundle_id(app));
  if (!folder) return fail(kNoLocalStorage);
  return *std::move(folder);
}

Result<std::filesystem::path> app_dir(App app) {
  auto folder = veltra_support::data_folder(data_env(app), bundle_id(app));
  if (!folder) return fail(kNoLocalStorage);
  return *std::move(folder);
}

// An installed hook replaces the lookup completely: its result or error is returned as is, and no
// folder or file is read. Otherwise the file is read anew on each call, so a restarted app's new
// port and key are picked up.
Result<Endpoint> endpoint(App app) {
  if (auto hook = resolve_slot().get()) return (*hook)(app);
  VELTRA_ASSIGN(auto folder, app_dir(app));
  auto text = veltra_support::read_capped(folder / kEndpointFile, kMaxEndpointBytes);
  if (!text) {
    // An oversized file exists but can't be a valid endpoint, so it counts as invalid; the other
    // read errors are reported as an app that isn't active yet.
    if (text.error().kind == veltra_support::FileError::Kind::kTooLarge) return fail(kInvalidEndpoint);
    return fail(with_app("", app, " is nog niet actief"));
  }
  return parse_endpoint(*text);
}

Status contact(App app, const Endpoint& target, Request request) {
  // Checked before any connection, so an endpoint that names another app is never contacted with
  // this app's request.
  if (target.app != app || target.port == 0) return fail("Verkeerde appkoppeling");
  auto stream = TcpStream::connect_loopback(target.port, kConnectTimeout);
  if (!stream) return fail("App is afgesloten");
  // The endpoint's key goes into the handshake, so a process that merely took over an old port,
  // without that key, can't complete it.
  VELTRA_ASSIGN(auto channel, wire::Wire::connect_domain(std::move(stream).value(), target.key,
                                                         wire::Side::kInitiator, kDomain));
  VELTRA_TRY(channel.set_io_timeout(kContactTimeout));
  const std::string id(app_id(app));
  // Builds {"wake": "korvala"} or {"open": "korvala"}. The server compares the whole value, so an
  // extra member here would get the connection closed without an answer.
  VELTRA_TRY(channel.send(nlohmann::json{{request == Request::kOpen ? "open" : "wake", id}}));
  VELTRA_ASSIGN(auto answer, channel.read());
  // Only this exact object counts as success. An "error" text from the other app is passed on as
  // this call's own error, and anything else becomes the general text below.
  if (answer == nlohmann::json{{"ready", id}}) return {};
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail("App kon niet worden geactiveerd");
}

Result<nlohmann::json> query(App app, const Query& question) {
  VELTRA_ASSIGN(auto target, endpoint(app));
  // Runs after the endpoint lookup, so for an app without an endpoint the caller gets the lookup's
  // error even if the query isn't allowed either.
  if (!query_allowed(app, question) || target.app != app || target.port == 0) {
    return fail("Geen geverifieerde appstatuskoppeling");
  }
  auto stream = TcpStream::connect_loopback(target.port, kConnectTimeout);
  if (!stream) return fail(with_app("", app, " is niet bereikbaar op dit toestel"));
  VELTRA_ASSIGN(auto channel, wire::Wire::connect_domain(std::move(stream).value(), target.key,
                                                         wire::Side::kInitiator, kDomain));
  VELTRA_TRY(channel.set_io_timeout(detail::query_timeout(question)));
  const std::string id(app_id(app));
  // Made once and used twice: sent as the question, then compared with the query the answer
  // repeats.
  const nlohmann::json canonical = question.to_json();
  VELTRA_TRY(channel.send(nlohmann::json{{"app", id}, {"query", canonical}}));
  VELTRA_ASSIGN(auto answer, channel.read());
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
    const auto answered_app = answer.find("app");
    const auto answered_query = answer.find("query");
    const auto value = answer.find("value");
    // The answer must name the same app and repeat the same question before its value is used. A
    // null value counts as no answer, so a handler can't report "nothing" with null.
    if (answered_app != answer.end() && *answered_app == id && answered_query != answer.end() &&
        *answered_query == canonical && value != answer.end() && !value->is_null()) {
      return *value;
    }
  }
  return fail(with_app("", app, " gaf geen geverifieerd antwoord op deze appstatusvraag"));
}

bool set_resolve_hook(ResolveHook hook) { return resolve_slot().set(std::move(hook)); }

namespace detail {

std::chrono::milliseconds query_timeout(const Query& question) {
  return question.kind == Query::Kind::kDiagnosticUpload ? std::chrono::milliseconds(40'000)
                                                         : std::chrono::milliseconds(5'000);
}

std::string with_app(std::string_view before, App app, std::string_view after) {
  // The `companion::` prefix is needed: without it the call would find this function itself and
  // recurse forever.
  return companion::with_app(before, app, after);
}

}  // namespace detail

}  // namespace veltra_network::companion
