// The Noise handshake "Noise_NNpsk0_25519_ChaChaPoly_SHA256" and its transport ciphers, built
// on OpenSSL 3 (X25519, ChaCha20-Poly1305, SHA-256, HMAC-based HKDF). Pure computation: no
// sockets, no clock. A Handshake or Transport belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <veltra_support/result.hpp>

namespace veltra_network::noise {

inline constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxMessageBytes = 65535;

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, kKeyBytes>;

enum class Error {
  kProtocolName,  // another protocol than the one this module speaks
  kKeyLength,     // pre-shared key not 32 bytes
  kState,         // call out of turn (wrong side or handshake not finished)
  kCrypto,        // an OpenSSL primitive failed (key generation, bad public key)
  kAuthentication,
  kTooLong,       // message would exceed 65,535 bytes
  kNonceExhausted,
};

enum class Role { kInitiator, kResponder };

// One direction of encryption: a key and its message counter. The nonce is four zero bytes
// followed by the counter in little-endian order.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  ~CipherState();

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Without a key both return the input unchanged. A failed decryption leaves the counter as it was.
  veltra_support::Result<Bytes, Error> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                       std::span<const std::uint8_t> plaintext);
  veltra_support::Result<Bytes, Error> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                       std::span<const std::uint8_t> ciphertext);

 private:
  Key key_{};
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// The two transport ciphers after a finished handshake.
class Transport {
 public:
  Transport(CipherState send, CipherState receive, const Key& handshake_hash)
      : send_(std::move(send)), receive_(std::move(receive)), handshake_hash_(handshake_hash) {}

  veltra_support::Result<Bytes, Error> encrypt(std::span<const std::uint8_t> plaintext);
  veltra_support::Result<Bytes, Error> decrypt(std::span<const std::uint8_t> ciphertext);
  const Key& handshake_hash() const { return handshake_hash_; }
  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }

 private:
  CipherState send_;
  CipherState receive_;
  Key handshake_hash_;
};

// The two-message NNpsk0 handshake (-> psk, e; <- e, ee).
class Handshake {
 public:
  // `fixed_ephemeral` is the private ephemeral key to use instead of a fresh one; only test
  // vectors need it.
  static veltra_support::Result<Handshake, Error> start(std::string_view protocol_name, Role role,
                                                        std::span<const std::uint8_t> prologue,
                                                        std::span<const std::uint8_t> psk,
                                                        std::optional<Key> fixed_ephemeral = std::nullopt);

  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();

  // Writes this side's next handshake message carrying `payload` (encrypted).
  veltra_support::Result<Bytes, Error> write_message(std::span<const std::uint8_t> payload);
  // Reads the peer's next handshake message and returns its payload.
  veltra_support::Result<Bytes, Error> read_message(std::span<const std::uint8_t> message);

  bool finished() const { return step_ == 2; }
  const Key& handshake_hash() const { return h_; }
  // Splits into the transport ciphers; only once the handshake has finished.
  veltra_support::Result<Transport, Error> into_transport();

 private:
  struct KeyPair;
  Handshake();

  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> input);
  void mix_key_and_hash(std::span<const std::uint8_t> input);
  veltra_support::Result<Bytes, Error> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  veltra_support::Result<Bytes, Error> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  veltra_support::Result<void, Error> write_ephemeral(Bytes& out);
  veltra_support::Result<std::size_t, Error> read_ephemeral(std::span<const std::uint8_t> message);
  veltra_support::Result<void, Error> mix_ee();

  Role role_ = Role::kInitiator;
  int step_ = 0;
  Key ck_{};
  Key h_{};
  Key psk_{};
  CipherState cipher_;
  std::unique_ptr<KeyPair> ephemeral_;
  std::optional<Key> remote_ephemeral_;
};

}  // namespace veltra_network::noise
