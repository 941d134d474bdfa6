// Content-security-policy hash sources of scripts: SHA-256 over the text with every CR LF
// replaced by LF, in padded standard base64, as 'sha256-…'. Used when the program is built
// (the page-file embedder) and by tests. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvala_app_lib::context {

std::string script_hash_source(std::string_view script);
// The non-empty inline scripts of an HTML page (elements without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace korvala_app_lib::context
