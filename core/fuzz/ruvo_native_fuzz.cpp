// Feeds arbitrary JSON bodies to the technical assistant API's body reader and its read_log
// input reader; any crash is a bug, and whatever passes must keep to the reader's own rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <korvala_core/ruvo_admin/helpers.hpp>
#include <korvala_core/ruvo_admin/native.hpp>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  const auto request = korvala_core::ruvo_admin::read_native_request(body);
  if (request.ok()) {
    using Op = korvala_core::ruvo_admin::NativeRequest::Op;
    if (body.dump().size() > korvala_core::ruvo_admin::kMaxNativeBytes) __builtin_trap();
    if (request->op == Op::kPrepare && !korvala_core::ruvo_admin::technical_tool(request->tool)) __builtin_trap();
  }
  const auto lines = korvala_core::ruvo_admin::read_log_lines(body);
  if (lines.ok() && (*lines < 1 || *lines > 50)) __builtin_trap();
  if (body.is_object() && body.contains("input")) (void)korvala_core::ruvo_admin::read_log_lines(body["input"]);
  return 0;
}
