// A pairing or paired browser for tests of a bridge's online server: its own id and P-256 key,
// its TLS WebSocket to one bridge (`WebClient`), and the steps of the handshake (pair or auth,
// then the key proof), checked with GoogleTest assertions. Test code only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/grants.hpp>
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_browser_bridge/server/service.hpp>
#include <veltra_browser_bridge/testing/web_client.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_browser_bridge::testing {

struct Browser {
  std::string id = veltra_support::uuid_v4();
  identity::Signer key =
      *identity::Signer::from_der(*identity::new_key_der());
  std::unique_ptr<WebClient> socket;
  nlohmann::json challenge;
  std::optional<grants::Grant> grant;
  nlohmann::json ready;
  std::uint64_t seq = 0;

  std::string public_key() const { return veltra_support::base64_encode(key.public_point()); }
  std::string epoch() const { return challenge.value("epoch", ""); }
  nlohmann::json request(const std::string& path, nlohmann::json body = nlohmann::json::object(),
                         std::string id_text = veltra_support::uuid_v4()) {
    return {{"seq", ++seq}, {"epoch", epoch()}, {"id", id_text}, {"path", path}, {"body", std::move(body)}};
  }

  // Opens the socket to `target` and reads the bridge's challenge.
  void connect(const WebTarget& target) {
    auto opened = WebClient::connect(target);
    ASSERT_OK(opened);
    socket = std::move(*opened);
    auto first = socket->read();
    ASSERT_OK(first);
    challenge = *first;
  }

  // The first answer of a pairing browser: this browser's id and key with the code's token.
  nlohmann::json pair_frame(const std::string& token) const {
    return {{"type", "pair"}, {"token", token}, {"browser", id}, {"public_key", public_key()}};
  }
  // The first answer of a paired browser coming back.
  static nlohmann::json auth_frame(const grants::Grant& held) {
    return {{"type", "auth"},
            {"grant", veltra_support::record::to_value(veltra_support::record::write_value(held))}};
  }

  // Sends the first answer, then answers "prove" with a signature over this socket's challenge
  // and keeps the frame that follows ("ready" on success).
  void introduce(const nlohmann::json& first) {
    ASSERT_OK(socket->send(first));
    const auto frame = socket->read();
    ASSERT_OK(frame);
    ASSERT_EQ(frame->value("type", ""), "prove") << frame->dump();
    grant = *veltra_support::record::read_value<grants::Grant>(frame->at("grant"));
    const std::string text = grant->challenge(challenge["bridge"].get<std::string>(), epoch(),
                                              challenge["nonce"].get<std::string>());
    ASSERT_OK(socket->send({{"proof", veltra_support::base64_encode(*key.sign_raw(text))}}));
    auto answer = socket->read();
    ASSERT_OK(answer);
    ready = *answer;
  }

  // The last error frame before the bridge closed the socket.
  std::string end_text() {
    std::string last;
    while (true) {
      auto frame = socket->read();
      if (!frame.ok()) return last;
      if (frame->value("type", "") == "error") last = frame->value("error", "");
    }
  }
};

// Unpadded base64url as pairing links carry it; empty when it does not decode.
inline std::string decode_url64(std::string text) {
  EXPECT_EQ(text.find('='), std::string::npos);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text.push_back('=');
  return veltra_support::base64_decode(text).value_or("");
}
// The code of a pairing link "<origin>/apps/mix/#koppelen=<code>"; null for another link.
inline nlohmann::json pairing_code(const std::string& url) {
  const std::string prefix = std::string(server::web_origin()) + "/apps/mix/#koppelen=";
  if (url.rfind(prefix, 0) != 0) return nullptr;
  return nlohmann::json::parse(decode_url64(url.substr(prefix.size())), nullptr, false);
}
// The token in the code of a "bridge/pair" answer; empty when there is none.
inline std::string pairing_token(const nlohmann::json& answer) {
  const auto code = pairing_code(answer.value("url", ""));
  return code.is_array() && code.size() == 8 && code[6].is_string() ? code[6].get<std::string>() : "";
}

}  // namespace veltra_browser_bridge::testing
