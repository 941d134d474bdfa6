// GET and PUT /local/member-profile and POST /local/member-profile/lan: a signed-in member's
// profile document and LAN frame, handed to the app on the blocking pool. The session is
// checked before and after the app's work; an answer for a session that ended meanwhile is
// dropped.
#include <algorithm>

#include <boost/asio/post.hpp>
#include <veltra_support/record.hpp>

#include "server/local_routes.hpp"

namespace veltra_browser_bridge::server::local {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace record = veltra_support::record;
using nlohmann::json;
using veltra_support::Result;

namespace {

// Two combinations pass: "mix" with a writable grant that names a member, and "tavendro" with a
// read-only grant that names none. A read-only "mix" grant is refused even when it names a member.
bool personal_link(const grants::Claims& claims) {
  return (claims.service == "mix" && claims.writable && claims.member) ||
         (claims.service == "tavendro" && !claims.writable && !claims.member);
}

// The session of the request, checked as both routes check it first.
Result<Session> checked_session(Inner& inner, const Headers& headers, unsigned* status) {
  *status = 401;
  VELTRA_ASSIGN(Session session, session_with_ticket(inner, cookies(headers)));
  VELTRA_TRY(ensure_connection(inner, session.claims, session.hash));
  *status = 403;
  if (!personal_link(session.claims)) return veltra_support::fail("Persoonlijke appkoppeling vereist");
  return session;
}

// After the app's work: the same session must still be there, unchanged.
std::optional<Response> still_same(Inner& inner, const Headers& headers, const Session& before) {
  if (auto allowed = ensure_connection(inner, before.claims, before.hash); !allowed.ok()) {
    return failure(401, allowed.error());
  }
  auto now = session_with_ticket(inner, cookies(headers));
  // The hash alone is not enough: the claims' id and issuer and the ticket payload must match too,
  // so a session now resting on another grant counts as replaced. `now.ok()` comes first because
  // the other tests read through `now`.
  if (!now.ok() || now->hash != before.hash || now->claims.id != before.claims.id ||
      now->claims.issuer != before.claims.issuer || now->ticket.payload != before.ticket.payload) {
    return failure(401, kReplaced);
  }
  return std::nullopt;
}

// Runs `work` on the blocking pool; the answer is `shape` of its result after the session
// check, or 502 `aborted` when the work did not complete.
template <class Work, class Shape>
Later on_pool(const std::shared_ptr<Inner>& inner, asio::thread_pool& blocking, Headers headers, Session session,
              Work work, Shape shape, const char* aborted) {
  // `blocking` is held by reference, so the pool must outlive the returned function. `inner` is
  // held weakly, so a waiting answer does not keep the server state alive.
  return [weak = std::weak_ptr<Inner>(inner), &blocking, headers = std::move(headers), session = std::move(session),
          work = std::move(work), shape = std::move(shape), aborted](std::function<void(Response)> answer) mutable {
    // Moves the captures into the pool job, so the returned function can be called only once; a
    // second call would work with moved-from headers, session and work.
    asio::post(blocking, [weak, headers = std::move(headers), session = std::move(session), work = std::move(work),
                          shape = std::move(shape), aborted, answer = std::move(answer)]() mutable {
      // Stays empty when `work` throws. That keeps a broken-off call (502 with `aborted`) apart
      // from one that returned an error (502 with the error's own text).
      std::optional<Result<json>> result;
      try {
        result.emplace(work(session.claims, std::optional<local_access::LocalAccess>(session.ticket)));
      } catch (...) {
      }
      // Locked only after the work, so a long call into the app does not hold the server state; if
      // that state has gone meanwhile, the answer is 401.
      const auto inner = weak.lock();
      if (inner == nullptr) return answer(failure(401, kStopped));
      // Comes before both looks at `result`, so a session that ended learns neither the app's data
      // nor its error text.
      if (auto changed = still_same(*inner, headers, session)) return answer(std::move(*changed));
      if (!result) return answer(failure(502, aborted));
      if (!result->ok()) return answer(failure(502, result->error()));
      answer(shape(std::move(**result)));
    });
  };
}

// Accepts tab and printable ASCII, 0x20 to 0x7e. Bytes from 0x80 up fail whether `char` is signed
// or not, and an empty text passes.
bool text_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The app's own "status" when it is an integer from 100 to 999, else 502. So 409 stays 409, while
// 99, 1000, "200" as text, 200.0 and an answer that is no object all give 502.
unsigned answer_status(const json& answer) {
  const auto found = answer.is_object() ? answer.find("status") : answer.end();
  if (found == answer.end() || !found->is_number_integer()) return 502;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value >= 100 && value <= 999 ? static_cast<unsigned>(value) : 502;
  }
  const auto value = found->get<std::int64_t>();
  return value >= 100 && value <= 999 ? static_cast<unsigned>(value) : 502;
}

// Turns the app's envelope into the HTTP answer. For example
// {"status":503,"offline":true,"cached":{"a":1},"value":{"error":"x"}} gives status 503 with the
// body {"cached":{"a":1},"error":"x"}. Without `offline`, the body is "value" exactly as it
// stands.
Response profile_answer(json answer) {
  const unsigned status = answer_status(answer);
  const bool is_object = answer.is_object();
  // `is_object` must be tested first, since `value()` throws on other JSON types. Only a boolean
  // true counts as offline, not 1 or "true".
  const bool offline = is_object && answer.value("offline", json(false)) == json(true);
  if (offline) {
    json error = nullptr;
    if (const auto value = answer.find("value"); value != answer.end() && value->is_object() && value->contains("error")) {
      error = value->at("error");
    }
    const auto cached = answer.find("cached");
    return json_answer(status, {{"cached", cached == answer.end() ? json(nullptr) : *cached}, {"error", error}});
  }
  if (const auto value = is_object ? answer.find("value") : answer.end(); value != answer.end()) {
    return json_answer(status, *value);
  }
  return json_answer(status, {{"error", "Online profielantwoord ontbreekt"}});
}

std::optional<json> one_json_value(std::string_view body) {
  auto node = record::parse(body, {.max_bytes = kProfileBodyLimit});
  if (!node.ok()) return std::nullopt;
  return record::to_value(record::to_ordered(*node));
}

}  // namespace

Routed member_profile(const std::shared_ptr<Inner>& inner, asio::thread_pool& blocking, HttpRequest request) {
  Headers headers = headers_of(request);
  unsigned status = 0;
  auto session = checked_session(*inner, headers, &status);
  if (!session.ok()) return failure(status, session.error());
  const bool put = request.method() == http::verb::put;
  if (!put && request.method() != http::verb::get) return failure(405, "Alleen GET en PUT zijn beschikbaar");
  const auto if_match = values(headers, "if-match");
  // Checked for GET as well, though only a PUT passes it on. Only the first If-Match field is
  // looked at.
  if (!if_match.empty() && !text_value(if_match.front())) return failure(400, "If-Match is ongeldig");
  json profile = {{"method", put ? "PUT" : "GET"}};
  if (!put) {
    if (!request.body().empty()) return failure(400, "GET bevat geen profielgegevens");
  } else {
    if (request.body().size() > kProfileBodyLimit) return failure(413, "Profielgegevens zijn te groot");
    auto body = one_json_value(request.body());
    if (!body) return failure(400, "Profielgegevens zijn ongeldig");
    profile["body"] = std::move(*body);
    // Copied into a string because `if_match` holds views into `headers`, which is moved away
    // below.
    if (!if_match.empty()) profile["if_match"] = std::string(if_match.front());
  }
  return on_pool(
      inner, blocking, std::move(headers), std::move(*session),
      [handler = inner->handler, profile = std::move(profile)](const grants::Claims& claims,
                                                                const std::optional<local_access::LocalAccess>& ticket) {
        return handler->member_profile(claims, ticket, profile);
      },
      profile_answer, "Profielaanvraag afgebroken");
}

Routed member_profile_lan(const std::shared_ptr<Inner>& inner, asio::thread_pool& blocking, HttpRequest request) {
  Headers headers = headers_of(request);
  unsigned status = 0;
  auto session = checked_session(*inner, headers, &status);
  if (!session.ok()) return failure(status, session.error());
  if (request.body().size() > kProfileLanBodyLimit) return failure(413, "Profielbericht is te groot");
  auto snapshot = read_profile_lan_body(request.body());
  if (!snapshot.ok()) return failure(400, snapshot.error());
  // {"snapshot":null} is a valid message and goes to the app as null; arrays, numbers and text are
  // refused.
  if (!snapshot->is_null() && !snapshot->is_object()) return failure(400, "Profielsnapshot ongeldig");
  // Refers into `session`, so it must not be used after the move into `on_pool` below.
  const grants::Claims& claims = session->claims;
  if (claims.service == "mix" && snapshot->is_object()) {
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto found = snapshot->find(key);
      if (found == snapshot->end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    // A missing or non-text member reads as none and so fails the comparison. `claims.member` is
    // set here, because `checked_session` lets a "mix" session through only with a member.
    if (text_of("protocol") != "veltra-member-profile-lan-1" || text_of("namespace") != claims.namespace_ ||
        text_of("member") != claims.member) {
      return failure(403, "Profielsnapshot hoort bij een andere persoonlijke gebruiker");
    }
  }
  return on_pool(
      inner, blocking, std::move(headers), std::move(*session),
      [handler = inner->handler, frame = json{{"snapshot", std::move(*snapshot)}}](
          const grants::Claims& claims, const std::optional<local_access::LocalAccess>& ticket) {
        return handler->member_profile_lan(claims, ticket, frame);
      },
      [](json value) { return json_answer(200, value); }, "Profieluitwisseling afgebroken");
}

}  // namespace veltra_browser_bridge::server::local
