// One desktop conversation of the assistant service as the fake plays it for the real window:
// the status of a member device, a new conversation, a first turn whose answer streams in and
// proposes one personal mix change (channel 17 to -14 dB), and a second turn that takes the
// card's result and ends the conversation's work. Everything else is answered 404.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_ruvo/testing/fake_service.hpp>

namespace veltra_ruvo::testing {

using PanelEvent = std::pair<std::string, nlohmann::json>;

struct PanelConversation {
  static constexpr const char* kConversation = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  static constexpr const char* kPrefix = "/api/grupelo/v1/assistant";

  // The JSON routes the panel calls (method, path below the prefix) and what each answers.
  struct Route {
    std::string method;
    std::string path;
    nlohmann::json answer;
  };
  static std::vector<Route> routes();
  // The events of the turn that carries the question, and of the one that carries the card's
  // result, in the order the stream sends them; a comment line before the first stands for the
  // service's keep-alive.
  static std::vector<PanelEvent> question_turn();
  static std::vector<PanelEvent> result_turn();
  // The stream text of a turn's events.
  static std::string stream(const std::vector<PanelEvent>& events);

  // The fake's answers: a turn whose body carries "tool_results" is the result turn.
  static FakeService::Script script();
};

}  // namespace veltra_ruvo::testing
