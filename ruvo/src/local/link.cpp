// The local tools link: its endpoint file, the caller side of one request and the probe.
#include <veltra_ruvo/local/link.hpp>

#include <algorithm>
#include <vector>

#include <veltra_network/companion.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_ruvo/local/validate.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/record.hpp>

namespace veltra_ruvo::local {
namespace {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

constexpr std::chrono::milliseconds kConnectTimeout{800};
constexpr std::chrono::seconds kIoTimeout{12};
constexpr std::chrono::milliseconds kProbeConnectTimeout{200};
constexpr std::chrono::seconds kProbeIoTimeout{2};
constexpr const char* kNotReadyText = "Ruvo-app nog niet gereed";
constexpr const char* kInvalidEndpointText = "Lokale koppeling ongeldig";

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

std::size_t compact_size(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

bool profile_read(const json& request) {
  return request.is_object() && request.value("op", json()) == "read" &&
         request.value("tool", json()) == "korvala_member_profile";
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view text) {
  // A JSON object only: the record reader's array form is no endpoint file.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return fail(kInvalidEndpointText);
  auto record = veltra_support::record::read_text<EndpointRecord>(text, {.max_bytes = kMaxEndpointBytes});
  if (!record || record->key.size() != 32) return fail(kInvalidEndpointText);
  Endpoint endpoint{record->port, {}};
  std::copy(record->key.begin(), record->key.end(), endpoint.key.begin());
  return endpoint;
}

std::string endpoint_text(const Endpoint& endpoint) {
  const EndpointRecord record{endpoint.port, std::vector<std::uint8_t>(endpoint.key.begin(), endpoint.key.end())};
  return veltra_support::record::write_json(record).dump();
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  auto text = veltra_support::read_capped(path, kMaxEndpointBytes);
  if (!text) {
    switch (text.error().kind) {
      case veltra_support::FileError::Kind::kNotFound: return fail(kNoEndpointText);
      case veltra_support::FileError::Kind::kIo: return fail("App niet beschikbaar");
      default: return fail(kInvalidEndpointText);
    }
  }
  return parse_endpoint(*text);
}

Result<Endpoint> desktop_endpoint(std::string_view app) {
  using veltra_network::companion::App;
  if (app != "tavendro" && app != "korvala") return fail("Onbekende app");
  auto folder = veltra_network::companion::platform_dir(app == "tavendro" ? App::kTavendro : App::kKorvala);
  if (!folder) return fail("Appopslag ontbreekt");
  return endpoint_file(*folder / kEndpointFile);
}

Result<json> request_as(const Endpoint& endpoint, const std::string& actor, const json& request) {
  VELTRA_TRY(validate(request));
  auto stream = veltra_network::TcpStream::connect_loopback(endpoint.port, kConnectTimeout);
  if (!stream) return fail(kNotRunningText);
  VELTRA_ASSIGN(auto channel, veltra_network::wire::Wire::connect_domain(std::move(*stream), endpoint.key,
                                                                       veltra_network::wire::Side::kInitiator, kDomain));
  VELTRA_TRY(channel.set_io_timeout(kIoTimeout));
  VELTRA_TRY(channel.send(json{{"actor", actor}, {"body", request}}));
  auto answer = channel.read();
  if (!answer) {
    if (request["op"] == "execute") {
      return fail("Uitkomst onzeker: " + answer.error() + ". Niet herhalen; lees eerst de actuele stand.");
    }
    return fail(answer.error());
  }
  if (compact_size(*answer) > (profile_read(request) ? kMaxProfileAnswerBytes : kMaxAnswerBytes)) {
    return fail("Antwoord te groot");
  }
  if (answer->is_object()) {
    const auto error = answer->find("error");
    if (error != answer->end() && error->is_string()) return fail(error->get<std::string>());
    const auto value = answer->find("value");
    if (value != answer->end()) return *value;
  }
  return json(nullptr);
}

veltra_support::Status probe(const Endpoint& endpoint) {
  auto stream = veltra_network::TcpStream::connect_loopback(endpoint.port, kProbeConnectTimeout);
  if (!stream) return fail(kNotReadyText);
  VELTRA_ASSIGN(auto channel, veltra_network::wire::Wire::connect_domain(std::move(*stream), endpoint.key,
                                                                       veltra_network::wire::Side::kInitiator, kDomain));
  VELTRA_TRY(channel.set_io_timeout(kProbeIoTimeout));
  VELTRA_TRY(channel.send(json{{"actor", kReadinessActor}, {"body", {{"op", "ping"}}}}));
  VELTRA_ASSIGN(const json answer, channel.read());
  if (answer.is_object()) {
    const auto value = answer.find("value");
    if (value != answer.end() && value->is_object() && value->value("ready", json()) == true) return {};
  }
  return fail(kNotReadyText);
}

}  // namespace veltra_ruvo::local
