// The form of the browsers' assistant requests, and the refusals of `Relay::start` that come
// before any place is taken: each answers its exact text and changes nothing.
#include <string>

#include <gtest/gtest.h>

#include <veltra_ruvo/web/relay.hpp>

#include "relay_fixture.hpp"

namespace veltra_ruvo::web::testing {
namespace {

using nlohmann::json;

// Drives the relay's request checks in two layers: first the pure functions `validate`,
// `client_key`, `safe_error` and `expired`, then `start` on a relay built by the fixture. The pure
// checks run on tables or literal values, so a changed limit or text shows up as a single failing
// row. The admission tests then change one claim or one fixture setting at a time and compare the
// refusal text, which shows which check answers first. The mix test ends by looking at the frames,
// the store and the disk, so it must run all its refusals before those last three lines.
const std::string kTicket = "0B3F8A5E-2C1D-4E6F-9A7B-1C2D3E4F5A6B";

// Builds a tool-results body by repeating one entry `count` times, ids included, so only the
// number of entries or the form of `one` decides the outcome. For example, `results(20)` passes
// and `results(21)` is refused, with the same entry throughout.
json results(std::size_t count, json one = {{"tool_use_id", "t1"}, {"content", "ok\n"}, {"is_error", false}}) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(one);
  return json{{"tool_results", list}, {"continue", true}};
}

// {"x": "..."} whose compact text is `bytes` long.
json sized(std::size_t bytes) { return json{{"x", std::string(bytes - 8, 'x')}}; }

// The rows sit on both sides of each limit. Message length counts characters: "é" plus 7,999
// letters is 8,001 bytes but 8,000 characters, and passes. Size is checked before the kind: at
// 300,001 bytes even the unknown "ruvo/nope" gets the size text, while "ruvo/open" at exactly
// 300,000 gets as far as its own refusal. A body with both `message` and `tool_results` is refused
// with the message text, and `stop` must be true and stand alone.
TEST(RelayRequests, BodiesAreCheckedByKind) {
  // An empty expected text stands for an accepted body, because the loop turns a success into an
  // empty string before comparing.
  const std::string ok;
  const struct {
    std::string kind;
    json body;
    std::string error;
  } cases[] = {
      {"ruvo/status", json::object(), ok},
      {"ruvo/status", {{"x", 1}}, "Deze Ruvo-aanvraag verwacht geen gegevens."},
      {"ruvo/forget", json::array(), "Deze Ruvo-aanvraag verwacht geen gegevens."},
      {"ruvo/evening", {{"x", 1}}, "Geen extra gegevens toegestaan"},
      {"ruvo/turn", {{"message", "   "}}, "Je bericht is leeg of te lang."},
      {"ruvo/turn", {{"message", std::string(8'000, 'a')}}, ok},
      {"ruvo/turn", {{"message", std::string(8'001, 'a')}}, "Je bericht is leeg of te lang."},
      {"ruvo/turn", {{"message", "é" + std::string(7'999, 'a')}}, ok},  // characters, not bytes
      {"ruvo/turn", {{"message", "hoi"}, {"context", nullptr}}, "Ongeldige Ruvo-context."},
      {"ruvo/turn", {{"message", "hoi"}, {"context", {{"screen", "mix"}}}}, ok},
      {"ruvo/turn", {{"message", "hoi"}, {"context", {{"screen", std::string(61, 'm')}}}}, "Ongeldige Ruvo-context."},
      {"ruvo/turn", {{"message", "hoi"}, {"context", {{"screen", "a\u0085b"}}}}, "Ongeldige Ruvo-context."},
      {"ruvo/turn", {{"message", "hoi"}, {"context", {{"app", "x"}}}}, "Ongeldige Ruvo-context."},
      {"ruvo/turn", {{"message", "hoi"}, {"tool_results", json::array()}}, "Je bericht is leeg of te lang."},
      {"ruvo/turn", results(20), ok},
      {"ruvo/turn", results(21), "Ongeldige Ruvo-actieresultaten."},
      {"ruvo/turn", results(1, {{"tool_use_id", ""}}), "Ongeldige Ruvo-actieresultaten."},
      {"ruvo/turn", results(1, {{"tool_use_id", "t"}, {"content", std::string(32'001, 'c')}}),
       "Ongeldige Ruvo-actieresultaten."},
      {"ruvo/turn", {{"tool_results", json::array()}, {"continue", 1}}, "Ongeldige Ruvo-actieresultaten."},
      {"ruvo/turn", json::object(), "Ongeldige Ruvo-beurt."},
      {"ruvo/turn", {{"stop", false}}, "Ongeldige Ruvo-beurt."},
      {"ruvo/turn", {{"stop", true}, {"retry", true}}, "Ongeldige Ruvo-beurt."},
      {"ruvo/turn", {{"stop", true}}, ok},
      {"ruvo/turn", {{"retry", true}}, ok},
      {"ruvo/help-prepare", {{"tool_use_id", std::string(128, 'a')}}, ok},
      {"ruvo/agenda-prepare", {{"tool_use_id", std::string(129, 'a')}}, "Ongeldig agendavoorstel"},
      {"ruvo/help-prepare", {{"tool_use_id", "toolu.1"}}, "Ongeldig agendavoorstel"},
      {"ruvo/agenda-execute", {{"ticket", kTicket}}, ok},
      {"ruvo/help-execute", {{"ticket", kTicket.substr(1)}}, "Ongeldig agendaticket"},
      {"ruvo/memory", json::object(), "Deze Ruvo-webfunctie is niet toegestaan."},
      {"ruvo/open", sized(300'000), "Deze Ruvo-aanvraag verwacht geen gegevens."},
      {"ruvo/open", sized(300'001), "Te veel gegevens in één keer."},
      {"ruvo/nope", sized(300'001), "Te veel gegevens in één keer."},
  };
  for (const auto& c : cases) {
    auto checked = validate(c.kind, c.body);
    // `error()` is read only for a refused body. The dump is cut to 80 bytes so that a failing row
    // with a 300,000-byte body stays readable.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error) << c.kind << " " << c.body.dump().substr(0, 80);
  }
}

// Pins the digest to a literal, since another way of joining or hashing the two parts would give
// the same client a different key.
TEST(RelayRequests, ClientKeyHashesIssuerAndGrant) {
  EXPECT_EQ(client_key("bridge-1", "grant-1"), "689d69175eea79fc9210edc43265630aa5c78dca4d237b1c5d5e1eda8ef0ff7b");
  // Both pairs run together to "bridge-1grant-1", so a key made from the bare concatenation would
  // be equal for both. The boundary between issuer and grant has to count.
  EXPECT_NE(client_key("bridge-1g", "rant-1"), client_key("bridge-1", "grant-1"));
}

// What reaches a browser is a selection: `token` and `detail` are dropped, and a 400-character
// error is cut to 300.
TEST(RelayRequests, BrowsersSeeOnlySafeErrors) {
  const json service = {{"error", std::string(400, 'e')}, {"status", 410}, {"retry", true}, {"token", "geheim"},
                        {"reason", "gone"}, {"detail", {{"x", 1}}}};
  EXPECT_EQ(safe_error(service),
            (json{{"error", std::string(300, 'e')}, {"status", 410}, {"retry", true}, {"reason", "gone"}}));
  // An error that is not text is replaced by a fixed sentence, while the `expired` flag beside it
  // is kept.
  EXPECT_EQ(safe_error(json{{"error", 5}, {"expired", true}}), (json{{"error", "Ruvo niet bereikbaar"}, {"expired", true}}));
  // `service` has neither an `expired` nor an `outdated` member, so status 410 alone decides here.
  EXPECT_TRUE(expired(service));
  EXPECT_TRUE(expired(json{{"error", "x"}, {"outdated", true}}));
  EXPECT_TRUE(expired(json{{"error", "x"}, {"status", 404}}));
  // The value of the flag counts, not its presence: `expired` set to false with status 500 is no
  // expiry.
  EXPECT_FALSE(expired(json{{"error", "x"}, {"status", 500}, {"expired", false}}));
}

using RelayAdmission = RelayTest;

// Each row breaks as little as possible, so its text names the check that answered. The order
// shown is: paused, no target, claims, then kind and body.
TEST_F(RelayAdmission, RefusalsComeInOrderAndTakeNoPlace) {
  const auto member = claims("mix", "Velko", true);
  // Each variant is a copy of the accepted claims with one field changed, so a refusal can only
  // come from that field.
  auto read_only = member;
  read_only.writable = false;
  auto lower_case = member;
  // The member name is compared with its letter case: "velko" is not "Velko".
  lower_case.member = "velko";
  auto no_member = member;
  no_member.member.reset();
  auto other_service = member;
  other_service.service = "tavendro";
  const std::string other_app = "Deze Ruvo-koppeling hoort bij een andere app.";
  const std::string agenda =
      "Deze webkoppeling kan de eigen bandagenda niet invullen. Gebruik een persoonlijke, schrijfbare "
      "Korvala-koppeling.";
  // The read-only agenda card carries the ticket "x", which is no valid ticket, yet it expects the
  // agenda text. This shows that the claims are checked before the body.
  const struct {
    std::string name;
    veltra_browser_bridge::grants::Claims who;
    std::string kind;
    json body;
    std::string error;
  } cases[] = {
      {"other service", other_service, "ruvo/status", json::object(), other_app},
      {"member in other letter case", lower_case, "ruvo/status", json::object(), other_app},
      {"no member", no_member, "ruvo/open", json::object(), other_app},
      {"read-only evening", read_only, "ruvo/evening", json::object(), agenda},
      {"read-only agenda", read_only, "ruvo/agenda-prepare", {{"tool_use_id", "a"}}, agenda},
      {"read-only agenda card", read_only, "ruvo/agenda-execute", {{"ticket", "x"}}, agenda},
      {"unknown kind", member, "ruvo/memory", json::object(), "Deze Ruvo-webfunctie is niet toegestaan."},
      {"body after claims", member, "ruvo/view", {{"x", 1}}, "Deze Ruvo-aanvraag verwacht geen gegevens."},
  };
  for (const auto& c : cases) {
    auto started = start("s", c.kind, c.body, c.who);
    // Stops the test at an accepted request, because the next line reads `error()`.
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
  }

  // Without a target its text comes before the body check, and the relay is not available.
  target_error_ = "Koppel eerst deze Mac aan Tavendro";
  EXPECT_FALSE(relay()->available());
  // "ruvo/memory" is refused for its kind when there is a target, so getting the target text here
  // proves that check comes earlier.
  EXPECT_EQ(start("s", "ruvo/memory", json::object()).error(), "Koppel eerst deze Mac aan Tavendro");
  target_error_.clear();
  EXPECT_TRUE(relay()->available());

  // A paused relay refuses everything first.
  relay()->suspend(true);
  EXPECT_FALSE(relay()->available());
  // These claims belong to another service and would be refused on their own. The pause text must
  // win over that refusal.
  EXPECT_EQ(start("s", "ruvo/status", json::object(), other_service).error(), "App gepauzeerd; open de app opnieuw");
  relay()->suspend(false);

  // After all refusals nothing was sent, the store in memory still equals a fresh one, and no file
  // was written. A refusal that took a place or saved too early would show up here.
  EXPECT_TRUE(frames_->all().empty());
  EXPECT_EQ(*relay()->stored(), Store{});
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

// The member rule is reversed for this service: the mix relay refuses claims without a member,
// this one refuses claims that name one.
TEST_F(RelayAdmission, TavendroRelayServesNoMemberAndNoHelp) {
  auto& tavendro = relay("tavendro");
  ASSERT_TRUE(tavendro);
  EXPECT_EQ(start("s", "ruvo/status", json::object(), claims("tavendro", "Velko", true)).error(),
            "Deze Ruvo-koppeling hoort bij een andere app.");
  // The body is well formed and the claims have no member, as this relay wants, so the refusal
  // comes from the kind of request.
  EXPECT_EQ(start("s", "ruvo/help-prepare", {{"tool_use_id", "a"}}, claims("tavendro", std::nullopt, true)).error(),
            "Een hulpvraag hoort bij een persoonlijke Korvala-webkoppeling.");
  // The evening request gets the same text as a read-only mix link, here because the claims are
  // not personal.
  EXPECT_EQ(start("s", "ruvo/evening", json::object(), claims("tavendro", std::nullopt, true)).error(),
            "Deze webkoppeling kan de eigen bandagenda niet invullen. Gebruik een persoonlijke, schrijfbare "
            "Korvala-koppeling.");
}

}  // namespace
}  // namespace veltra_ruvo::web::testing
