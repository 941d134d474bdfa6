/*
 * Checks a profile message from a web session and reduces it to a verified ticket plus a small
 * request object with method, body and if_match. Shape and size are checked first, then the ticket
 * and its match with the session, and last the rules of the method. Nothing is sent from here; the
 * caller gets the result or the first error.
 */
#include <veltra_browser_bridge/server/member_profile.hpp>

#include <array>
#include <string_view>

#include <veltra_support/record.hpp>

namespace veltra_browser_bridge::server {

namespace {

using veltra_support::fail;
using veltra_support::Result;

// The complete list of accepted keys: any other key refuses the message, so a new field must be
// added here too.
constexpr std::array<std::string_view, 4> kMembers = {"ticket", "method", "body", "if_match"};

// Id and expiry are left out of the comparison, so a newer ticket for the same browser, member and
// rights still fits the session.
bool same_session(const grants::Claims& ticket, const grants::Claims& session) {
  return ticket.browser == session.browser && ticket.service == session.service &&
         ticket.namespace_ == session.namespace_ && ticket.issuer == session.issuer &&
         ticket.member == session.member && ticket.writable == session.writable;
}

}  // namespace

Result<ProfileRequest> member_profile_request_at(const identity::Identity& bridge, const grants::Claims& session,
                                                 const nlohmann::json& body, std::uint64_t now_s) {
  if (!body.is_object() || !body.contains("ticket") || !body.contains("method")) return fail("Ongeldig profielbericht");
  for (const auto& [key, value] : body.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) return fail("Ongeldig profielbericht");
  }
  // The limit applies to the whole message written out again as JSON, ticket included, not to the
  // bytes as received.
  const auto text = veltra_support::record::dump(nlohmann::ordered_json(body));
  if (!text.ok()) return fail("Profielbericht ongeldig");
  if (text->size() > kMaxProfileRequestBytes) return fail("Profielbericht is te groot");
  auto ticket = veltra_support::record::read_value<local_access::LocalAccess>(body.at("ticket"));
  if (!ticket.ok()) return fail("Lokaal toegangsticket ongeldig");
  VELTRA_ASSIGN(const auto claims, ticket->verify_at(bridge, now_s));
  if (!same_session(claims, session)) return fail("Profielticket hoort niet bij deze eigen webkoppeling");
  const auto& method = body.at("method");
  if (!method.is_string()) return fail("Profielmethode ontbreekt");
  if (method != "GET" && method != "PUT") return fail("Alleen GET en PUT zijn beschikbaar");
  const auto found = body.find("body");
  // A missing body and an explicit null both become null here, so GET accepts either and PUT
  // refuses either.
  const nlohmann::json profile = found == body.end() ? nlohmann::json() : *found;
  ProfileRequest out{std::move(*ticket), nlohmann::json::object()};
  if (method == "GET") {
    if (!profile.is_null()) return fail("GET bevat geen profielgegevens");
    out.request = {{"method", "GET"}};
    return out;
  }
  if (profile.is_null()) return fail("Profielgegevens ontbreken");
  // Built from checked fields only; the ticket travels separately in the result and never enters
  // the request.
  out.request = {{"method", "PUT"}, {"body", profile}};
  if (const auto if_match = body.find("if_match"); if_match != body.end()) {
    if (!if_match->is_string()) return fail("If-Match is ongeldig");
    out.request["if_match"] = *if_match;
  }
  return out;
}

// The form for normal use, with the current time; the variant above takes the time as an argument.
Result<ProfileRequest> member_profile_request(const identity::Identity& bridge, const grants::Claims& session,
                                              const nlohmann::json& body) {
  return member_profile_request_at(bridge, session, body, grants::now());
}

}  // namespace veltra_browser_bridge::server
