/*
 * Holds the scripted conversation as plain data and turns it into a FakeService script. script()
 * picks the answer by method and path, and for a turn by its body; stream() writes the chosen
 * events as event-stream text. Nothing is remembered between requests, so the same request gets
 * the same answer.
 */
#include <veltra_ruvo/testing/panel_conversation.hpp>

namespace veltra_ruvo::testing {

using nlohmann::json;

std::vector<PanelConversation::Route> PanelConversation::routes() {
  return {
      {"GET", "", {{"ready", true}, {"role", "member"}, {"protocol", "veltra-ruvo-1"}}},
      {"POST", "/conversations", {{"id", kConversation}}},
      {"POST", "/evening", {{"ask", false}}},
  };
}

// The two pieces of text join to the sentence in "done", which has bold marks around the value.
// State "tools" and the one call leave the turn waiting for the client's result.
std::vector<PanelEvent> PanelConversation::question_turn() {
  const json change = {{"kind", "send_level"}, {"channel", 17}, {"value", -14}, {"reason", "Je vroeg om meer gitaar."}};
  return {
      {"ping", json::object()},
      {"text", {{"delta", "Ik stel voor kanaal 17 "}}},
      {"text", {{"delta", "naar -14 dB te zetten."}}},
      {"done",
       {{"text", "Ik stel voor kanaal 17 naar **-14 dB** te zetten."},
        {"state", "tools"},
        {"tool_calls",
         json::array({{{"id", "toolu_01"},
                       {"name", "propose_my_mix_change"},
                       {"input", change},
                       {"kind", "confirm"},
                       {"executor", "client"},
                       {"invalid", nullptr}}})}}},
  };
}

std::vector<PanelEvent> PanelConversation::result_turn() {
  return {{"text", {{"delta", "Gedaan."}}}, {"done", {{"text", "Gedaan."}, {"state", "idle"}}}};
}

std::string PanelConversation::stream(const std::vector<PanelEvent>& events) {
  std::string text;
  for (const auto& [name, data] : events) {
    if (name == "ping") {
      // A line that starts with a colon is a comment in an event stream; it carries no event name
      // or data.
      text += ": keep\n\n";
      continue;
    }
    text += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  }
  return text;
}

FakeService::Script PanelConversation::script() {
  return [](const SeenRequest& request) {
    const std::string prefix = kPrefix;
    const std::string turn = prefix + "/conversations/" + kConversation + "/turn";
    if (request.method == "POST" && request.target == turn) {
      // With exceptions off, a broken body gives a discarded value, which is no object and so gets
      // the question turn.
      const json body = json::parse(request.body, nullptr, false);
      const bool result = body.is_object() && body.contains("tool_results");
      return Reply::stream(stream(result ? result_turn() : question_turn()));
    }
    for (const auto& route : routes()) {
      if (request.method == route.method && request.target == prefix + route.path) {
        return Reply::json(200, route.answer.dump());
      }
    }
    return Reply::json(404, json{{"error", "Onbekende route in de test"}}.dump());
  };
}

}  // namespace veltra_ruvo::testing
