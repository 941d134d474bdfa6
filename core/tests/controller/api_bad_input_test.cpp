// Bodies of the wrong shape on every path: a Dutch refusal, and the data file never changes.
#include "controller/api_fixture.hpp"

#include <limits>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

// Mixes wrong types, extreme and non-finite numbers, a very long text, invalid UTF-8 and nested
// containers with a few valid names, so that some calls get past the first checks.
std::vector<json> hostile_values() {
  // The text with a zero byte is built with its length of 3; without it the string would end after
  // the "a".
  std::vector<json> values = {
      json(nullptr), json(true), json(0), json(-1), json(1.5), json(std::numeric_limits<double>::quiet_NaN()),
      json(std::numeric_limits<double>::infinity()), json(1e308), json(std::numeric_limits<std::uint64_t>::max()),
      json(std::numeric_limits<std::int64_t>::min()), json(""), json(std::string(100000, 'x')),
      json(std::string("\xc3\x28")), json(std::string("\xed\xa0\x80")), json(std::string("a\0b", 3)),
      json::array(), json::array({1, "A"}), json::object(), json{{"nested", json::array({json::object()})}},
      json("Zeft"), json("admin"), json("Velko"),
  };
  return values;
}

// Includes a path that does not exist, which has to be refused as cleanly as a known one with a
// bad body.
const std::vector<std::string> kPaths = {
    "pair",       "user/switch",      "song",           "song/list",       "song/step",
    "profiles/export", "profiles/import", "inspect/read", "mix/undo",       "mix/send",
    "mix/duck",   "mix/fx",           "recorder/host",  "live/disconnect", "network/rescan",
    "peer/join",  "state",            "nothing/here",
};

const std::vector<std::string> kKeys = {"pin", "role", "title", "songs", "direction", "member",
                                        "section", "channel"};

// Tries every path with every key and value, one key per body: 18 paths, 8 keys and 22 values make
// 3,168 calls. Calls may succeed; the rule is that a refused one leaves the file and the data in
// memory exactly as they were.
TEST_F(ApiTest, RefusedCallsNeverChangeTheDataFile) {
  std::string token = pair("Velko");
  for (const auto& path : kPaths) {
    for (const auto& key : kKeys) {
      for (const json& value : hostile_values()) {
        // Taken anew for each call, because an accepted call may change the data and would make an
        // older copy useless for comparison.
        const std::string before = file_text();
        const Data data_before = c().data;
        auto answer = as(token, path, json{{key, value}});
        if (!answer.ok()) {
          EXPECT_FALSE(answer.error().empty());
          // The replace handler is needed for the message, as dump() throws by default on text
          // that is not valid UTF-8. Cutting at 60 characters keeps the text of 100,000 out of the
          // test output.
          EXPECT_EQ(file_text(), before) << path << " " << key << " " << value.dump(-1, ' ', true, json::error_handler_t::replace).substr(0, 60);
          EXPECT_EQ(c().data, data_before) << path << " " << key;
        }
        // A successful pairing or switch hands out a new token; keep calling with the current one.
        if (answer.ok() && answer->is_object() && answer->contains("token") && (*answer)["token"].is_string()) {
          token = (*answer)["token"].get<std::string>();
        }
      }
    }
  }
  // Whatever was accepted still loads at the next start.
  start();
  // No warning after the restart means that the file left behind by all the accepted calls could
  // be read again.
  EXPECT_FALSE(c().storage_warning.has_value());
}

TEST_F(ApiTest, NonObjectBodiesAreRefusedOnEveryPath) {
  std::string token = pair("Velko");
  const std::string before = file_text();
  for (const auto& path : kPaths) {
    for (const json& value : hostile_values()) {
      // Two of the 22 values are objects and are skipped, as they are valid bodies in shape; the
      // other 20 must give the same refusal on each path, the unknown one included.
      if (value.is_object()) continue;
      EXPECT_FAILS_WITH(as(token, path, value), "Bericht moet een JSON-object zijn");
    }
  }
  // One comparison at the end is enough here, because every call in the loops is expected to be
  // refused.
  EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace korvala_core::testing
