// The client of the online service's onboarding API: a device key of its own (ECDSA P-256 in
// "onboarding-key.json", made once, 0600, never replaced), an envelope around every request body
// that proves the sender holds that key, and one HTTPS POST per call through the internet route.
// A client holds only its folder; every call blocks its thread for up to 20 s, so callers run it
// on a blocking task. Any thread; two callers that make the key at once end up with one key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace veltra_browser_bridge::onboarding {

inline constexpr const char* kKeyFile = "onboarding-key.json";
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr std::size_t kMaxEnvelopeBytes = 48'000;
inline constexpr std::size_t kMaxAnswerBytes = 262'144;

// The device key record. `key` is a secret: never logged, answered or put in an error text.
struct Identity {
  std::string id;   // lower-case hyphenated UUID, sent as "browser_id"
  std::string key;  // standard base64 of the PKCS#8 document of the P-256 key
};

// The key file's record: at most 4,096 bytes, "id" (a lower-case UUID) and "key" required,
// other keys ignored, no key given twice. Errors are the reader's own wording.
veltra_support::Result<Identity> parse_identity(std::string_view text);
// The compact JSON form, "id" then "key".
std::string identity_text(const Identity& identity);

class Client {
 public:
  explicit Client(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The service's JSON answer to `action` ("poll", "claim", "request", "complete" or
  // "native-login") with `payload`, or a Dutch text. Nothing is retried.
  veltra_support::Result<nlohmann::json> call(std::string_view action, const nlohmann::json& payload) const;
  // The device key record, read from the folder or made there.
  veltra_support::Result<Identity> identity() const;
  // The signed envelope {browser_id, milliseconds, nonce, payload, proof, public_key}.
  veltra_support::Result<nlohmann::json> envelope(std::string_view action, const nlohmann::json& payload) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The text a proof signs: tag, action word, browser id, milliseconds, nonce and the SHA-256
// (lower-case hex) of the payload's compact JSON with sorted keys, joined by NUL bytes.
std::string proof_text(std::string_view action, std::string_view browser_id, std::uint64_t milliseconds,
                       std::string_view nonce, const nlohmann::json& payload);

}  // namespace veltra_browser_bridge::onboarding
