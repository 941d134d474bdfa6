// The request links' endpoint file, the caller's side of one exchange and the server. Requests
// the server will not serve are closed without a word.
#include <veltra_network/request_link.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

namespace veltra_network::request_link {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// How long one wait for a connection may last, and the pause used while the link is closed; both
// are handed to the listener in Server::start().
constexpr std::chrono::milliseconds kAcceptWait{40};
constexpr std::chrono::milliseconds kClosedPause{100};

// The file's record as read: the key's length is checked after reading.
struct EndpointRecord {
  std::uint16_t port = 0;
  std::vector<std::uint8_t> key;
};

constexpr auto record_fields(veltra_support::record::Tag<EndpointRecord>) {
  using veltra_support::record::field;
  return std::make_tuple(field("port", &EndpointRecord::port), field("key", &EndpointRecord::key));
}

constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<EndpointRecord>) {
  return {.deny_unknown = true, .exact_array = true};
}

}  // namespace

// Malformed text, a wrong key length and a file that is not an object all end in the same message.
Result<Endpoint> parse_endpoint(std::string_view text, std::size_t max_bytes) {
  // A JSON object only: the record reader's array form is no endpoint file.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return fail(kInvalidEndpointText);
  auto record = veltra_support::record::read_text<EndpointRecord>(text, {.max_bytes = max_bytes});
  // The length must be settled before the copy below, which writes as many bytes as the record
  // holds into the endpoint's own key.
  if (!record || record->key.size() != 32) return fail(kInvalidEndpointText);
  Endpoint endpoint{record->port, {}};
  std::copy(record->key.begin(), record->key.end(), endpoint.key.begin());
  return endpoint;
}

// Writes the form that parse_endpoint() reads back, with the key as an array of numbers.
std::string endpoint_text(const Endpoint& endpoint) {
  const EndpointRecord record{endpoint.port, std::vector<std::uint8_t>(endpoint.key.begin(), endpoint.key.end())};
  return veltra_support::record::write_json(record).dump();  // numbers only
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = veltra_support::read_capped(path, max_bytes);
  if (!text) {
    // A missing file and a read error get their own messages; other failures, such as a file that
    // is over the limit, count as an invalid endpoint.
    switch (text.error().kind) {
      case veltra_support::FileError::Kind::kNotFound: return fail(kNoEndpointText);
      case veltra_support::FileError::Kind::kIo: return fail("App niet beschikbaar");
      default: return fail(kInvalidEndpointText);
    }
  }
  return parse_endpoint(*text, max_bytes);
}

Result<Endpoint> desktop_endpoint(std::string_view app, std::string_view file_name, std::size_t max_bytes) {
  using companion::App;
  // Only these two names are accepted, so the choice on the next line can treat anything but
  // tavendro as korvala.
  if (app != "tavendro" && app != "korvala") return fail("Onbekende app");
  auto folder = companion::platform_dir(app == "tavendro" ? App::kTavendro : App::kKorvala);
  if (!folder) return fail("Appopslag ontbreekt");
  return endpoint_file(*folder / file_name, max_bytes);
}

// Counts the bytes of the JSON without whitespace: {"value":1} is 11. Invalid UTF-8 is replaced,
// because the default handler would throw.
std::size_t compact_size(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// One connection carries one request and one answer. The Step in a Failure tells the caller how
// far the exchange came.
std::variant<json, Failure> exchange(const Endpoint& endpoint, const Call& call, const std::string& actor,
                                     const json& body) {
  auto stream = TcpStream::connect_loopback(endpoint.port, call.connect_timeout);
  if (!stream) return Failure{Step::kConnect, "De andere VELTRA-app is niet actief; open die op dit toestel"};
  auto channel = wire::Wire::connect_domain(std::move(*stream), endpoint.key, wire::Side::kInitiator, call.domain);
  if (!channel) return Failure{Step::kBeforeAnswer, channel.error()};
  if (auto set = channel->set_io_timeout(call.io_timeout); !set) return Failure{Step::kBeforeAnswer, set.error()};
  if (auto sent = channel->send(json{{"actor", actor}, {"body", body}}); !sent) {
    return Failure{Step::kBeforeAnswer, sent.error()};
  }
  auto answer = channel->read();
  // From here the request has been sent, so the handler may have run even though no answer
  // arrived. Repeating the call could carry it out twice.
  if (!answer) return Failure{Step::kAnswer, answer.error()};
  // An {"error": ...} object from the server is returned here as an answer too; Failure covers
  // only the exchange itself.
  return std::move(*answer);
}

namespace {

struct State {
  Link link;
  Handler handler;
};

// No value means the connection closes without an answer; a request that is well formed but
// refused gets an "error" object instead.
std::optional<json> answer_of(const State& state, const json& request, const std::atomic<bool>& stopping) {
  if (!request.is_object()) return std::nullopt;
  const auto actor = request.find("actor");
  if (actor == request.end() || !actor->is_string()) return std::nullopt;
  const std::string& name = actor->get_ref<const std::string&>();
  // The limit counts bytes, not characters. A request that arrives while the server is stopping is
  // dropped here as well.
  if (name.empty() || name.size() > state.link.limits.max_actor_bytes || stopping.load()) return std::nullopt;
  const auto found = request.find("body");
  // A missing body is treated as null and still goes to the validator and the handler.
  const json body = found == request.end() ? json(nullptr) : *found;
  // Answered before validation, so a ping works without a handler. The body must match exactly;
  // with one more field it is handled as an ordinary request.
  if (body == json{{"op", "ping"}}) return json{{"value", {{"ready", true}}}};
  if (state.link.validate) {
    if (auto valid = state.link.validate(body); !valid) return json{{"error", valid.error()}};
  }
  // This failure stands when no handler was given.
  Result<json> value = fail(state.link.texts.no_handler);
  try {
    if (state.handler) value = state.handler(name, body);
  } catch (...) {
    value = fail(state.link.texts.handler_failed);
  }
  json answer = value ? json{{"value", std::move(*value)}} : json{{"error", value.error()}};
  // The whole answer is measured, wrapper included. An oversized one is replaced by a short error,
  // so the caller still hears back although the handler has already run.
  if (compact_size(answer) > state.link.limits.max_answer_bytes) return json{{"error", "Antwoord te groot"}};
  return answer;
}

void serve(const State& state, const Key& key, TcpStream stream, const std::atomic<bool>& stopping) {
  auto channel = wire::Wire::connect_domain(std::move(stream), key, wire::Side::kResponder, state.link.domain);
  if (!channel) return;
  auto request = channel->read();
  if (!request) return;
  const auto answer = answer_of(state, *request, stopping);
  // A failed send is ignored: the exchange is over and nobody is left to tell.
  if (answer) (void)channel->send(*answer);
}

}  // namespace

Result<Server> Server::start(const std::filesystem::path& folder, Link link, Handler handler,
                             std::shared_ptr<const loopback::Listener::OpenPredicate> open,
                             std::shared_ptr<veltra_support::Clock> clock) {
  // Shared ownership, because the connection callback below holds a copy and uses the state after
  // start() has returned.
  auto state = std::make_shared<State>();
  state->link = std::move(link);
  state->handler = std::move(handler);
  // link has been moved from, so its settings are read through the state from here on.
  const Link& made = state->link;
  const std::size_t max_endpoint_bytes = made.limits.max_endpoint_bytes;
  auto running = loopback::start_published(
      {.folder = folder,
       .file_name = made.endpoint_file,
       .max_endpoint_bytes = max_endpoint_bytes,
       .text = [](std::uint16_t port, const Key& key) { return endpoint_text(Endpoint{port, key}); },
       .key_of = [max_endpoint_bytes](std::string_view text) -> std::optional<Key> {
         // Uses the same size limit and rules as a caller reading the file, so a text that callers
         // could not use yields no key.
         auto endpoint = parse_endpoint(text, max_endpoint_bytes);
         if (!endpoint) return std::nullopt;
         return endpoint->key;
       },
       .options = {.accept_wait = kAcceptWait,
                   .max_connections = made.limits.max_connections,
                   .open = std::move(open),
                   .closed_pause = kClosedPause,
                   .clock = std::move(clock)},
       .texts = {.start_failed = made.texts.start_failed,
                 .unavailable = made.texts.unavailable,
                 .no_port = "Lokale poort ontbreekt",
                 .no_folder = "Appopslag niet beschikbaar",
                 .not_saved = "Lokale koppeling niet opgeslagen"}},
      [state](const Key& key, TcpStream stream, const std::atomic<bool>& stopping) {
        // The state is only read here, through a const reference, but the handler it holds is
        // called once for each request that passes the checks.
        serve(*state, key, std::move(stream), stopping);
      });
  if (!running) return fail(std::move(running).error());
  return Server(std::move(*running));
}

}  // namespace veltra_network::request_link
