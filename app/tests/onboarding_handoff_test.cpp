// The hand-off operations this app serves, asked over the real listener as Tavendro asks them:
// the real Controller in a temporary data folder, Tavendro's band identity in the test's folder.
#include <korvala_app_lib/onboarding.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "band_access.hpp"
#include <korvala_app_lib/runtime.hpp>
#include <korvala_core/controller.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_network/wire.hpp>
#include <veltra_support/testing/matchers.hpp>
#include <veltra_support/testing/network_namespace.hpp>

namespace {

namespace fs = std::filesystem;
namespace activity = veltra_browser_bridge::activity;
namespace local = veltra_browser_bridge::onboarding_local;
namespace suite = veltra_network::suite;
using nlohmann::json;

const std::string kInvitation = "2b7e4c1a-9f3d-4a68-b5e2-0d1c8f7a6e39";
// An address of this machine that is not a loopback address: it lives on the loopback device of
// the test's own network namespace.
constexpr const char* kBandAddress = "192.168.50.2";

class OnboardingHandoff : public korvala_app_tests::BandAccessTest {
 protected:
  // One request as Tavendro sends it; a refusal comes back as its text.
  korvala_app_lib::Answer ask(const std::string& op, const json& input) {
    const local::Endpoint endpoint{runtime->listener->port(), {runtime->listener->key().begin(), runtime->listener->key().end()}};
    auto outcome = local::request_as_handoff(endpoint, "tavendro", json{{"op", op}, {"input", input}});
    if (auto* value = std::get_if<json>(&outcome)) return *value;
    return veltra_support::fail(std::get<activity::HandoffError>(outcome).message);
  }

  // The same request from a socket bound to `source`, an address of this machine, which the
  // listener then sees as its peer; the whole answer, or why the exchange broke off.
  korvala_app_lib::Answer ask_from(const char* source, const std::string& op, const json& input) {
    using veltra_support::fail;
    veltra_support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(runtime->listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return fail(std::string("no connection from ") + source);
    }
    auto channel = veltra_network::wire::Wire::connect_domain(veltra_network::TcpStream(std::move(fd)),
                                                              runtime->listener->key(),
                                                              veltra_network::wire::Side::kInitiator, local::kDomain);
    if (!channel) return fail(channel.error());
    if (auto set = channel->set_io_timeout(std::chrono::seconds(12)); !set) return fail(set.error());
    if (auto sent = channel->send(json{{"actor", "tavendro"}, {"body", {{"op", op}, {"input", input}}}}); !sent) {
      return fail(sent.error());
    }
    return channel->read();
  }
};

const auto profile = [](const std::string& member, std::uint64_t revision) {
  return korvala_app_tests::band_profile(member, revision);
};
json profile_json(const suite::Profile& p) { return json::parse(*suite::to_text(p)); }

TEST_F(OnboardingHandoff, AcceptMakesTheMemberTheFixedUserOnce) {
  const json accepted = {{"accepted", true}, {"member", "Vrosk"}};
  auto first = ask("accept", {{"id", kInvitation}, {"member", "Vrosk"}});
  ASSERT_OK(first);
  EXPECT_EQ(*first, accepted);
  EXPECT_EQ(owner(), "Vrosk");
  EXPECT_EQ(veltra_testing::read_file(data / "onboarding-member.json"),
            R"({"id":")" + kInvitation + R"(","member":"Vrosk"})");

  // The same invitation again: answered from the file, the Controller is not asked (it would
  // now refuse another member's device).
  with_core([](korvala_core::Controller& c) { c.data.device_owner = "Zeft"; });
  auto again = ask("accept", {{"id", kInvitation}, {"member", "Vrosk"}});
  ASSERT_OK(again);
  EXPECT_EQ(*again, accepted);
  EXPECT_EQ(owner(), "Zeft");
  EXPECT_FAILS_WITH(ask("accept", {{"id", kInvitation}, {"member", "Velko"}}),
                    "Dit toestel heeft al een andere vaste gebruiker. Bestaande gegevens blijven behouden.");

  struct Case {
    std::string op;
    json input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"accept", {{"id", kInvitation.substr(1)}, {"member", "Vrosk"}}, "Uitnodiging ontbreekt"},
      {"accept", {{"id", kInvitation + "a"}, {"member", "Vrosk"}}, "Uitnodiging ontbreekt"},
      {"accept", {{"id", kInvitation}, {"member", "vrosk"}}, "Bandlid ontbreekt"},
      {"bridge", json::object(), "Toestel ontbreekt"},
      {"bridge", {{"browser_id", 7}, {"public_key", "k"}, {"name", "n"}, {"member", "Vrosk"}}, "Toestel ontbreekt"},
      {"bridge", {{"browser_id", "b"}, {"name", "n"}, {"member", "Vrosk"}}, "Sleutel ontbreekt"},
      {"bridge", {{"browser_id", "b"}, {"public_key", "k"}, {"member", "Vrosk"}}, "Naam ontbreekt"},
      {"bridge", {{"browser_id", "b"}, {"public_key", "k"}, {"name", "n"}, {"member", nullptr}}, "Bandlid ontbreekt"},
      // The bridge service answers from here: this bridge has no certificate yet.
      {"bridge", {{"browser_id", "b"}, {"public_key", "k"}, {"name", "n"}, {"member", "Vrosk"}},
       "Webbrug nog niet ingericht"},
      {"bridge", {{"browser_id", "b"}, {"public_key", "k"}, {"name", "tab\t"}, {"member", "Vrosk"}},
       "Ongeldige toestelnaam"},
      {"revoke", {{"id", "0b6f2a52-64f4-4a55-9a3e-2d7f0c1e5a01"}}, "Onbekende webkoppeling"},
      {"revoke", json::object(), "Koppeling ontbreekt"},
      {"identity", json::object(), "Onbekende lokale onboardingactie"},
      {"identity-change", json::object(), "Onbekende lokale onboardingactie"},
      {"identity-check", {{"member", "Vrosk"}}, "Huidige naam ontbreekt"},
      {"identity-check", {{"expected", "Tolvane"}, {"member", "Vrosk"}}, "De vaste gebruiker is intussen gewijzigd"},
      {"identity-adopt", {{"profile", "x"}}, "Ongeldige bandidentiteit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.input.dump());
    EXPECT_FAILS_WITH(ask(c.op, c.input), c.text);
  }
  auto ready = ask("identity-check", {{"expected", "Zeft"}, {"member", "Vrosk"}});
  ASSERT_OK(ready);
  EXPECT_EQ(*ready, json({{"ready", true}}));
  EXPECT_EQ(owner(), "Zeft");
}

// A bridge that did not start: "bridge" answers so before it looks at its input, "revoke" with
// the bridge's start-up text.
TEST_F(OnboardingHandoff, WithoutABridgeServiceBrowsersAreNotAdmitted) {
  auto stopped = std::make_shared<korvala_app_lib::browser_bridge::Runtime>();
  stopped->start_error = "Bruggegevens beschadigd; bestaand vertrouwen is bewaard";
  auto handler = korvala_app_lib::onboarding::handoff_handler(stopped, data, tracker, built.handle);
  const json full = {{"browser_id", "b"}, {"public_key", "k"}, {"name", "n"}, {"member", "Vrosk"}};
  EXPECT_FAILS_WITH(handler("tavendro", {{"op", "bridge"}, {"input", full}}), "Korvala-webbrug nog niet gereed");
  EXPECT_FAILS_WITH(handler("tavendro", {{"op", "bridge"}, {"input", json::object()}}), "Korvala-webbrug nog niet gereed");
  EXPECT_FAILS_WITH(handler("tavendro", {{"op", "revoke"}, {"input", {{"id", "x"}}}}), stopped->start_error);
}

TEST_F(OnboardingHandoff, IdentityAdoptFollowsOnlyWhatTavendroHolds) {
  accept("Velko");
  tavendro_copy(profile("Vrosk", 5));
  EXPECT_FAILS_WITH(ask("identity-adopt", {{"profile", profile_json(profile("Vrosk", 4))}}),
                    "Naamwissel is niet bevestigd door Tavendro op dit toestel");
  EXPECT_FALSE(fs::exists(data / suite::kProfileFile));
  EXPECT_EQ(owner(), "Velko");

  auto changed = ask("identity-adopt", {{"profile", profile_json(profile("Vrosk", 5))}});
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, json({{"changed", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(owner(), "Vrosk");
  auto own = suite::load(data);
  ASSERT_OK(own);
  EXPECT_EQ(*own, std::optional<suite::Profile>(profile("Vrosk", 5)));
}

// Tavendro, handed a name change, calls back into this app's listener before it answers: the
// command has let go of the activity gate, and the handler does not wait for band access.
TEST_F(OnboardingHandoff, ANameChangeHandedToTavendroIsCalledBackWithoutADeadlock) {
  accept("Velko");
  const korvala_app_lib::CallContext context{
      {built.handle, built.link, nullptr, tracker, std::make_shared<veltra_network::companion::Launcher>(clock), data,
       runtime},
      nullptr, nullptr};
  using Outcome = std::variant<json, activity::HandoffError>;
  runtime->handoff = [&](activity::Activity&, std::uint64_t, const json& body) -> Outcome {
    auto checked = ask("identity-check", {{"expected", body["expected_member"]}, {"member", body["member"]}});
    if (!checked) return activity::HandoffError{activity::HandoffError::Kind::kRefused, checked.error()};
    tavendro_copy(profile("Vrosk", 1));
    auto adopted = ask("identity-adopt", {{"profile", profile_json(profile("Vrosk", 1))}});
    if (!adopted) return activity::HandoffError{activity::HandoffError::Kind::kRefused, adopted.error()};
    return *adopted;
  };
  const json change = {{"action", "identity-change"},
                       {"body", {{"confirm", true}, {"expected_member", "Velko"}, {"member", "Vrosk"}, {"password", "pw"}}}};
  auto answer = korvala_app_tests::call(context, "onboarding_suite", change.dump());
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, json({{"changed", true}, {"member", "Vrosk"}}));
  EXPECT_EQ(owner(), "Vrosk");
  auto own = suite::load(data);
  ASSERT_OK(own);
  EXPECT_EQ(*own, std::optional<suite::Profile>(profile("Vrosk", 1)));
}

TEST_F(OnboardingHandoff, TheListenerClosesWhileTheAppSleeps) {
  const fs::path endpoint = data / local::kEndpointFile;
  ASSERT_TRUE(fs::exists(endpoint));
  const auto port = runtime->listener->port();
  clock->advance(activity::kIdleLimit);
  ASSERT_TRUE(tracker->expire());
  auto system = veltra_support::system_clock();
  for (int i = 0; i < 1000 && fs::exists(endpoint); ++i) system->sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(endpoint));
  (void)tracker->touch();
  for (int i = 0; i < 1000 && !fs::exists(endpoint); ++i) system->sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(endpoint));
  EXPECT_EQ(runtime->listener->port(), port);
  EXPECT_OK(ask("identity-check", {{"expected", "Vrosk"}, {"member", "Vrosk"}}));
}

// The listener serves this computer's own apps only: a peer at any other address, even one
// holding the link key, is closed before the link opens and its operation never runs.
TEST_F(OnboardingHandoff, APeerOutsideTheLoopbackIsClosedUnanswered) {
  if (!veltra_testing::in_network_namespace("KORVALA_HANDOFF_PEER_NAMESPACE")) {
    EXPECT_EQ(veltra_testing::rerun_in_network_namespace("KORVALA_HANDOFF_PEER_NAMESPACE", kBandAddress), 0)
        << "the run inside the network namespace failed (output above)";
    return;
  }
  const json accept = {{"id", kInvitation}, {"member", "Vrosk"}};
  EXPECT_FALSE(ask_from(kBandAddress, "accept", accept).ok());
  EXPECT_EQ(owner(), std::nullopt);
  EXPECT_FALSE(fs::exists(data / "onboarding-member.json"));

  auto served = ask_from("127.0.0.1", "accept", accept);
  ASSERT_OK(served);
  EXPECT_EQ(*served, json({{"value", {{"accepted", true}, {"member", "Vrosk"}}}}));
  EXPECT_EQ(owner(), "Vrosk");
  EXPECT_FALSE(ask_from(kBandAddress, "identity-check", {{"expected", "Vrosk"}, {"member", "Vrosk"}}).ok());
}

}  // namespace
