// The band soundcheck view of a following device: which relayed statuses it accepts, how a run
// moves forward only, and how the view ages to stale and lost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <korvala_core/soundcheck/view.hpp>

#include "soundcheck/band_status_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using soundcheck::View;
using namespace std::chrono_literals;

// Each instant in these tests is an offset from this one and is passed in by hand, so ageing is
// checked without sleeping or reading a real clock.
const View::Instant kStart = View::Instant{} + 1000h;

// Takes the status by value, so the caller's copy keeps its mode. The cases use it to show which
// limits are wider in this mode: a result for channel 40 and 24 results are accepted here, while a
// guided status is refused for channel 33.
json automatic(json status) {
  status["mode"] = "automatic_advice";
  return status;
}

// Replaces whatever results the status carried with `count` consecutive channels. For example,
// first 17 and count 24 gives the keys "17" to "40", the largest set that is accepted.
json with_results(json status, int first, int count) {
  status["results"] = json::object();
  for (int channel = first; channel < first + count; ++channel) {
    status["results"][std::to_string(channel)] = json{{"text", "Gemeten"}, {"state", "ok"}};
  }
  return status;
}

// `change` gets a fresh band status and returns the one to offer. `accepted` tells whether
// View::accept must then make a view when there is no earlier one.
struct Case {
  const char* name;
  std::function<json(json)> change;
  bool accepted;
};

TEST(SoundcheckView, AcceptsOnlyStatusesThatKeepEveryRule) {
  // Limits are mostly tested on both sides, such as 4096 and 4097 bytes or 48 and 49 characters,
  // so a limit that shifts by one fails here. The types count too: 1.0 and "1" are refused where
  // the integer 1 is accepted.
  const std::vector<Case> cases = {
      {"the leader's status", [](json s) { return s; }, true},
      {"v 2", [](json s) { s["v"] = 2; return s; }, false},
      {"v 1.0", [](json s) { s["v"] = 1.0; return s; }, false},
      {"v as text", [](json s) { s["v"] = "1"; return s; }, false},
      {"4096 bytes of text", [](json s) { return padded(s, 4096); }, true},
      {"4097 bytes of text", [](json s) { return padded(s, 4097); }, false},
      {"run not a UUID", [](json s) { s["run"] = "run-1"; return s; }, false},
      {"rev negative", [](json s) { s["rev"] = -1; return s; }, false},
      {"rev a float", [](json s) { s["rev"] = 42.0; return s; }, false},
      {"remaining_ms 60000", [](json s) { s["remaining_ms"] = 60000; return s; }, true},
      {"remaining_ms 60001", [](json s) { s["remaining_ms"] = 60001; return s; }, false},
      {"remaining_ms null", [](json s) { s["remaining_ms"] = nullptr; return s; }, true},
      {"remaining_ms absent", [](json s) { s.erase("remaining_ms"); return s; }, true},
      {"fence absent", [](json s) { s.erase("fence"); return s; }, false},
      {"phase Paused", [](json s) { s["phase"] = "Paused"; return s; }, false},
      {"phase idle", [](json s) { s["phase"] = "idle"; return s; }, false},
      {"phase paused", [](json s) { s["phase"] = "paused"; return s; }, true},
      {"guided result for ch 33", [](json s) { return with_results(s, 33, 1); }, false},
      {"advice result for ch 40", [](json s) { return with_results(automatic(s), 40, 1); }, true},
      {"advice result for ch 41", [](json s) { return with_results(automatic(s), 41, 1); }, false},
      {"17 guided results", [](json s) { return with_results(s, 17, 17); }, false},
      {"17 advice results", [](json s) { return with_results(automatic(s), 17, 17); }, true},
      {"24 advice results", [](json s) { return with_results(automatic(s), 17, 24); }, true},
      {"25 advice results", [](json s) {
         // The 24 results already fill channels 17 to 40, so a 25th channel would also be out of
         // range. The key "+17" is acceptable by itself, as a case below shows, and it adds an
         // entry without a new channel number. What is refused here is therefore the number of
         // entries.
         s = with_results(automatic(s), 17, 24);
         s["results"]["+17"] = s["results"]["17"];
         return s;
       }, false},
      {"mode automatic without underscore", [](json s) { s["mode"] = "automatic"; return with_results(s, 33, 1); }, false},
      {"result key +17", [](json s) { s["results"] = {{"+17", {{"text", "x"}, {"state", "ok"}}}}; return s; }, true},
      {"result key 17a", [](json s) { s["results"] = {{"17a", {{"text", "x"}, {"state", "ok"}}}}; return s; }, false},
      {"result state Ok", [](json s) { s["results"]["17"]["state"] = "Ok"; return s; }, false},
      {"result text of 201 characters", [](json s) { s["results"]["17"]["text"] = std::string(201, 'a'); return s; }, false},
      {"result text with a C1 control", [](json s) { s["results"]["17"]["text"] = "a\u0085b"; return s; }, false},
      {"diagnostics null", [](json s) { s["results"]["17"]["diagnostics"] = nullptr; return s; }, true},
      {"diagnostics window_ms 7999", [](json s) { s["results"]["17"]["diagnostics"]["window_ms"] = 7999; return s; }, false},
      {"diagnostics frames 801", [](json s) { s["results"]["17"]["diagnostics"]["frames"] = 801; return s; }, false},
      {"diagnostics channel 18 under 17", [](json s) { s["results"]["17"]["diagnostics"]["channel"] = 18; return s; }, false},
      {"diagnostics level 33 dB", [](json s) { s["results"]["17"]["diagnostics"]["level_db"] = 33.0; return s; }, false},
      {"diagnostics of a slag without hits", [](json s) { s["results"]["17"]["diagnostics"]["kind"] = "slag"; return s; }, false},
      {"guided step with player \"\"", [](json s) { s["current"]["player"] = ""; return s; }, false},
      {"advice step with player \"\"", [](json s) { s["current"]["player"] = ""; return automatic(s); }, true},
      {"step player not in the roster", [](json s) { s["next"] = s["current"]; s["next"]["player"] = "velko"; return s; }, false},
      {"step name of 48 characters", [](json s) { s["current"]["name"] = std::string(48, 'n'); return s; }, true},
      {"step name of 49 characters", [](json s) { s["current"]["name"] = std::string(49, 'n'); return s; }, false},
      {"step name of spaces", [](json s) { s["current"]["name"] = "   "; return s; }, false},
      {"step without channels", [](json s) { s["current"]["channels"] = json::array(); return s; }, false},
      {"step channel 17.0", [](json s) { s["current"]["channels"] = {17.0}; return s; }, false},
      {"step instruction absent", [](json s) { s["current"].erase("instruction"); return s; }, true},
      {"message of 201 characters", [](json s) { s["message"] = std::string(201, 'm'); return s; }, false},
      {"message absent", [](json s) { s.erase("message"); return s; }, false},
  };
  // No earlier view is passed, so neither the revision order nor a previous case can influence the
  // outcome.
  for (const Case& c : cases) {
    const json status = c.change(band_status());
    const auto kept = View::accept(std::nullopt, status, kStart);
    EXPECT_EQ(kept.has_value(), c.accepted) << c.name;
    if (kept) {
      // An accepted status is kept as it came: optional fields that were absent or null are not
      // filled in.
      EXPECT_EQ(kept->packet, status) << c.name;
    }
  }
}

TEST(SoundcheckView, ARunMovesForwardOnlyAndAnInactiveStatusWithoutRunClears) {
  // One view is threaded through the whole test, so the order of the steps matters: each
  // expectation builds on what the previous call kept.
  auto view = View::accept(std::nullopt, band_status(), kStart);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->received, kStart);
  // The deadline is the moment of receipt plus the status's remaining_ms, here 4000 ms.
  EXPECT_EQ(view->deadline, kStart + 4000ms);

  json older = band_status();
  older["rev"] = 41;
  older["phase"] = "get_ready";
  // The old view is moved in and the result assigned back. When accept refuses or ignores a status
  // it hands the old view back, so the caller does not lose it.
  view = View::accept(std::move(view), older, kStart + 1s);
  EXPECT_EQ(view->packet["rev"], 42) << "rev 41 after rev 42 is ignored";
  // An ignored status does not count as contact either: the age still runs from the first receipt.
  EXPECT_EQ(view->received, kStart);

  json again = band_status();
  // With the same rev 42 the new countdown is taken over: received at 2 s with 1000 ms left puts
  // the deadline at 3 s, earlier than the former 4 s.
  again["remaining_ms"] = 1000;
  view = View::accept(std::move(view), again, kStart + 2s);
  EXPECT_EQ(view->received, kStart + 2s) << "the same rev renews the view";
  EXPECT_EQ(view->deadline, kStart + 3s);

  json broken = band_status();
  broken["phase"] = "Paused";
  view = View::accept(std::move(view), broken, kStart + 3s);
  EXPECT_EQ(view->received, kStart + 2s) << "a refused status keeps the view, which goes on ageing";

  json other = band_status();
  other["run"] = kOtherRun;
  // Rev 5 is far below 42 but belongs to another run. Revisions are compared within one run, so
  // the new run replaces the old one.
  other["rev"] = 5;
  other.erase("remaining_ms");
  view = View::accept(std::move(view), other, kStart + 4s);
  EXPECT_EQ(view->packet["run"], kOtherRun);
  EXPECT_FALSE(view->deadline);

  // This status names a run but lacks the other required fields, so it is refused and the view of
  // the other run stays. Being inactive is not enough to clear it.
  json inactive_run = json{{"active", false}, {"run", kRun}};
  view = View::accept(std::move(view), inactive_run, kStart + 5s);
  ASSERT_TRUE(view) << "an inactive status with a run is validated like any other";
  EXPECT_EQ(view->packet["run"], kOtherRun);

  // The view is copied in here, not moved, so all three ways to clear start from the same existing
  // view: no run, a null run and a null status.
  EXPECT_FALSE(View::accept(view, json{{"active", false}}, kStart + 6s));
  EXPECT_FALSE(View::accept(view, json{{"active", false}, {"run", nullptr}}, kStart + 6s));
  EXPECT_FALSE(View::accept(view, nullptr, kStart + 6s));
}

TEST(SoundcheckView, AgesFromFreshToStaleToLost) {
  const auto view = View::accept(std::nullopt, band_status(), kStart);
  ASSERT_TRUE(view);

  // The deadline lies at 4 s, so at 3 s 1000 ms are left. The view is still fresh and passes on
  // the message from the status.
  json fresh = view->status(kStart + 3s);
  EXPECT_EQ(fresh["remaining_ms"], 1000);
  EXPECT_FALSE(fresh.contains("stale"));
  EXPECT_EQ(fresh["message"], "Velko: speel nu je referentiestuk");
  EXPECT_EQ(view->status(kStart + 5s - 1ms)["stale"], true);

  // At 3.5 s there would be 500 ms left, but a stale view withholds the countdown and replaces the
  // message. The fence stays up, because the run may still be going on.
  json stale = view->status(kStart + 3500ms);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["remaining_ms"], nullptr);
  EXPECT_EQ(stale["message"], "Geen contact met Beheer. Volg de aanwijzingen van Beheer.");
  EXPECT_EQ(stale["fence"], true);
  EXPECT_EQ(view->status(kStart + 30s)["stale"], true);

  // Once contact is lost the status turns inactive and drops the fence, so the faders are
  // released. The run is still named.
  json lost = view->status(kStart + 30500ms);
  EXPECT_EQ(lost["active"], false);
  EXPECT_EQ(lost["fence"], false);
  EXPECT_EQ(lost["message"], "Soundcheck-contact verloren; je faders zijn weer vrij");
  EXPECT_EQ(lost["run"], kRun);

  EXPECT_TRUE(view->fenced(kStart + 29900ms));
  // The fence holds up to 29,999 ms and is gone at exactly 30 s. At that same instant status()
  // still reports stale, as checked above.
  EXPECT_TRUE(view->fenced(kStart + 30s - 1ms));
  EXPECT_FALSE(view->fenced(kStart + 30s));

  // Past the deadline a fresh view counts 0, and a status without "fence": true never fences.
  json late = band_status();
  late["remaining_ms"] = 500;
  late["fence"] = false;
  const auto ended = View::accept(std::nullopt, late, kStart);
  // The deadline was at 500 ms, so a plain subtraction at 2 s would give -1500. The countdown
  // stops at 0 instead.
  EXPECT_EQ(ended->status(kStart + 2s)["remaining_ms"], 0);
  EXPECT_FALSE(ended->fenced(kStart));
}

}  // namespace
}  // namespace korvala_core::testing
