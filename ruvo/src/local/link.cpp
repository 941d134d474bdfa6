// The local tools link: its endpoint file, the caller side of one request and the probe.
#include <veltra_ruvo/local/link.hpp>

#include <variant>

#include <veltra_ruvo/local/validate.hpp>

namespace veltra_ruvo::local {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// An ordinary request gets more patience than the probe: 800 ms against 200 ms to connect, 12 s
// against 2 s for input and output.
constexpr std::chrono::milliseconds kConnectTimeout{800};
constexpr std::chrono::seconds kIoTimeout{12};
constexpr std::chrono::milliseconds kProbeConnectTimeout{200};
constexpr std::chrono::seconds kProbeIoTimeout{2};
constexpr const char* kNotReadyText = "Ruvo-app nog niet gereed";

namespace request_link = veltra_network::request_link;

std::size_t compact_size(const json& value) { return request_link::compact_size(value); }

// The three endpoint readers below share this conversion to the link's own type; a failed read is
// passed on as a failure.
Result<Endpoint> own_form(Result<request_link::Endpoint> read) {
  VELTRA_ASSIGN(const auto endpoint, std::move(read));
  return Endpoint{endpoint.port, endpoint.key};
}

request_link::Endpoint link_form(const Endpoint& endpoint) { return {endpoint.port, endpoint.key}; }

// The object test comes first because value() throws on other types; an absent op or tool falls
// back to null and compares unequal.
bool profile_read(const json& request) {
  return request.is_object() && request.value("op", json()) == "read" &&
         request.value("tool", json()) == "korvala_member_profile";
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view text) {
  return own_form(request_link::parse_endpoint(text, kMaxEndpointBytes));
}

std::string endpoint_text(const Endpoint& endpoint) { return request_link::endpoint_text(link_form(endpoint)); }

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  return own_form(request_link::endpoint_file(path, kMaxEndpointBytes));
}

Result<Endpoint> desktop_endpoint(std::string_view app) {
  return own_form(request_link::desktop_endpoint(app, kEndpointFile, kMaxEndpointBytes));
}

// Validates before the exchange, so a malformed request is never sent. Success is the answer's
// value, or null when the answer holds neither a string error nor a value.
Result<json> request_as(const Endpoint& endpoint, const std::string& actor, const json& request) {
  using request_link::Failure;
  using request_link::Step;
  VELTRA_TRY(validate(request));
  auto exchanged = request_link::exchange(
      link_form(endpoint), {.domain = kDomain, .connect_timeout = kConnectTimeout, .io_timeout = kIoTimeout}, actor, request);
  if (auto* failure = std::get_if<Failure>(&exchanged)) {
    // Validation has guaranteed op, which indexing a const object needs. An execute that fails at
    // the answer step may already have taken effect, so its caller is told to read the current
    // state and not to repeat it. Other operations just get the failure text.
    if (failure->step == Step::kAnswer && request["op"] == "execute") {
      return fail("Uitkomst onzeker: " + failure->text + ". Niet herhalen; lees eerst de actuele stand.");
    }
    return fail(std::move(failure->text));
  }
  const json& answer = std::get<json>(exchanged);
  if (compact_size(answer) > (profile_read(request) ? kMaxProfileAnswerBytes : kMaxAnswerBytes)) {
    return fail("Antwoord te groot");
  }
  if (answer.is_object()) {
    const auto error = answer.find("error");
    // An error text wins over a value in the same answer; an error that is not a string is
    // ignored.
    if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
    const auto value = answer.find("value");
    if (value != answer.end()) return *value;
  }
  return json(nullptr);
}

veltra_support::Status probe(const Endpoint& endpoint) {
  using request_link::Failure;
  using request_link::Step;
  auto exchanged = request_link::exchange(
      link_form(endpoint), {.domain = kDomain, .connect_timeout = kProbeConnectTimeout, .io_timeout = kProbeIoTimeout},
      kReadinessActor, json{{"op", "ping"}});
  if (auto* failure = std::get_if<Failure>(&exchanged)) {
    // Only a failed connect is reported as not ready; a failure at a later step keeps its own
    // text.
    return fail(failure->step == Step::kConnect ? std::string(kNotReadyText) : std::move(failure->text));
  }
  const json& answer = std::get<json>(exchanged);
  if (answer.is_object()) {
    const auto value = answer.find("value");
    // Only the boolean true counts: an absent ready or the string "true" falls through to the
    // not-ready failure.
    if (value != answer.end() && value->is_object() && value->value("ready", json()) == true) return {};
  }
  return fail(kNotReadyText);
}

}  // namespace veltra_ruvo::local
