/*
 * Runs one request and one reply over a fresh connection, from both ends. The serving end speaks
 * first with a hello that carries a nonce; the asking end seals its request together with that
 * nonce, and the sealed reply must repeat it. `authenticated_reply` is the shared asking path
 * under `authenticate` and `exchange`, while `serve_as` greets and reads, and `answer` checks,
 * handles and replies. The member's code is the key in both directions.
 */
#include <korvala_core/peer/exchange.hpp>

#include <korvala_core/peer/digest.hpp>
#include <veltra_support/address_text.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::peer {
namespace {

using nlohmann::json;
using veltra_support::fail;

// Absent keys and non-objects read as null, so a chain of lookups needs just one type test at its
// end.
const json& at(const json& value, const char* key) {
  static const json null;
  if (!value.is_object()) return null;
  const auto it = value.find(key);
  return it == value.end() ? null : *it;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The timeouts are set before the stream is handed out, so the reads and writes of the callers are
// bounded.
veltra_support::Result<Stream> open_connection(std::uint32_t ip, std::uint16_t port) {
  VELTRA_ASSIGN(Stream stream, connect(ip, port));
  VELTRA_TRY(timeouts(stream));
  return stream;
}

}  // namespace

veltra_support::Result<json> authenticated_reply(std::uint32_t ip, std::uint16_t port, const std::string& code,
                                                 const json& request) {
  VELTRA_ASSIGN(Stream stream, open_connection(ip, port));
  VELTRA_ASSIGN(json hello, receive(stream));
  const json& nonce = at(hello, "nonce");
  // 36 is the length of a UUID in text form; only the length is checked here.
  if (!nonce.is_string() || nonce.get_ref<const std::string&>().size() != 36) return fail("Bandantwoord ongeldig");
  const json& member = at(request, "member");
  if (!member.is_string()) return fail("Bandlid ontbreekt");
  VELTRA_ASSIGN(json signed_part, seal(code, json{{"data", request}, {"nonce", nonce}}));
  // The member name also travels outside the seal, because the other end needs it to find the code
  // that opens the seal.
  VELTRA_TRY(send(stream, json{{"member", member}, {"signed", std::move(signed_part)}}));
  VELTRA_ASSIGN(json answer, receive(stream));
  VELTRA_ASSIGN(json reply, open(code, answer));
  // A reply recorded on an earlier connection opens with the same code but carries that
  // connection's nonce, and is refused here.
  if (at(reply, "nonce") != nonce || !nonce.is_string()) return fail("Verouderd bandantwoord");
  const json& coordinator = at(hello, "coordinator");
  // The hello is not sealed but the reply is, so this comparison confirms the coordinator that the
  // hello named. A null coordinator in the hello skips it.
  if (!coordinator.is_null() && at(reply, "coordinator") != coordinator) {
    return fail("Beheeridentiteit in bandantwoord wijkt af");
  }
  return reply;
}

veltra_support::Status authenticate(std::uint32_t ip, std::uint16_t port, const std::string& code,
                                    const std::string& member, const std::string& scene,
                                    const std::string& coordinator) {
  // The probe asks for no work of its own: a reply that opens shows that the other end holds the
  // same code.
  const json probe{{"display_protocol", kDisplayProtocol}, {"member", member}, {"probe", true}, {"scene", scene}};
  VELTRA_ASSIGN(json reply, authenticated_reply(ip, port, code, probe));
  const json& named = at(reply, "coordinator");
  // The identity is judged before the error text, so an error from another coordinator is not
  // passed on as if it came from the expected one.
  if (!named.is_string() || named.get_ref<const std::string&>() != coordinator) return fail("Andere beheeridentiteit");
  const json& error = at(reply, "error");
  if (error.is_string()) return fail(error.get<std::string>());
  return require_display_protocol(at(reply, "data"));
}

veltra_support::Result<json> exchange(std::uint32_t ip, std::uint16_t port, const std::string& code,
                                      const json& request) {
  VELTRA_ASSIGN(json reply, authenticated_reply(ip, port, code, request));
  const json& error = at(reply, "error");
  if (error.is_string()) return fail(error.get<std::string>());
  // A reply with neither "error" nor "data" succeeds with a JSON null.
  return at(reply, "data");
}

// Reads just the hello and sends nothing, so no code is needed. The result rests on what the other
// end says of itself; without a `coordinator` to compare, a well-formed nonce is enough.
bool manager_running(std::uint32_t ip, std::uint16_t port, const std::optional<std::string>& coordinator) {
  auto stream = open_connection(ip, port);
  if (!stream) return false;
  auto hello = receive(*stream);
  if (!hello) return false;
  const json& nonce = at(*hello, "nonce");
  if (!nonce.is_string() || !veltra_support::is_uuid_text(nonce.get_ref<const std::string&>())) return false;
  if (!coordinator) return true;
  const json& named = at(*hello, "coordinator");
  return named.is_string() && named.get_ref<const std::string&>() == *coordinator;
}

json hello(const std::optional<std::string>& coordinator, const std::string& nonce) {
  return json{{"coordinator", optional_text(coordinator)}, {"nonce", nonce}};
}

veltra_support::Status answer(Stream& stream, const json& message, const std::string& nonce,
                              const std::map<std::string, std::string>& codes,
                              const std::optional<std::string>& coordinator, const Handler& handler) {
  const json& name = at(message, "member");
  if (!name.is_string()) return fail("Bandlid ontbreekt");
  const auto code = codes.find(name.get<std::string>());
  if (code == codes.end()) return fail("Onbekend bandlid");
  VELTRA_ASSIGN(json payload, open(code->second, at(message, "signed")));
  const json& sealed_nonce = at(payload, "nonce");
  const json& data = at(payload, "data");
  const json& data_member = at(data, "member");
  // The outer name chose the code, so the sealed data must name the same member: a request sealed
  // with one member's code cannot act for another. The nonce ties it to this connection.
  if (!sealed_nonce.is_string() || sealed_nonce.get_ref<const std::string&>() != nonce || !data_member.is_string() ||
      data_member != name) {
    return fail("Bandbericht hoort bij een andere sessie");
  }
  // The handler runs only after all checks. Its failure is sealed and sent as "error"; the
  // failures before this point send no reply at all.
  auto result = handler(data);
  json reply = hello(coordinator, nonce);
  if (result) {
    reply["data"] = std::move(*result);
  } else {
    reply["error"] = result.error();
  }
  VELTRA_ASSIGN(json sealed_reply, seal(code->second, reply));
  return send(stream, sealed_reply);
}

veltra_support::Status serve_as(Stream& stream, const std::map<std::string, std::string>& codes,
                                const std::optional<std::string>& coordinator, const Handler& handler) {
  VELTRA_TRY(timeouts(stream));
  // A new nonce for each connection is what makes a sealed request usable on this one only.
  const std::string nonce = veltra_support::uuid_v4();
  VELTRA_TRY(send(stream, hello(coordinator, nonce)));
  VELTRA_ASSIGN(json message, receive(stream));
  return answer(stream, message, nonce, codes, coordinator, handler);
}

}  // namespace korvala_core::peer
