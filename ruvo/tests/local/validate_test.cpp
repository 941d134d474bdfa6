/*
 * Checks which JSON requests validate() accepts and which it refuses, with one Dutch error text
 * for each refusal. A table covers the members each op takes, padded() builds requests of an exact
 * size to test both sides of the byte limits, and the last test passes text that is not UTF-8. The
 * tests share only constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltra_ruvo/local/validate.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace veltra_ruvo::local {
namespace {

using nlohmann::json;

const std::string kTicket = "0f8e2c1a-5b3d-4e7f-9a6b-1c2d3e4f5a6b";

TEST(ToolRequestForm, EachOpTakesExactlyItsMembers) {
  struct Case {
    const char* name;
    json request;
    bool valid;
  };
  const std::vector<Case> cases{
      {"prepare", {{"op", "prepare"}, {"tool", "propose_my_mix_change"}, {"input", json::object()}}, true},
      {"read", {{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::object()}}, true},
      {"small", {{"op", "small"}, {"tool", "switch_user"}, {"input", json::object()}}, true},
      {"execute", {{"op", "execute"}, {"ticket", kTicket}}, true},
      {"execute with a short ticket", {{"op", "execute"}, {"ticket", kTicket.substr(1)}}, false},
      {"execute with a tool", {{"op", "execute"}, {"ticket", kTicket}, {"tool", "x"}}, false},
      {"execute with a numeric ticket", {{"op", "execute"}, {"ticket", 1}}, false},
      {"read without input", {{"op", "read"}, {"tool", "read_my_mix"}}, false},
      {"read with an array input", {{"op", "read"}, {"tool", "read_my_mix"}, {"input", json::array()}}, false},
      {"read with a numeric tool", {{"op", "read"}, {"tool", 3}, {"input", json::object()}}, false},
      {"read with a ticket", {{"op", "read"}, {"tool", "t"}, {"input", json::object()}, {"ticket", kTicket}}, false},
      {"an unknown member", {{"op", "read"}, {"tool", "t"}, {"input", json::object()}, {"extra", 1}}, false},
      {"an unknown op", {{"op", "write"}, {"tool", "t"}, {"input", json::object()}}, false},
      {"a ping is no tool request", {{"op", "ping"}}, false},
      {"no op", {{"tool", "t"}, {"input", json::object()}}, false},
      {"an array", json::array({"read", "t", json::object()}), false},
      {"null", json(nullptr), false},
  };
  for (const Case& c : cases) {
    // Both checks below sit on the same lines for each row, so only this name tells which row
    // failed.
    SCOPED_TRACE(c.name);
    if (c.valid) {
      EXPECT_OK(validate(c.request));
    } else {
      EXPECT_FAILS_WITH(validate(c.request), "Ongeldige Ruvo-functie");
    }
  }
}

// A request padded so that its compact JSON text is exactly `bytes` long.
json padded(const std::string& tool, std::size_t bytes) {
  // The size is measured with an empty "x", after which each 'a' adds one byte because it needs no
  // escaping. For "read_mixer" the base is 50, so 4096 bytes take 4046 letters. `bytes` must not
  // be below the base, or the unsigned subtraction wraps.
  json request{{"op", "read"}, {"tool", tool}, {"input", {{"x", ""}}}};
  const std::size_t base = request.dump().size();
  request["input"]["x"] = std::string(bytes - base, 'a');
  EXPECT_EQ(request.dump().size(), bytes);
  return request;
}

TEST(ToolRequestForm, TheSizeCapCountsCompactJsonBytes) {
  EXPECT_OK(validate(padded("read_mixer", 4096)));
  EXPECT_FAILS_WITH(validate(padded("read_mixer", 4097)), "Ongeldige Ruvo-functie");
  // Only the member-profile read has the larger cap.
  EXPECT_OK(validate(padded("korvala_member_profile", 307200)));
  EXPECT_FAILS_WITH(validate(padded("korvala_member_profile", 307201)), "Ongeldige Ruvo-functie");
  // Changing "read" to "prepare" adds three bytes, giving 4100: over the small cap and far under
  // the large one. The larger cap thus depends on the op as well as the tool.
  json prepare = padded("korvala_member_profile", 4097);
  prepare["op"] = "prepare";
  EXPECT_FAILS_WITH(validate(prepare), "Ongeldige Ruvo-functie");
}

TEST(ToolRequestForm, TextThatIsNotUtf8IsRefused) {
  // The json value stores the byte 0xff unchecked and dump() throws on it, so validate() must turn
  // that into its normal error.
  const json request{{"op", "read"}, {"tool", std::string("read\xff")}, {"input", json::object()}};
  EXPECT_FAILS_WITH(validate(request), "Ongeldige Ruvo-functie");
}

}  // namespace
}  // namespace veltra_ruvo::local
