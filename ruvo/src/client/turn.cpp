// One streamed turn: the request, then either the event stream or a single value for the sink.
#include <veltra_ruvo/client.hpp>

#include <veltra_network/https_content_type.hpp>
#include <veltra_support/text.hpp>

#include "client/request.hpp"

namespace veltra_ruvo {
namespace {

namespace https = veltra_network::https;
using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using detail::success;

// Posts one turn and passes the answer to the caller's sink as it arrives. The reply head picks
// the path: a 2xx event stream is fed to an `EventReader` that calls the sink per event, and
// anything else is gathered and handed over once as "result" or "error". A refusal by the service
// therefore reaches the sink while the function itself succeeds; its own error covers bad ids or
// keys, client setup, no answer and a broken stream.
bool event_stream(const std::optional<std::string>& type) {
  constexpr std::string_view kType = "text/event-stream";
  return type && type->size() >= kType.size() && type->starts_with(kType) && veltra_support::valid_utf8(*type);
}

}  // namespace

Result<void, CallError> turn_inner(std::string_view origin, std::string_view token, std::string_view conversation,
                                   const json& body, const std::optional<std::string>& client_key, const Sink& sink) {
  // The id goes into the URL as it is and no route list is consulted, so this check is what keeps
  // it to one path segment.
  if (!uuid(conversation)) return fail(kUnknownConversationText);
  VELTRA_ASSIGN(https::Client http, client(origin, true));

  https::Request request;
  request.method = "POST";
  request.url = std::string(origin) + kServicePrefix + "/conversations/" + std::string(conversation) + "/turn";
  request.headers = detail::headers(token, "text/event-stream", client_key, true);
  request.body = detail::compact(body);

  long status = 0;
  bool streaming = false;
  std::string received;  // the single value's text when the reply is no event stream
  EventReader reader(sink);
  https::Receiver receiver;
  receiver.on_head = [&](const https::Head& head) {
    status = head.status;
    // An error status is gathered as text even when typed as an event stream, because `failure`
    // needs the body.
    streaming = success(status) && event_stream(https::head_content_type());
    return https::Flow::kContinue;
  };
  receiver.on_data = [&](std::string_view bytes) {
    if (streaming) return reader.feed(bytes) == EventReader::State::kReading ? https::Flow::kContinue : https::Flow::kStop;
    const std::size_t room = kMaxReplyBytes - received.size();
    received.append(bytes.substr(0, room));
    return bytes.size() > room ? https::Flow::kStop : https::Flow::kContinue;
  };
  const https::Outcome outcome = http.send(request, receiver);
  if (outcome == https::Outcome::kNoAnswer) return fail(offline());

  if (streaming) {
    EventReader::State state = reader.state();
    // A reader that has already stopped decides the result alone, since the transfer was then
    // halted from here. One still reading needs a complete transfer before `finish` may handle the
    // last line.
    if (state == EventReader::State::kReading) {
      if (outcome != https::Outcome::kComplete) return fail(kStreamBrokenText);
      state = reader.finish();
    }
    if (state == EventReader::State::kFailed) return fail(kStreamBrokenText);
    return {};
  }
  json value;
  if (!success(status)) {
    value = failure(status, received);
  } else {
    value = json::parse(received, nullptr, false);
    // An unreadable 2xx body becomes an empty object and goes out as "result".
    if (value.is_discarded()) value = json::object();
  }
  // `failure` always sets "error"; a 2xx object with that member is sent as an error too.
  const bool error = value.is_object() && value.contains("error");
  (void)sink(error ? "error" : "result", value);
  return {};
}

Result<void, CallError> turn_web(std::string_view origin, std::string_view token, std::string_view client_key,
                                 std::string_view conversation, const json& body, const Sink& sink) {
  if (!web_client_key(client_key)) return fail(kBadWebClientText);
  return turn_inner(origin, token, conversation, body, std::string(client_key), sink);
}

}  // namespace veltra_ruvo
