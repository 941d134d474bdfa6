// The fake service's conversation for the real window, read by the real client: every route it
// answers is one the desktop may call and answers JSON, each turn's stream gives back exactly the
// events the fake meant (the comment as "ping"), and a turn on any other conversation is refused.
// That the real app takes the proposed card is the real window's run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltra_network/testing/companion_doubles.hpp>
#include <veltra_ruvo/client.hpp>
#include <veltra_ruvo/testing/panel_conversation.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_ruvo {
namespace {

using nlohmann::json;
using testing::PanelConversation;
using testing::PanelEvent;

class PanelFake : public ::testing::Test {
 protected:
  PanelFake() : service_(PanelConversation::script()) {
    env_.set("HOME", home_.path().string());
    env_.set(kDevOriginVariable, service_.origin());
  }

  std::vector<PanelEvent> turn(const std::string& conversation, const json& body) {
    std::vector<PanelEvent> events;
    auto outcome = turn_inner(service_.origin(), "ontwikkelcode", conversation, body, std::nullopt,
                              [&](const std::string& name, const json& data) {
                                events.emplace_back(name, data);
                                return true;
                              });
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return events;
  }

  veltra_testing::TempDir home_;
  veltra_network::testing::EnvGuard env_;
  testing::FakeService service_;
};

TEST_F(PanelFake, ItsRoutesAreDesktopRoutesAndAnswerWhatItMeant) {
  for (const auto& route : PanelConversation::routes()) {
    ASSERT_TRUE(allowed(route.method, route.path)) << route.method << " " << route.path;
    const std::optional<json> body = route.method == "POST" ? std::optional<json>(json::object()) : std::nullopt;
    auto answer = call(service_.origin(), "ontwikkelcode", route.method, route.path, body);
    ASSERT_TRUE(answer.ok()) << route.method << " " << route.path << ": " << answer.error();
    EXPECT_EQ(*answer, route.answer) << route.method << " " << route.path;
  }
  const auto created = PanelConversation::routes()[1].answer;
  EXPECT_TRUE(uuid(created["id"].get<std::string>()));
  auto other = call(service_.origin(), "ontwikkelcode", "GET", "/usage", std::nullopt);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Onbekende route in de test");
}

TEST_F(PanelFake, ItsTurnsStreamExactlyTheirEvents) {
  const json question = {{"message", "Kan mijn gitaar iets harder?"}, {"context", {{"app", "Korvala"}}}};
  const json result = {{"tool_results", json::array({{{"tool_use_id", "toolu_01"}, {"content", "Uitgevoerd"}}})},
                       {"continue", false}};
  EXPECT_EQ(turn(PanelConversation::kConversation, question), PanelConversation::question_turn());
  EXPECT_EQ(turn(PanelConversation::kConversation, result), PanelConversation::result_turn());
  // Another conversation is no turn of this fake: its 404 reaches the sink as one error.
  const auto other = turn("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9", question);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].first, "error");
  EXPECT_EQ(other[0].second, json({{"error", "Onbekende route in de test"}, {"status", 404}}));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer ontwikkelcode");
}

}  // namespace
}  // namespace veltra_ruvo
