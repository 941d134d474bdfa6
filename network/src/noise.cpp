/*
 * Runs a two-message Noise handshake from a pre-shared key and fresh X25519 keys, then encrypts
 * traffic with ChaCha20-Poly1305. Both sides call Handshake::start() with the same key and
 * prologue; the initiator writes the first message and the responder the second, each read by the
 * other. Along the way h_ gathers a hash of the exchange and ck_ the key material, and both must
 * go through identical steps on the two sides. into_transport() then splits ck_ into one
 * CipherState per direction, each counting its own nonces, so messages must be decrypted in the
 * order they were encrypted.
 */
#include <veltra_network/noise.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>

#include <veltra_support/random.hpp>

namespace veltra_network::noise {
namespace {

using veltra_support::fail;
using veltra_support::Result;

// These deleters let unique_ptr release the OpenSSL objects on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Key sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  // The inputs are a few dozen bytes; joining them keeps to the one-shot digest.
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  return veltra_support::sha256(data);
}

Key hmac(const Key& key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  // The inputs are small; joining them keeps to the one-shot HMAC call.
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  const Key out = veltra_support::hmac_sha256(key, data);
  // The joined copy can hold key material, such as a shared secret or an earlier HKDF output, so
  // it is wiped before its memory is released.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

// HKDF as the Noise framework defines it, producing two or three 32-byte outputs.
std::array<Key, 3> hkdf(const Key& chaining_key, std::span<const std::uint8_t> input, int outputs) {
  // With two outputs the third key stays all zero and must not be used.
  std::array<Key, 3> out{};
  Key temp = hmac(chaining_key, input);
  const std::uint8_t one = 1;
  out[0] = hmac(temp, std::span(&one, 1));
  const std::uint8_t two = 2;
  // Each further output is keyed with temp and covers the previous output plus a counter byte, so
  // the order of these calls is fixed.
  out[1] = hmac(temp, out[0], std::span(&two, 1));
  if (outputs == 3) {
    const std::uint8_t three = 3;
    out[2] = hmac(temp, out[1], std::span(&three, 1));
  }
  OPENSSL_cleanse(temp.data(), temp.size());
  return out;
}

// Four zero bytes, then the counter with its lowest byte first: n = 258 gives 2 in out[4], 1 in
// out[5] and zero elsewhere.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Encrypting returns the ciphertext with its tag appended; decrypting expects that same layout and
// returns only the body.
Result<Bytes, Error> aead(bool encrypt, const Key& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> input) {
  // Without this check the subtraction for body below would wrap round on input shorter than a
  // tag.
  if (!encrypt && input.size() < kTagBytes) return fail(Error::kAuthentication);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(Error::kCrypto);
  const auto nonce = nonce_bytes(n);
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return fail(Error::kCrypto);
  }
  const std::size_t body = encrypt ? input.size() : input.size() - kTagBytes;
  Bytes out(body + (encrypt ? kTagBytes : 0));
  int length = 0;
  // A null output pointer tells OpenSSL that these bytes are additional data: authenticated but
  // not encrypted. They have to go in before the body.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
    return fail(Error::kCrypto);
  }
  if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &length, input.data(), static_cast<int>(body)) != 1) {
    return fail(Error::kCrypto);
  }
  if (!encrypt) {
    std::uint8_t tag[kTagBytes];
    std::memcpy(tag, input.data() + body, kTagBytes);
    // The expected tag must be set before the final call, because that is where OpenSSL compares
    // it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag) != 1) return fail(Error::kCrypto);
  }
  std::uint8_t final_block[16];
  if (EVP_CipherFinal_ex(ctx.get(), final_block, &length) != 1) {
    // The body was decrypted before the tag could be checked, so unauthenticated plaintext is
    // wiped here and never reaches the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(encrypt ? Error::kCrypto : Error::kAuthentication);
  }
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, out.data() + body) != 1) {
    return fail(Error::kCrypto);
  }
  return out;
}

}  // namespace

// ---- CipherState -------------------------------------------------------------------------

CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), nonce_(other.nonce_), has_key_(other.has_key_) {
  // The key is an array, so moving it copies it; the source is wiped to leave one holder of the
  // key.
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
  other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    nonce_ = other.nonce_;
    has_key_ = other.has_key_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
    other.has_key_ = false;
  }
  return *this;
}

CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

void CipherState::initialize_key(const Key& key) {
  key_ = key;
  // A new key starts its own nonce sequence. Setting a key already in use again would repeat
  // nonces under it.
  nonce_ = 0;
  has_key_ = true;
}

Result<Bytes, Error> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> plaintext) {
  // Before a key is set the framework passes data through unchanged, without a tag.
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  // The highest counter value is reserved by the framework.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::kNonceExhausted);
  auto out = aead(true, key_, nonce_, ad, plaintext);
  // The counter moves only on success, so each nonce is spent on one returned message.
  if (out.ok()) ++nonce_;
  return out;
}

Result<Bytes, Error> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::kNonceExhausted);
  auto out = aead(false, key_, nonce_, ad, ciphertext);
  // A message that fails authentication does not use up a nonce, so the next genuine one still
  // decrypts.
  if (out.ok()) ++nonce_;
  return out;
}

// ---- Transport ---------------------------------------------------------------------------

Result<Bytes, Error> Transport::encrypt(std::span<const std::uint8_t> plaintext) {
  // The limit applies to the message as sent, so the tag counts towards it.
  if (plaintext.size() + kTagBytes > kMaxMessageBytes) return fail(Error::kTooLong);
  return send_.encrypt_with_ad({}, plaintext);
}

Result<Bytes, Error> Transport::decrypt(std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() > kMaxMessageBytes) return fail(Error::kTooLong);
  return receive_.decrypt_with_ad({}, ciphertext);
}

// ---- Handshake ---------------------------------------------------------------------------

struct Handshake::KeyPair {
  Pkey key;
  Key public_key{};
};

// The special members are defined here, below KeyPair, because destroying the owned pair needs its
// complete type.
Handshake::Handshake() = default;
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
// Wipes the chaining key and the pre-shared key; cipher_ wipes its own key.
Handshake::~Handshake() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(psk_.data(), psk_.size());
}

Result<Handshake, Error> Handshake::start(std::string_view protocol_name, Role role,
                                          std::span<const std::uint8_t> prologue, std::span<const std::uint8_t> psk,
                                          std::optional<Key> fixed_ephemeral) {
  if (protocol_name != kProtocolName) return fail(Error::kProtocolName);
  if (psk.size() != kKeyBytes) return fail(Error::kKeyLength);
  Handshake state;
  state.role_ = role;
  // The name is longer than the hash, so the initial hash is its digest.
  const auto* name = reinterpret_cast<const std::uint8_t*>(protocol_name.data());
  state.h_ = sha256(std::span(name, protocol_name.size()));
  state.ck_ = state.h_;
  // The prologue is not sent. If the two sides differ in it their hashes differ, and reading the
  // first message fails authentication.
  state.mix_hash(prologue);
  std::memcpy(state.psk_.data(), psk.data(), kKeyBytes);

  auto pair = std::make_unique<KeyPair>();
  // A given ephemeral key makes the handshake reproducible; otherwise a new one is generated for
  // each handshake.
  if (fixed_ephemeral) {
    pair->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, fixed_ephemeral->data(), kKeyBytes));
  } else {
    pair->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  }
  if (!pair->key) return fail(Error::kCrypto);
  std::size_t length = kKeyBytes;
  if (EVP_PKEY_get_raw_public_key(pair->key.get(), pair->public_key.data(), &length) != 1 || length != kKeyBytes) {
    return fail(Error::kCrypto);
  }
  state.ephemeral_ = std::move(pair);
  return state;
}

void Handshake::mix_hash(std::span<const std::uint8_t> data) { h_ = sha256(h_, data); }

// Replaces both the chaining key and the cipher key. The nonce returns to 0 each time, so a
// handshake payload is sealed under a key that no earlier payload used.
void Handshake::mix_key(std::span<const std::uint8_t> input) {
  auto out = hkdf(ck_, input, 2);
  ck_ = out[0];
  cipher_.initialize_key(out[1]);
  for (auto& k : out) OPENSSL_cleanse(k.data(), k.size());
}

// As mix_key(), but the middle output also goes into the hash, which binds the transcript to the
// pre-shared key.
void Handshake::mix_key_and_hash(std::span<const std::uint8_t> input) {
  auto out = hkdf(ck_, input, 3);
  ck_ = out[0];
  mix_hash(out[1]);
  cipher_.initialize_key(out[2]);
  for (auto& k : out) OPENSSL_cleanse(k.data(), k.size());
}

Result<Bytes, Error> Handshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  // The hash so far is the additional data, so the payload opens only if both sides agree on
  // everything before it.
  auto out = cipher_.encrypt_with_ad(h_, plaintext);
  if (out.ok()) mix_hash(*out);
  return out;
}

Result<Bytes, Error> Handshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  auto out = cipher_.decrypt_with_ad(h_, ciphertext);
  // The ciphertext is hashed, not the plaintext, to match what encrypt_and_hash() mixes in on the
  // sending side.
  if (out.ok()) mix_hash(ciphertext);
  return out;
}

Result<void, Error> Handshake::write_ephemeral(Bytes& out) {
  const Key& pub = ephemeral_->public_key;
  out.insert(out.end(), pub.begin(), pub.end());
  mix_hash(pub);
  // In a handshake with a pre-shared key the ephemeral key is also mixed into the key.
  mix_key(pub);
  return {};
}

// Mirrors write_ephemeral(): hash first, then key. It returns the bytes consumed, so the caller
// knows where the sealed payload begins.
Result<std::size_t, Error> Handshake::read_ephemeral(std::span<const std::uint8_t> message) {
  if (message.size() < kKeyBytes) return fail(Error::kAuthentication);
  Key re{};
  std::memcpy(re.data(), message.data(), kKeyBytes);
  remote_ephemeral_ = re;
  mix_hash(re);
  mix_key(re);
  return kKeyBytes;
}

// Both sides reach the same X25519 secret from their own private key and the other's public key.
// It needs the peer's ephemeral key, so it runs only in the second message.
Result<void, Error> Handshake::mix_ee() {
  if (!remote_ephemeral_) return fail(Error::kState);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_ephemeral_->data(), kKeyBytes));
  if (!peer) return fail(Error::kCrypto);
  PkeyCtx ctx(EVP_PKEY_CTX_new(ephemeral_->key.get(), nullptr));
  Key shared{};
  std::size_t length = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer key), which ends the handshake.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kKeyBytes) {
    return fail(Error::kAuthentication);
  }
  mix_key(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  return {};
}

Result<Bytes, Error> Handshake::write_message(std::span<const std::uint8_t> payload) {
  // step_ counts completed messages: 0 belongs to the initiator and 1 to the responder. Any other
  // call is refused before the state is touched.
  const bool my_turn = (step_ == 0 && role_ == Role::kInitiator) || (step_ == 1 && role_ == Role::kResponder);
  if (!my_turn) return fail(Error::kState);
  if (kKeyBytes + payload.size() + kTagBytes > kMaxMessageBytes) return fail(Error::kTooLong);
  Bytes out;
  if (step_ == 0) {
    // The pre-shared key goes in before anything else, so even the first payload is sealed under a
    // key derived from it.
    mix_key_and_hash(psk_);
    VELTRA_TRY(write_ephemeral(out));
  } else {
    VELTRA_TRY(write_ephemeral(out));
    VELTRA_TRY(mix_ee());
  }
  VELTRA_ASSIGN(Bytes sealed, encrypt_and_hash(payload));
  out.insert(out.end(), sealed.begin(), sealed.end());
  ++step_;
  return out;
}

Result<Bytes, Error> Handshake::read_message(std::span<const std::uint8_t> message) {
  const bool their_turn = (step_ == 0 && role_ == Role::kResponder) || (step_ == 1 && role_ == Role::kInitiator);
  if (!their_turn) return fail(Error::kState);
  if (message.size() > kMaxMessageBytes) return fail(Error::kTooLong);
  // Must follow the order in write_message(). ck_ and h_ have already changed by the time
  // authentication can fail, so a failed handshake has to be started afresh.
  if (step_ == 0) mix_key_and_hash(psk_);
  VELTRA_ASSIGN(std::size_t used, read_ephemeral(message));
  if (step_ == 1) VELTRA_TRY(mix_ee());
  VELTRA_ASSIGN(Bytes payload, decrypt_and_hash(message.subspan(used)));
  ++step_;
  return payload;
}

Result<Transport, Error> Handshake::into_transport() {
  if (!finished()) return fail(Error::kState);
  auto keys = hkdf(ck_, {}, 2);
  CipherState first;
  CipherState second;
  first.initialize_key(keys[0]);
  second.initialize_key(keys[1]);
  for (auto& k : keys) OPENSSL_cleanse(k.data(), k.size());
  // The first key protects what the initiator sends.
  if (role_ == Role::kInitiator) return Transport(std::move(first), std::move(second), h_);
  // The responder takes the same two states the other way round, so each side's sending key is the
  // other's receiving key.
  return Transport(std::move(second), std::move(first), h_);
}

}  // namespace veltra_network::noise
