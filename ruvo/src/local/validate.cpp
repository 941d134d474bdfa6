/*
 * Decides whether a tools request has an accepted form and size before it is passed on. The form
 * check runs first and the later steps lean on it, and each refusal gives the same text.
 */
#include <veltra_ruvo/local/validate.hpp>

#include <string>

namespace veltra_ruvo::local {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Status;

namespace {

constexpr const char* kInvalid = "Ongeldige Ruvo-functie";

bool form_ok(const json& request) {
  if (!request.is_object()) return false;
  for (const auto& [key, value] : request.items()) {
    if (key != "op" && key != "tool" && key != "input" && key != "ticket") return false;
  }
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return false;
  const auto& name = op->get_ref<const std::string&>();
  if (name == "execute") {
    const auto ticket = request.find("ticket");
    // Exactly two members, so an execute carrying a tool or input beside its ticket is refused.
    return request.size() == 2 && ticket != request.end() && ticket->is_string() &&
           ticket->get_ref<const std::string&>().size() == kTicketBytes;
  }
  if (name != "prepare" && name != "read" && name != "small") return false;
  const auto tool = request.find("tool");
  const auto input = request.find("input");
  // With unknown names already refused, a size of three leaves no room for a ticket.
  return request.size() == 3 && tool != request.end() && tool->is_string() && input != request.end() &&
         input->is_object();
}

}  // namespace

Status validate(const json& request) {
  if (!form_ok(request)) return fail(kInvalid);
  // Indexing a const object needs the key to exist; form_ok guarantees op, and a tool for every
  // read.
  const bool profile = request["op"] == "read" && request["tool"] == "korvala_member_profile";
  std::string text;
  try {
    text = request.dump();
  } catch (const json::exception&) {
    return fail(kInvalid);  // a text that is not valid UTF-8
  }
  if (text.size() > (profile ? kMaxProfileRequestBytes : kMaxRequestBytes)) return fail(kInvalid);
  return {};
}

}  // namespace veltra_ruvo::local
