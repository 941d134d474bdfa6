// One admitted request on its "ruvo-web" thread: the service's web protocol check, then the
// request by kind. Frames other than the closing "error" and "end" are sent from here.
#include <veltra_ruvo/web/relay.hpp>

#include <algorithm>
#include <array>

#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

#include "job.hpp"
#include "shared.hpp"
#include <veltra_ruvo/client.hpp>

namespace veltra_ruvo::web {

using nlohmann::json;

namespace {

// How long one successful protocol check stands for the next requests with the same origin and
// token. check_protocol compares whole seconds, so an age of 59.9 s counts as 59 and still passes,
// while 60 s asks the service again.
constexpr auto kMemoLife = std::chrono::seconds(60);
// The largest buffer that may still wait: turn() holds text up to and including 4,095 bytes, so
// the 4,096th byte sends it whatever the time.
constexpr std::size_t kTextFlushBytes = 4'095;
constexpr auto kTextFlushAfter = std::chrono::milliseconds(150);
constexpr std::size_t kMaxWebNameChars = 40;
constexpr const char* kWrongRole = "Ruvo-rol klopt niet; gestopt.";

// The desktop's technical tools; a web member's turn that calls one is stopped.
constexpr std::array<std::string_view, 9> kTechnicalTools = {
    "read_log",         "iem_listen",       "switch_user",         "scene_action",       "export_config",
    "set_config_value", "recorder_control", "propose_mix_change", "read_admin_overview"};

// Gives a shared null for a value that is no object or lacks the member, so lookups can be nested
// and compared without type checks. The result is a reference into the given value and must not
// outlive it.
const json& member_of(const json& value, const char* name) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto found = value.find(name);
  return found == value.end() ? kNull : *found;
}

// The copying form of member_of, for building a frame: an absent member goes out as an explicit
// null instead of being left out.
json value_or_null(const json& value, const char* name) { return member_of(value, name); }

// The zero byte between the two parts keeps different pairs apart: origin "ab" with token "c"
// would otherwise hash like "a" with "bc". The memo holds this hash instead of the token itself.
std::string fingerprint(const std::string& origin, const std::string& token) {
  std::string text = origin;
  text.push_back('\0');
  text.append(token);
  return veltra_support::hex_lower(veltra_support::sha256(text));
}

// Looks through "tool_calls" for a tool that a web member may not use. A missing or non-array list
// counts as no calls, and an entry whose name is not a string is passed over.
bool technical_call(const json& data) {
  const json& calls = member_of(data, "tool_calls");
  if (!calls.is_array()) return false;
  return std::any_of(calls.begin(), calls.end(), [](const json& call) {
    const json& name = member_of(call, "name");
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    if (std::find(kTechnicalTools.begin(), kTechnicalTools.end(), text) != kTechnicalTools.end()) return true;
    // "reconnect" is judged by its target: {"target":"mixer"} stops the turn, another target or
    // none does not.
    return text == "reconnect" && member_of(member_of(call, "input"), "target") == "mixer";
  });
}

// The route below "/conversations/<id>/" of the kinds that post their body as it is.
const char* posted_route(std::string_view kind) {
  if (kind == "ruvo/evening") return "evening";
  if (kind == "ruvo/help-prepare") return "help/prepare";
  if (kind == "ruvo/help-execute") return "help/execute";
  if (kind == "ruvo/agenda-prepare") return "agenda/prepare";
  if (kind == "ruvo/agenda-execute") return "agenda/execute";
  // Null is not a refusal: use() then goes on to "ruvo/view" and, for the remaining kinds, to a
  // turn.
  return nullptr;
}

}  // namespace

// A returned value is the error that the caller has to report. No value means nothing is left to
// report: the result was sent, the browser went away, or a turn closed its own stream with
// "failed".
std::optional<json> Relay::run(Job& job) {
  const auto& kind = job.request.path;
  // Status comes before the protocol check because it makes the same service call itself and
  // renews the memo from the reply.
  if (kind == "ruvo/status") return status(job);
  if (auto failed = check_protocol(job)) return failed;
  if (job.sink.cancelled()) return std::nullopt;
  if (kind == "ruvo/forget") {
    // The local record goes first; if that fails, cleanup is not started and the browser gets no
    // "forgotten" result.
    if (auto forgotten = forget(job.key); !forgotten.ok()) return error(forgotten.error());
    cleanup(job.target.origin, job.target.token);
    job.sink.event("result", {{"forgotten", true}});
    return std::nullopt;
  }
  if (kind == "ruvo/open") return open(job);
  return use(job);
}

std::optional<json> Relay::check_protocol(Job& job) {
  {
    // The lock covers just the look at the memo and ends with this block. remember_protocol takes
    // the same lock after the service call, so it must be free by then, and other threads need not
    // wait for the network.
    auto held = state_.lock();
    if (!held) return error(kBusyLock);
    const auto& memo = (*held)->protocol_memo;
    if (memo && memo->fingerprint == fingerprint(job.target.origin, job.target.token) &&
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock->steady_now() - memo->at) < kMemoLife) {
      return std::nullopt;
    }
  }
  auto reply = options_.service.call(job.target.origin, job.target.token, job.key, "GET", "", std::nullopt);
  if (!reply.ok()) return std::move(reply).error();
  if (!remember_protocol(job.target.origin, job.target.token, *reply)) {
    return error("De Ruvo-server ondersteunt deze webkoppeling nog niet. Laat Vrosk de server bijwerken.");
  }
  return std::nullopt;
}

// Accepts the reply when it names channel "web" and role "member", and stamps the memo with the
// current time. There is one memo, so another origin or token replaces the previous entry.
bool Relay::remember_protocol(const std::string& origin, const std::string& token, const json& reply) {
  auto held = state_.lock();
  if (!held) return false;
  auto& memo = (*held)->protocol_memo;
  if (member_of(reply, "channel") == "web" && member_of(reply, "role") == "member") {
    memo = State::Memo{fingerprint(origin, token), options_.clock->steady_now()};
    return true;
  }
  // An unfit reply also removes an earlier approval, so the next request has to ask the service
  // again instead of passing on the old memo.
  memo.reset();
  return false;
}

std::optional<json> Relay::status(Job& job) {
  auto reply = options_.service.call(job.target.origin, job.target.token, job.key, "GET", "", std::nullopt);
  if (!reply.ok()) return std::move(reply).error();
  const bool confirmed = remember_protocol(job.target.origin, job.target.token, *reply);
  // "ready" needs both the confirmed web protocol and a literal true from the service; a missing
  // member or a value such as 1 gives false.
  job.sink.event("result", {{"ready", confirmed && member_of(*reply, "ready") == true},
                            {"role", "member"},
                            {"knowledge_version", value_or_null(*reply, "knowledge_version")},
                            {"max_rounds", value_or_null(*reply, "max_rounds")},
                            {"via", job.target.client}});
  return std::nullopt;
}

// Resumes the conversation stored for this key or makes a new one. An expired or closed
// conversation is forgotten and replaced within the same request, which the browser sees as
// "created" true.
std::optional<json> Relay::open(Job& job) {
  auto stored = record_of(job.key);
  if (!stored.ok()) return error(stored.error());
  if (!*stored) return create_conversation(job);
  const std::string id = **stored;
  auto reply = options_.service.call(job.target.origin, job.target.token, job.key, "GET", "/conversations/" + id,
                                     std::nullopt);
  if (!reply.ok()) {
    // Other failures, such as a lost connection, keep the record, so that a later open can still
    // find the conversation.
    if (!expired(reply.error())) return std::move(reply).error();
    if (auto forgotten = forget(job.key); !forgotten.ok()) return error(forgotten.error());
    return create_conversation(job);
  }
  const json& found = member_of(*reply, "conversation");
  if (member_of(found, "state") == "closed") {
    if (auto forgotten = forget(job.key); !forgotten.ok()) return error(forgotten.error());
    return create_conversation(job);
  }
  if (member_of(found, "role") == "member") {
    job.sink.event("result", {{"id", id}, {"role", "member"}, {"expires_at", value_or_null(found, "expires_at")},
                              {"created", false}});
    return std::nullopt;
  }
  // Neither closed nor a member's: the record is dropped and the request ends with an error
  // instead of a replacement, so this conversation is not resumed by the next open.
  if (auto forgotten = forget(job.key); !forgotten.ok()) return error(forgotten.error());
  return error(kWrongRole);
}

std::optional<json> Relay::create_conversation(Job& job) {
  // Room is made before the service is asked, so that a full or unusable store fails before a
  // conversation exists there.
  if (auto room = make_room(); !room.ok()) return error(room.error());
  cleanup(job.target.origin, job.target.token);
  // Last point at which a departed browser costs nothing: after the POST the service has a
  // conversation to keep.
  if (job.sink.cancelled()) return std::nullopt;
  const auto& claims = job.request.claims;
  json body = {{"channel", "web"},
               {"app", namespace_ == "mix" ? "korvala" : "tavendro"},
               {"web_name", veltra_support::truncate_chars(job.request.name, kMaxWebNameChars)}};
  if (claims.member) body["member"] = *claims.member;
  auto reply = options_.service.call(job.target.origin, job.target.token, job.key, "POST", "/conversations", body);
  if (!reply.ok()) return std::move(reply).error();
  const json& id = member_of(*reply, "id");
  // The id becomes part of later request paths and of the stored record, so its form is checked
  // before either use.
  if (!id.is_string() || !veltra_ruvo::uuid(id.get_ref<const std::string&>())) return error("Ongeldig Ruvo-gesprek");
  const std::string conversation_id = id.get<std::string>();
  // A conversation with another role is deleted at the service again before the error is returned.
  // The outcome of that deletion is ignored, as the request fails either way.
  if (member_of(*reply, "role") != "member") {
    (void)options_.service.call(job.target.origin, job.target.token, job.key, "DELETE",
                                "/conversations/" + conversation_id, std::nullopt);
    return error(kWrongRole);
  }
  // The record is written before the result goes out, so an id that the browser receives can be
  // found by its next request.
  if (auto kept = update(job.key, conversation_id, claims.issuer, claims.expires); !kept.ok()) {
    return error(kept.error());
  }
  job.sink.event("result", {{"id", conversation_id}, {"role", "member"},
                            {"expires_at", value_or_null(*reply, "expires_at")}, {"created", true}});
  return std::nullopt;
}

// Handles the kinds that need an existing conversation. The id comes from the record under
// job.key, not from the request.
std::optional<json> Relay::use(Job& job) {
  auto stored = conversation(job.key);
  if (!stored.ok()) return std::move(stored).error();
  const std::string id = *stored;
  if (auto touched = touch(job.key); !touched.ok()) return error(touched.error());
  const auto& kind = job.request.path;
  if (const char* route = posted_route(kind)) {
    auto reply = options_.service.call(job.target.origin, job.target.token, job.key, "POST",
                                       "/conversations/" + id + "/" + route, job.request.body);
    if (!reply.ok()) return std::move(reply).error();
    job.sink.event("result", std::move(*reply));
    return std::nullopt;
  }
  if (kind == "ruvo/view") {
    auto reply = options_.service.call(job.target.origin, job.target.token, job.key, "GET", "/conversations/" + id,
                                       std::nullopt);
    if (!reply.ok()) {
      // Unlike open(), a view of an expired conversation makes no new one: it drops the record and
      // still returns the error.
      if (expired(reply.error())) (void)forget(job.key);
      return std::move(reply).error();
    }
    // The role is checked before the reply is passed on, so the content of a conversation with
    // another role does not reach the browser.
    if (member_of(member_of(*reply, "conversation"), "role") == "member") {
      job.sink.event("result", std::move(*reply));
      return std::nullopt;
    }
    if (auto forgotten = forget(job.key); !forgotten.ok()) return error(forgotten.error());
    return error(kWrongRole);
  }
  return turn(job, id);
}

std::optional<json> Relay::turn(Job& job, const std::string& conversation) {
  json body = job.request.body;
  if (body.contains("message") && !body.contains("context")) body["context"] = json::object();
  // The app name is set here over whatever the browser sent. A message without a context gets an
  // empty one first, so that it carries the name too.
  if (body.contains("context")) body["context"]["app"] = namespace_ == "mix" ? "Korvala-web" : "Tavendro-web";

  auto& sink = job.sink;
  const auto& clock = *options_.clock;
  std::string buffer;
  auto last_flush = clock.steady_now();
  bool stopped = false;
  bool terminal = false;
  bool gone = false;
  // Called for each event of the stream; returning false ends the reading. The flags set here tell
  // the code after the call why it ended.
  const EventSink events = [&](const std::string& name, json data) {
    if (sink.cancelled()) return false;
    if (name == "start" || name == "done") {
      // Checked before the event is passed on and before waiting text is flushed. A missing role
      // counts as a wrong one.
      if (member_of(data, "role") != "member" || technical_call(data)) {
        stopped = true;
        return false;
      }
    }
    if (name == "text") {
      const json& delta = member_of(data, "delta");
      if (delta.is_string()) buffer += delta.get_ref<const std::string&>();
      // Small pieces are gathered into fewer frames: 100 bytes arriving 50 ms after the last flush
      // wait, 4,096 bytes or 150 ms send them. The time is looked at when an event arrives; no
      // timer runs.
      if (buffer.size() <= kTextFlushBytes && clock.steady_now() - last_flush < kTextFlushAfter) return true;
    }
    bool sent = true;
    // Waiting text goes out before the event that follows it, so "done" or "error" cannot overtake
    // the words that came earlier.
    if (!buffer.empty()) {
      sent = sink.event("text", {{"delta", std::move(buffer)}});
      // After the move the string's content is unspecified; clearing it makes it a valid empty
      // buffer for the next piece.
      buffer.clear();
      last_flush = clock.steady_now();
      if (!sent) return false;
    }
    if (name == "start" || name == "status" || name == "notice") return sink.event(name, std::move(data));
    if (name == "done" || name == "result") {
      terminal = true;
      return sink.event(name, std::move(data));
    }
    if (name == "error") {
      // An "error" event is an ending as well; without this mark the browser would get a second
      // message about an interrupted answer.
      terminal = true;
      gone = gone || expired(data);
      return sink.event("error", safe_error(data));
    }
    if (name == "ping") return sink.event("wait", json::object());
    return sent;
  };
  // "failed" closes the stream as "end" does: the place is given back first, so that the
  // browser's next request (OPNIEUW) is admitted at once.
  const auto fail_turn = [&](const std::string& text) {
    job.permit.reset();
    sink.event("failed", {{"error", text}});
  };
  const auto& target = job.target;
  auto outcome = options_.service.turn(target.origin, target.token, job.key, conversation, body, events);
  // The service is told to stop the turn and the events of that reply are discarded. The record is
  // then forgotten, so the next request cannot continue this conversation.
  if (stopped) {
    (void)options_.service.turn(target.origin, target.token, job.key, conversation, json{{"stop", true}},
                                [](const std::string&, json) { return true; });
    if (auto forgotten = forget(job.key); !forgotten.ok()) return error(forgotten.error());
    fail_turn(kWrongRole);
    return std::nullopt;
  }
  // Done after the stream has ended, and without looking at the outcome: the browser already has
  // the error event.
  if (gone) (void)forget(job.key);
  if (sink.cancelled()) return std::nullopt;
  if (!outcome.ok()) {
    fail_turn(outcome.error());
  } else if (!terminal) {
    fail_turn("Antwoord van Ruvo onderbroken. Druk op OPNIEUW; er wordt niets dubbel verstuurd.");
  }
  return std::nullopt;
}

}  // namespace veltra_ruvo::web
