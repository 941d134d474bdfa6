#include <korvala_core/peer/digest.hpp>

#include <korvala_core/takeover/records.hpp>

namespace korvala_core::peer {

std::string digest(const nlohmann::json& value) {
  // nlohmann::json keeps object keys sorted by bytes and writes compact text without escaping
  // "/" or non-ASCII characters; invalid UTF-8 is replaced rather than thrown on.
  return takeover::byte_digest(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace korvala_core::peer
