// The technical assistant API "ruvo/native" of a device with explicit Beheer rights: the body
// reader (pure), the native caller key, and the entry `ruvo_native_api` that the app API calls
// under the core lock after the token check.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/ruvo_admin/admin.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::ruvo_admin {

inline constexpr std::size_t kMaxNativeBytes = 16'384;

// One checked "ruvo/native" body: the operation and the members it carries.
struct NativeRequest {
  enum class Op { kRead, kSmall, kResult, kPrepare, kPrepareUndo, kExecute };
  Op op = Op::kRead;
  std::string tool;    // read, small, prepare
  nlohmann::json input;  // read, small, prepare
  std::string id;      // result, prepare_undo
  std::string ticket;  // execute
};

// The size cap, "op" and the members each operation allows, in the order of the API's checks.
veltra_support::Result<NativeRequest> read_native_request(const nlohmann::json& body);

// `read_log` input {app: "korvala", lines: 1..50}: the number of lines.
veltra_support::Result<std::size_t> read_log_lines(const nlohmann::json& input);

// "native:{device id}:{device owner or empty}:{identity epoch}".
std::string native_caller_key(const Parts& parts);

// Every "ruvo/native" call; `requester` is the name the token check answered.
veltra_support::Result<nlohmann::json> ruvo_native_api(const Parts& parts, const std::string& requester,
                                                       const nlohmann::json& body);

}  // namespace korvala_core::ruvo_admin
