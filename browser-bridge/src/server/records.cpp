// The signed text of a revocation and the browser form of an endpoint.
#include <veltra_browser_bridge/server/records.hpp>

namespace veltra_browser_bridge::server {

// Builds the exact bytes a revocation's signature covers; the NUL separators keep "ab", "c" apart
// from "a", "bc", and a change to the layout would invalidate existing signatures.
std::string revocation_text(std::string_view issuer, std::string_view id, std::uint64_t at) {
  std::string text(kRevokeTag);
  text.push_back('\0');
  text.append(issuer);
  text.push_back('\0');
  text.append(id);
  text.push_back('\0');
  text.append(std::to_string(at));
  return text;
}

std::string Revocation::signed_text() const { return revocation_text(issuer, id, at); }

// The ordered JSON type keeps the keys in the order written here instead of sorting them.
nlohmann::ordered_json endpoint_json(const Endpoint& endpoint) {
  return nlohmann::ordered_json{{"id", endpoint.id},       {"host", endpoint.host},
                                {"port", endpoint.port},   {"service", endpoint.service},
                                {"root", endpoint.root},   {"namespace", endpoint.namespace_}};
}

}  // namespace veltra_browser_bridge::server
