/*
 * Tests the onboarding client against an HTTPS server on loopback that verifies each request's
 * proof independently. Client makes or reads a device key, wraps the payload in a signed envelope
 * and posts it; the double records whether the proof holds and returns a prepared reply.
 * proof_verifies rebuilds the signed text from the request itself, so the target, payload, nonce
 * and time must all agree with the signature. Other tests cover the wording of service errors, key
 * files that cannot be used, and a write failure, which runs in a child process because its file
 * size limit must not affect the rest.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include <veltra_browser_bridge/onboarding/client.hpp>
#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/testing/child_process.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_browser_bridge::onboarding {
namespace {

using nlohmann::json;
using veltra_network::testing::Reply;
using veltra_network::testing::SeenRequest;

// What the online service checks: the raw r||s signature over `text` by the uncompressed point.
bool verifies(const std::string& point, const std::string& raw, const std::string& text) {
  // An uncompressed P-256 point is one format byte plus two 32-byte coordinates, 65 in all.
  // Checking both lengths first also keeps the fixed 32-byte reads below within raw.
  if (point.size() != 65 || raw.size() != 64) return false;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // Import fails for bytes that are not a point on the curve. key then stays null and ok false,
  // and the short-circuit below keeps the verification from using it.
  bool ok = EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // The signature takes ownership of both numbers, so ECDSA_SIG_free releases them and they must
  // not be freed separately.
  ECDSA_SIG_set0(signature, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP verification expects DER, so r and s are encoded again. With der null on entry, OpenSSL
  // allocates the buffer, which is why it is released with OPENSSL_free.
  const int der_length = i2d_ECDSA_SIG(signature, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ok = ok && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(context, der, static_cast<std::size_t>(der_length),
                        reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(signature);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

// Counts every direct entry, including names starting with a dot, so a leftover temporary file
// shows up whatever it is called.
long entries(const std::filesystem::path& folder) {
  return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
}

// Joins fields with one NUL between them, so that moving characters from one field to the next
// changes the text. An empty field in the middle keeps its place: "t", "", "n" becomes t, NUL,
// NUL, n.
std::string joined(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out.push_back('\0');
    out += field;
  }
  return out;
}

// Recomputes the proof text from what arrived and checks it with the public key in the same
// envelope. It shows that the sender holds the matching private key, not that the key belongs to a
// known device.
bool proof_verifies(const SeenRequest& seen) {
  const json envelope = json::parse(seen.body, nullptr, false);
  // A parse error gives a discarded value instead of an exception, and is_object is false for it.
  // The six keys are browser_id, public_key, milliseconds, nonce, payload and proof; an extra one
  // is refused.
  if (!envelope.is_object() || envelope.size() != 6) return false;
  const bool login = seen.target == "/api/grupelo/v1/native/login";
  const std::string prefix = "/api/grupelo/v1/onboarding/";
  if (!login && seen.target.rfind(prefix, 0) != 0) return false;
  // The action comes from the path, so "/api/grupelo/v1/onboarding/claim" gives "claim". The login
  // path has its own tag and the action "login", although callers of Client name it
  // "native-login".
  const std::string action = login ? "login" : seen.target.substr(prefix.size());
  const auto point = veltra_support::base64_decode(envelope.value("public_key", ""));
  const auto proof = veltra_support::base64_decode(envelope.value("proof", ""));
  if (!point || !proof || !envelope["milliseconds"].is_number_unsigned()) return false;
  // dump() writes compact JSON with object keys sorted, so the hash does not depend on the order
  // in which the sender listed them.
  const std::string text = joined({login ? "VELTRA-NATIVE-ADMISSION-1" : "VELTRA-ONBOARD-1", action,
                                   envelope.value("browser_id", ""),
                                   std::to_string(envelope["milliseconds"].get<std::uint64_t>()),
                                   envelope.value("nonce", ""),
                                   veltra_support::hex_lower(veltra_support::sha256(envelope["payload"].dump()))});
  return verifies(*point, *proof, text);
}

// The onboarding service on loopback: it checks every envelope's proof as the real service
// does and answers what the test set.
class OnboardingService {
 public:
  OnboardingService() {
    env_.set("HOME", home_.path().string());  // no internet bridge file
    // The origin lives outside this object and is saved before it is replaced, so the destructor
    // can put it back for later tests.
    saved_ = veltra_network::updates::origin();
    veltra_network::updates::set_origin_for_tests({server_.origin(), ca_.ca_pem});
  }
  ~OnboardingService() { veltra_network::updates::set_origin_for_tests(saved_); }

  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  // Whether each envelope's proof verified, in arrival order.
  std::vector<bool> proofs() const {
    std::lock_guard lock(mutex_);
    return proofs_;
  }

 private:
  Reply handle(const SeenRequest& seen) {
    // The lock covers both the record and the copy of the reply, because the server may call this
    // while the test thread is in answer() or proofs().
    std::lock_guard lock(mutex_);
    proofs_.push_back(proof_verifies(seen));
    return reply_;
  }

  veltra_network::testing::EnvGuard env_;
  veltra_testing::TempDir home_;
  veltra_network::updates::Origin saved_;
  veltra_network::testing::TestCa ca_ = veltra_network::testing::TestCa::make();
  mutable std::mutex mutex_;
  // Stays in force for every request until answer() replaces it; it is not used up.
  Reply reply_{.body = R"({"ok":true})"};
  std::vector<bool> proofs_;
  // Declared last on purpose: the server starts after the mutex, reply and proof list its handler
  // uses, and is destroyed before them.
  veltra_network::testing::FakeHttpsServer server_{ca_, [this](const SeenRequest& seen) { return handle(seen); }};
};

TEST(OnboardingClient, FirstCallMakesTheDeviceKeyAndTheNextReusesIt) {
  OnboardingService service;
  veltra_testing::TempDir dir;
  // The "data" folder does not exist yet, so the first call must create it along with the key.
  const Client client(dir.path() / "data");
  const json payload = {{"b", 1}, {"a", "x"}};

  auto first = client.call("claim", payload);
  ASSERT_OK(first);
  EXPECT_EQ(*first, json({{"ok", true}}));
  const auto key_file = dir.path() / "data" / "onboarding-key.json";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_text = veltra_testing::read_file(key_file);
  auto identity = parse_identity(key_text);
  ASSERT_OK(identity);
  EXPECT_TRUE(veltra_support::is_lower_uuid(identity->id));
  // An exact comparison fixes the file format: compact, id before key, nothing else. Neither a
  // UUID nor base64 needs JSON escaping, so plain concatenation is enough.
  EXPECT_EQ(key_text, R"({"id":")" + identity->id + R"(","key":")" + identity->key + R"("})");

  ASSERT_OK(client.call("native-login", payload));
  EXPECT_EQ(veltra_testing::read_file(key_file), key_text);
  EXPECT_EQ(entries(dir.path() / "data"), 1) << "no temporary left";

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(service.proofs(), (std::vector<bool>{true, true}));
  EXPECT_EQ(seen[0].target, "/api/grupelo/v1/onboarding/claim");
  EXPECT_EQ(seen[1].target, "/api/grupelo/v1/native/login");
  const json one = json::parse(seen[0].body), two = json::parse(seen[1].body);
  EXPECT_EQ(one["browser_id"], identity->id);
  EXPECT_EQ(two["browser_id"], identity->id);
  EXPECT_EQ(one["public_key"], two["public_key"]);
  // Only the nonce has to be new on each call; the id and public key identify the device and stay
  // the same.
  EXPECT_NE(one["nonce"], two["nonce"]);
  EXPECT_EQ(one["payload"], payload);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

TEST(OnboardingClient, ProofTextTagsTheActionAndHashesTheSortedPayload) {
  // The fixed vector: the payload's compact text with its keys in byte order.
  const std::string hash =
      veltra_support::hex_lower(veltra_support::sha256(R"({"a":"x","b":[1,{"c":null,"d":true}]})"));
  // Keys are out of order at both levels here. Sorting must reach the nested object inside the
  // array, while the array's own order stays as it is.
  const json payload = json::parse(R"({"b":[1,{"d":true,"c":null}],"a":"x"})");
  EXPECT_EQ(proof_text("native-login", "id", 17, "n", payload), joined({"VELTRA-NATIVE-ADMISSION-1", "login", "id", "17", "n", hash}));
  EXPECT_EQ(proof_text("claim", "id", 0, "n", payload), joined({"VELTRA-ONBOARD-1", "claim", "id", "0", "n", hash}));
}

// Tests the double itself: if it accepted everything, the proof checks in the other tests would
// mean nothing.
TEST(OnboardingClient, TheServiceDoubleRefusesAProofThatDoesNotFit) {
  veltra_testing::TempDir dir;
  auto envelope = Client(dir.path()).envelope("claim", json{{"a", 1}});
  ASSERT_OK(envelope);
  const SeenRequest sent{"POST", "/api/grupelo/v1/onboarding/claim", {}, envelope->dump()};
  EXPECT_TRUE(proof_verifies(sent));
  // Each change replaces an existing key, so the envelope keeps its six fields and is refused by
  // the signature, not by its shape.
  for (const auto& [key, value] : {std::pair<const char*, json>{"payload", {{"a", 2}}}, {"nonce", veltra_support::uuid_v4()},
                                   {"milliseconds", (*envelope)["milliseconds"].get<std::uint64_t>() + 1}}) {
    json changed = *envelope;
    changed[key] = value;
    EXPECT_FALSE(proof_verifies(SeenRequest{"POST", sent.target, {}, changed.dump()})) << key;
  }
  // The body is untouched, but the login path changes both the tag and the action in the text
  // being verified.
  EXPECT_FALSE(proof_verifies(SeenRequest{"POST", "/api/grupelo/v1/native/login", {}, sent.body})) << "another tag";
}

TEST(OnboardingClient, RefusesUnknownActionsAndOversizedEnvelopesBeforeSending) {
  OnboardingService service;
  veltra_testing::TempDir dir;
  const Client client(dir.path());
  EXPECT_FAILS_WITH(client.call("status", json::object()), "Onbekende koppelactie");
  // "login" is the word used in the path and the proof text; as an action the client accepts only
  // "native-login" for it.
  EXPECT_FAILS_WITH(client.envelope("login", json::object()), "Onbekende koppelactie");
  // The action is checked before the device key is made, so a wrong name leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "onboarding-key.json"));
  // The payload alone is 48,011 bytes of JSON: 48,000 letters and 11 characters around them. The
  // refusal has the same wording as an unknown action.
  EXPECT_FAILS_WITH(client.call("request", json{{"text", std::string(48'000, 'a')}}), "Onbekende koppelactie");
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST(OnboardingClient, AnswersOfTheServiceAreWordedForTheUser) {
  OnboardingService service;
  veltra_testing::TempDir dir;
  const Client client(dir.path());
  // A 404 has a fixed text even when the body holds an error, while other failures pass the
  // service's error on. Unreadable JSON, a repeated key included, is worded differently from
  // readable JSON without an error. The size limit is 262,144 bytes: brackets around 262,142
  // spaces fit exactly, and around 262,144 they are two over. The broken-off answer announces 100
  // bytes but sends 6.
  const struct {
    const char* name;
    Reply reply;
    const char* error;  // nullptr: the body is the answer
  } cases[] = {
      {"404", Reply{.status = 404, .body = R"({"error":"weg"})"},
       "Aanmelden is nu niet beschikbaar. Bestaande koppelingen blijven werken."},
      {"500 with error", Reply{.status = 500, .body = R"({"error":"x"})"}, "x"},
      {"500 without JSON", Reply{.status = 500, .body = "<html>"},
       "Koppelen is nu niet beschikbaar. Bestaande koppelingen blijven werken."},
      {"500 with {}", Reply{.status = 500, .body = "{}"}, "Koppelen is tijdelijk niet beschikbaar"},
      {"500 with a repeated key", Reply{.status = 500, .body = R"({"error":"x","error":"y"})"},
       "Koppelen is nu niet beschikbaar. Bestaande koppelingen blijven werken."},
      {"302 not followed", Reply{.status = 302, .headers = {{"Location", "/api/grupelo/v1/onboarding/poll"}},
                                 .body = R"({"error":"elders"})"},
       "elders"},
      {"answer too large", Reply{.body = "[" + std::string(262'144, ' ') + "]"}, "Koppelantwoord te groot"},
      {"answer broken off", Reply{.body = R"({"ok":)", .content_length = 100}, "Koppelantwoord onderbroken"},
      {"201", Reply{.status = 201, .body = "[1,2]"}, nullptr},
      {"largest answer", Reply{.body = "[" + std::string(262'142, ' ') + "]"}, nullptr},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.reply);
    auto answer = client.call("poll", json::object());
    if (c.error != nullptr) {
      EXPECT_FAILS_WITH(answer, c.error);
    } else {
      ASSERT_OK(answer);
      EXPECT_EQ(*answer, json::parse(c.reply.body));
    }
    // The count rises by one per case, also after failures, so a retry or a followed redirect
    // would be noticed here.
    EXPECT_EQ(service.requests().size(), ++sent) << "one request per call, redirects not followed";
  }
}

TEST(OnboardingClient, WithoutTheServiceExistingDataStays) {
  veltra_network::testing::EnvGuard env;
  veltra_testing::TempDir home, dir;
  env.set("HOME", home.path().string());
  const auto saved = veltra_network::updates::origin();
  // Nothing is expected to listen on port 1 of loopback, so the connection fails at once without
  // leaving the machine.
  veltra_network::updates::set_origin_for_tests({"https://127.0.0.1:1", ""});
  const Client client(dir.path());
  EXPECT_FAILS_WITH(client.call("native-login", json::object()),
                    "Koppelen heeft internet nodig. Bestaande gegevens blijven behouden.");
  // Without this, later tests in the same process would still be pointed at the closed port.
  veltra_network::updates::set_origin_for_tests(saved);
}

TEST(OnboardingClient, AKeyFileItCannotUseIsReportedAndKept) {
  OnboardingService service;
  veltra_testing::TempDir dir;
  const Client client(dir.path());
  // Makes a valid key file first; the cases below are built from its text, so each differs from a
  // working file in one respect.
  ASSERT_OK(client.identity());
  const std::string good = veltra_testing::read_file(dir.path() / "onboarding-key.json");
  const std::string id = parse_identity(good)->id;
  const auto other_key = veltra_support::base64_encode("not a PKCS#8 document");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"4,097 bytes", good + std::string(4097 - good.size(), ' ')},
      {"key not base64", R"({"id":")" + id + R"(","key":"%%%"})"},
      {"key not PKCS#8", R"({"id":")" + id + R"(","key":")" + other_key + R"("})"},
      {"repeated id", R"({"id":")" + id + R"(","id":")" + id + good.substr(good.find("\",\"key\""))},
      {"id not a UUID", R"({"id":"device")" + good.substr(good.find(",\"key\""))},
      {"key missing", R"({"id":")" + id + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // client reads it.
    std::ofstream(dir.path() / "onboarding-key.json", std::ios::trunc) << c.text;
    EXPECT_FAILS_WITH(client.call("poll", json::object()), "Toestelsleutel ongeldig");
    // The file must stay byte for byte. Replacing it would give the device another id and key, by
    // which the service knows it.
    EXPECT_EQ(veltra_testing::read_file(dir.path() / "onboarding-key.json"), c.text);
  }
  // Other keys are ignored.
  std::ofstream(dir.path() / "onboarding-key.json", std::ios::trunc) << good.substr(0, good.size() - 1) + R"(,"x":1})";
  EXPECT_OK(client.call("poll", json::object()));
  // The one request is the successful call just above; the six refused files never led to a send.
  EXPECT_EQ(service.requests().size(), 1u);

  std::filesystem::remove(dir.path() / "onboarding-key.json");
  // A folder in the file's place cannot be read as a key. It must not be taken for a missing file,
  // and its message differs from that for bad content.
  std::filesystem::create_directory(dir.path() / "onboarding-key.json");
  EXPECT_FAILS_WITH(client.identity(), "Toestelsleutel niet leesbaar");
}

// Passes the folder to the child through its environment. In an ordinary run it is unset, and the
// child test skips itself.
constexpr const char* kChildFolder = "VELTRA_ONBOARDING_KEY_FOLDER";

// Runs only as the child of the test below: every write past 16 bytes fails.
TEST(OnboardingKeyChild, FailsToWriteTheKey) {
  const auto folder = veltra_support::env(kChildFolder);
  if (!folder) GTEST_SKIP() << "runs only as a child";
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ would normally end the process, so it is ignored and the write returns an error the
  // client can report. The key text is longer than 16 bytes from its id alone. The hard limit is
  // lowered too and cannot simply be raised again, hence the separate process.
  const rlimit limit{16, 16};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FAILS_WITH(Client(*folder).identity(), "Toestelsleutel niet opgeslagen");
}

TEST(OnboardingClient, AFailedKeyWriteLeavesNoPartialKeyFile) {
  veltra_testing::TempDir dir;
  const pid_t pid = veltra_testing::spawn_test_case("OnboardingKeyChild.FailsToWriteTheKey", {{kChildFolder, dir.path().string()}});
  // Must come before waitpid, where a pid of -1 would mean waiting for any child.
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Neither the key file nor a temporary may remain, since a truncated key would block every later
  // call as invalid.
  EXPECT_EQ(entries(dir.path()), 0) << "nothing left behind";
  auto identity = Client(dir.path()).identity();
  ASSERT_OK(identity);
  // A second Client on the same folder gives the same key, so the retry really stored it on disk.
  EXPECT_EQ(Client(dir.path()).identity()->key, identity->key);
}

}  // namespace
}  // namespace veltra_browser_bridge::onboarding
