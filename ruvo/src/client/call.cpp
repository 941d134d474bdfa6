// One request to the assistant service: the client for the origin, the capped reply and the
// failure rule for non-2xx replies.
#include <veltra_ruvo/client.hpp>

#include <chrono>

#include <veltra_network/gateway.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/text.hpp>

#include "client/request.hpp"

namespace veltra_ruvo {
namespace {

namespace https = veltra_network::https;
using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using detail::success;

// Sends one request to the assistant service and turns what comes back into parsed JSON or an
// object with an "error" text. `call` and `call_web` both go through `call_inner`, which checks
// the route, has `client` set up the connection for the origin and gathers the reply in two
// receiver callbacks. A status outside 2xx ends in `failure`, which words the error. `client`,
// `failure` and the `detail` helpers also serve the streamed turn, so a change to them affects
// both.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kTurnTimeout{200};

// RFC 9110 token characters.
bool method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

json error_object(std::string text) { return json{{"error", std::move(text)}}; }

}  // namespace

// Admits two origins: the maker's, over HTTPS with the gateway settings, and the developer's
// loopback one, which `loopback` limits to plain http on 127.0.0.1. The comparison is on exact
// text, so another spelling of the same origin is refused.
Result<https::Client, CallError> client(std::string_view origin, bool streaming) {
  https::ClientBuilder builder;
  const auto maker = veltra_network::updates::origin();
  if (origin == maker.url) {
    builder.https_only();
    if (!maker.test_ca_pem.empty()) builder.trust_test_ca(maker.test_ca_pem);
    builder = streaming ? veltra_network::gateway::configure_ruvo(std::move(builder))
                        : veltra_network::gateway::configure(std::move(builder));
  } else {
    const auto developer = dev_origin();
    if (!loopback(origin) || !developer || *developer != origin) {
      return fail(origin_refusal());
    }
  }
  // Set after the branches so that the same limits hold for both origins; a streamed turn gets 200
  // seconds in total, a plain request 30.
  builder.connect_timeout(kConnectTimeout).total_timeout(streaming ? kTurnTimeout : kRequestTimeout);
  auto built = builder.build();
  if (!built) return fail(kClientFailedText);
  return std::move(built).value();
}

// Starts from the service's own object, so members such as "reason" or "expired" stay for the
// caller, while "error" and "status" are overwritten. A body that is no JSON object counts as
// empty. Example: 404 with {"reason":"x"} keeps "reason" and gains the 404 text and "status" 404.
json failure(long status, std::string_view body) {
  json object = json::parse(body, nullptr, false);
  if (!object.is_object()) object = json::object();
  std::string text;
  const auto found = object.find("error");
  if (found != object.end() && found->is_string()) {
    text = veltra_support::truncate_chars(found->get_ref<const std::string&>(), kMaxServiceErrorChars);
  } else if (status == 401) {
    text = "Apparaatcode is verlopen of ingetrokken; vraag Vrosk om een nieuwe";
  } else if (status == 404) {
    text = "Ruvo of dit gesprek bestaat niet (meer)";
  } else {
    text = "Ruvo gaf een fout (HTTP " + std::to_string(status) + ")";
  }
  object["error"] = std::move(text);
  object["status"] = status;
  return object;
}

namespace detail {

std::vector<https::Header> headers(std::string_view token, std::string_view accept,
                                   const std::optional<std::string>& client_key, bool with_body) {
  std::vector<https::Header> list{{"Authorization", "Bearer " + std::string(token)},
                                  {"Accept", std::string(accept)},
                                  {"User-Agent", kUserAgent}};
  if (client_key) list.push_back({"X-Ruvo-Web-Client", *client_key});
  if (with_body) list.push_back({"Content-Type", "application/json"});
  return list;
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw here.
std::string compact(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace detail

Result<json, json> call_inner(std::string_view origin, std::string_view token, std::string_view method,
                              std::string_view path, const std::optional<json>& body,
                              const std::optional<std::string>& client_key) {
  // With a client key the desktop list is skipped, because `call_web` has already applied the
  // narrower web list. A new caller that passes a key has to check the route itself.
  if (!client_key && !allowed(method, path)) return fail(error_object(kRefusedText));
  auto built = client(origin, false);
  if (!built) return fail(error_object(built.error()));
  if (!method_token(method)) return fail(error_object(kBadMethodText));

  https::Request request;
  request.method = std::string(method);
  request.url = std::string(origin) + kServicePrefix + std::string(path);
  request.headers = detail::headers(token, "application/json", client_key, body.has_value());
  if (body) request.body = detail::compact(*body);

  // Reads one byte past the cap of a 2xx reply to tell "too large"; an error reply is read up
  // to the cap and what came counts.
  long status = 0;
  bool too_large = false;
  std::string received;
  https::Receiver receiver;
  receiver.on_head = [&](const https::Head& head) {
    status = head.status;
    // A declared length above the cap ends a 2xx reply before its body is read. An error reply
    // goes on, since its first bytes may hold the error text.
    if (success(status) && head.content_length && *head.content_length > kMaxReplyBytes) {
      too_large = true;
      return https::Flow::kStop;
    }
    return https::Flow::kContinue;
  };
  receiver.on_data = [&](std::string_view bytes) {
    // `received` never grows past the cap, so this cannot wrap. A reply of exactly the cap passes;
    // one more byte finds room 0 and stops.
    const std::size_t room = kMaxReplyBytes - received.size();
    if (bytes.size() > room) {
      received.append(bytes.substr(0, room));
      too_large = success(status);
      return https::Flow::kStop;
    }
    received.append(bytes);
    return https::Flow::kContinue;
  };
  const https::Outcome outcome = built->send(request, receiver);
  // The order matters. Without an answer `status` is still 0; an error reply counts even when cut
  // off; and size is tested before the outcome, so a reply stopped above is reported as too large
  // whatever outcome the stop gives.
  if (outcome == https::Outcome::kNoAnswer) return fail(error_object(offline()));
  if (!success(status)) return fail(failure(status, received));
  if (too_large) return fail(error_object(kReplyTooLargeText));
  if (outcome != https::Outcome::kComplete) return fail(error_object(kReplyBrokenText));
  json value = json::parse(received, nullptr, false);
  // An empty 2xx body is no JSON text either and ends here.
  if (value.is_discarded()) return fail(error_object(kReplyUnreadableText));
  return value;
}

// Reduces the error object to its text; "status" and the other members are lost to desktop
// callers.
Result<json, CallError> call(std::string_view origin, std::string_view token, std::string_view method,
                             std::string_view path, const std::optional<json>& body) {
  auto reply = call_inner(origin, token, method, path, body, std::nullopt);
  if (reply) return std::move(reply).value();
  const json& error = reply.error();
  const auto text = error.find("error");
  if (text != error.end() && text->is_string()) return fail(text->get<std::string>());
  return fail(kNotReachableText);
}

Result<json, json> call_web(std::string_view origin, std::string_view token, std::string_view client_key,
                            std::string_view method, std::string_view path, const std::optional<json>& body) {
  if (!web_client_key(client_key) || !web_allowed(method, path)) return fail(error_object(kWebRefusedText));
  return call_inner(origin, token, method, path, body, std::string(client_key));
}

}  // namespace veltra_ruvo
