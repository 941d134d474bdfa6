/*
 * Turns the JSON body of a call into a NativeRequest, or refuses it with a message. Limits on
 * depth and size come first; then the op decides which members must be present, with no others
 * allowed. The tool's own input is passed on without being looked at, so the handler of each tool
 * has to check it, as read_log_lines does for the log.
 */
#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/ruvo_admin/native.hpp>

#include <korvala_core/ruvo_actions/input_depth.hpp>

namespace korvala_core::ruvo_admin {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

using Op = NativeRequest::Op;

Result<std::string> text_member(const json& body, const char* name, const char* missing) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return fail(missing);
  return it->get<std::string>();
}

}  // namespace

Result<NativeRequest> read_native_request(const json& body) {
  // Measured first: writing the text out to count its bytes recurses into every level.
  if (ruvo_actions::nesting_depth(body) > ruvo_actions::kMaxInputDepth) return fail(ruvo_actions::kTooDeep);
  // The limit counts bytes of the compact text, and invalid UTF-8 is replaced so that counting
  // does not throw on it.
  if (body.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxNativeBytes) {
    return fail("Ruvo-opdracht te groot");
  }
  if (!body.is_object()) return fail("Ruvo-opdracht ontbreekt");
  const auto op_member = body.find("op");
  if (op_member == body.end() || !op_member->is_string()) return fail("Ruvo-opdracht ontbreekt");
  const std::string& op = op_member->get_ref<const std::string&>();

  NativeRequest request;
  if (op == "read" || op == "small" || op == "prepare") {
    request.op = op == "read" ? Op::kRead : (op == "small" ? Op::kSmall : Op::kPrepare);
    VELTRA_TRY(fields(body, {"op", "tool", "input"}));
    // For prepare, one message serves both a missing and a disallowed tool. read and small are not
    // held against the list here; their handlers refuse names they do not know.
    const char* missing = request.op == Op::kPrepare ? "Technische tool niet toegestaan" : "Tool ontbreekt";
    VELTRA_ASSIGN(request.tool, text_member(body, "tool", missing));
    if (request.op == Op::kPrepare && !technical_tool(request.tool)) return fail(missing);
    request.input = body["input"];
    return request;
  }
  if (op == "result" || op == "prepare_undo") {
    request.op = op == "result" ? Op::kResult : Op::kPrepareUndo;
    VELTRA_TRY(fields(body, {"op", "id"}));
    VELTRA_ASSIGN(request.id, text_member(body, "id", "Opdracht-ID ontbreekt"));
    return request;
  }
  if (op == "execute") {
    request.op = Op::kExecute;
    VELTRA_TRY(fields(body, {"op", "ticket"}));
    VELTRA_ASSIGN(request.ticket, text_member(body, "ticket", "Ticket ontbreekt"));
    return request;
  }
  return fail("Onbekende technische Ruvo-opdracht");
}

Result<std::size_t> read_log_lines(const json& input) {
  VELTRA_TRY(fields(input, {"app", "lines"}));
  const json& app = input["app"];
  const json& lines = input["lines"];
  constexpr const char* kRefused = "Kies Korvala en 1 tot 50 journaalregels";
  if (!app.is_string() || app.get_ref<const std::string&>() != "korvala") return fail(kRefused);
  // is_number_integer is also true for unsigned values, so the unsigned case comes first. 1 and 50
  // pass, while 0, 51, -3 and 5.0 all end at the refusal.
  if (lines.is_number_unsigned()) {
    const auto n = lines.get<std::uint64_t>();
    if (n >= 1 && n <= 50) return static_cast<std::size_t>(n);
  } else if (lines.is_number_integer()) {
    const auto n = lines.get<std::int64_t>();
    if (n >= 1 && n <= 50) return static_cast<std::size_t>(n);
  }
  return fail(kRefused);
}

}  // namespace korvala_core::ruvo_admin
