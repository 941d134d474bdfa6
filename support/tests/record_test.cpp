/*
 * Two sample records drive the mapping between C++ structs and JSON, one lenient and one strict.
 * Their field lists decide names, order and defaults, and the same lists serve reading and
 * writing. The read tests pin error texts with line and column. The write tests compare layouts,
 * then read the written text back to close the circle.
 */
#include <veltra_support/record.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

namespace sample {

using veltra_support::record::Absent;
using veltra_support::record::field;
using veltra_support::record::Omit;
using veltra_support::record::Tag;

struct Send {
  double level_db = 0.0;
  double pan = 0.0;
  bool on = false;
};
// Found through the Tag argument's type, so it has to live in the namespace of the struct. The
// tuple's order is also the order of the array form: [-1.3, 0.0, true] fills level_db, pan and on.
// Reordering it changes what existing arrays mean.
constexpr auto record_fields(Tag<Send>) {
  return std::tuple{field("level_db", &Send::level_db), field("pan", &Send::pan), field("on", &Send::on)};
}

// Supplies the id when the input has none, in the object form as well as in a short array.
void fill_id(std::string& id) { id = "made"; }

// The two maps sort differently: sends has text keys, so 17 comes before 9, while names has
// numeric keys, so 2 comes before 12. JSON keys of names are converted and must fit 0 to 255.
struct Mix {
  std::uint8_t bus = 0;
  double master_db = 0.0;
  std::map<std::string, Send> sends;
  std::map<std::uint8_t, std::string> names;
  std::optional<std::string> note;
  std::string id;
  std::optional<bool> link;
};
// The first three fields have no Absent rule and are required; the other four may be missing. An
// empty note is still written, as null, while an empty link is left out altogether.
constexpr auto record_fields(Tag<Mix>) {
  return std::tuple{field("bus", &Mix::bus),
                    field("master_db", &Mix::master_db),
                    field("sends", &Mix::sends),
                    field("names", &Mix::names, Absent::kDefault),
                    field("note", &Mix::note, Absent::kDefault),
                    field("id", &Mix::id, Absent::kDefault, Omit::kNever, &fill_id),
                    field("link", &Mix::link, Absent::kDefault, Omit::kWhenEmpty)};
}

struct Strict {
  std::string host;
  std::optional<std::string> device;
};
constexpr auto record_fields(Tag<Strict>) {
  return std::tuple{field("host", &Strict::host), field("device", &Strict::device, Absent::kDefault)};
}
// Unknown members become errors, and an array must have exactly one element per field, even where
// a field has a default.
constexpr veltra_support::record::RecordOptions record_options(Tag<Strict>) {
  return {.deny_unknown = true, .exact_array = true};
}

}  // namespace sample

namespace {

using veltra_support::record::Layout;
using veltra_support::record::read_text;
using veltra_support::record::write_text;

TEST(RecordRead, ErrorsNameTheMemberAndItsPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A position is that of the last character of the token at fault: 256 fills columns 9 to 11, so
  // column 11 is reported. A repeated key is reported at its closing quote, and a missing field at
  // the closing brace of the object that lacks it, which may be a nested one.
  const Case cases[] = {
      {"{\"bus\": 1,\n \"master_db\": -6.0\n}", "missing field `sends` at line 3 column 1"},
      {"{\"bus\": 1, \"bus\": 2, \"master_db\": 0, \"sends\": {}}", "duplicate field `bus` at line 1 column 16"},
      {"{\"bus\": 256, \"master_db\": 0, \"sends\": {}}",
       "invalid value: integer `256`, expected an integer from 0 to 255 at line 1 column 11"},
      {"{\"bus\": 1.0, \"master_db\": 0, \"sends\": {}}",
       "invalid type: floating point `1.0`, expected an integer from 0 to 255 at line 1 column 11"},
      {"{\"bus\": -1, \"master_db\": 0, \"sends\": {}}",
       "invalid value: integer `-1`, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"bus\": 1, \"master_db\": \"x\", \"sends\": {}}",
       "invalid type: string \"x\", expected a number at line 1 column 27"},
      {"{\"bus\": 1, \"master_db\": 0, \"sends\": {\"17\": {\"level_db\": 0, \"pan\": 0}}}",
       "missing field `on` at line 1 column 68"},
      {"{\"bus\": 1, \"master_db\": 0, \"sends\": {\"17\": [0, 0, true], \"17\": [0, 0, true]}}",
       "duplicate field `17` at line 1 column 61"},
      {"{\"bus\": 1, \"master_db\": 0, \"sends\": {}, \"names\": {\"x1\": \"a\"}}",
       "invalid value: key \"x1\", expected a number from 0 to 255 at line 1 column 54"},
      {"{\"bus\": 1, \"master_db\": 0, \"sends\": {}, \"names\": {\"256\": \"a\"}}",
       "invalid value: key \"256\", expected a number from 0 to 255 at line 1 column 55"},
      {"[1]", "invalid length 1, expected a record of 7 fields at line 1 column 3"},
      {"[1, 0, {}, {}, null, \"a\", true, 5]", "invalid length 8, expected a record of 7 fields at line 1 column 34"},
      {"{\"bus\": 1,", "syntax error while parsing object key - unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    auto result = read_text<sample::Mix>(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    // Searches for a part of the message, since the parser's own syntax errors carry more text
    // around it.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.text << "\n  got: " << result.error();
  }
}

TEST(RecordRead, UnknownMembersIgnoredDefaultsAndArrayForm) {
  // The unknown member is skipped with all its nested content, the integer -6 is accepted for a
  // double, and the send is given in array form inside an object.
  auto object = read_text<sample::Mix>(
      R"({"extra": {"deep": [1, 2]}, "bus": 3, "master_db": -6, "sends": {"18": [-1.3, 0.0, true]}})");
  ASSERT_OK(object);
  EXPECT_EQ(object->bus, 3);
  EXPECT_EQ(object->master_db, -6.0);
  EXPECT_EQ(object->sends.at("18").level_db, -1.3);
  EXPECT_TRUE(object->sends.at("18").on);
  EXPECT_EQ(object->id, "made");
  EXPECT_FALSE(object->note.has_value());
  EXPECT_FALSE(object->link.has_value());

  // Four of seven elements are enough because the remaining three fields have defaults; [1] above
  // fails because required fields are missing. The text key 9 becomes the number 9.
  auto array = read_text<sample::Mix>(R"([3, -6.0, {}, {"9": "Zeft"}])");
  ASSERT_OK(array);
  EXPECT_EQ(array->names.at(9), "Zeft");
  EXPECT_EQ(array->id, "made");
}

TEST(RecordRead, StrictRecordsRefuseUnknownMembersAndShortArrays) {
  // The refusal comes at the key, whose closing quote is column 27, before its value is looked at.
  EXPECT_FAILS_WITH(read_text<sample::Strict>(R"({"host": "10.0.0.1", "port": 1})"),
                    "unknown field `port` at line 1 column 27");
  EXPECT_FAILS_WITH(read_text<sample::Strict>(R"(["10.0.0.1"])"),
                    "invalid length 1, expected a record of 2 fields at line 1 column 12");
  // A null fills the second place, so the length is 2 and the optional stays empty.
  auto ok = read_text<sample::Strict>(R"(["10.0.0.1", null])");
  ASSERT_OK(ok);
  EXPECT_FALSE(ok->device.has_value());
}

TEST(RecordRead, RawSizeDepthAndEncodingCaps) {
  veltra_support::record::ParseOptions options;
  options.max_bytes = 10;
  options.too_large = "Bestand te groot";
  // This text has 12 bytes against a cap of 10; the one below has exactly 10 and passes. The
  // caller's own message is returned as it stands.
  EXPECT_FAILS_WITH(veltra_support::record::parse("[1, 2, 3, 4]", options), "Bestand te groot");
  EXPECT_OK(veltra_support::record::parse("[1,2,3,44]", options));

  // The first 256 brackets are accepted and the 257th is refused, so the depth of the input can't
  // exhaust the stack.
  const std::string deep(100000, '[');
  auto nested = veltra_support::record::parse(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "JSON nested too deeply at line 1 column 257");

  // Three more refusals: a byte that is not UTF-8, a number beyond the range of a double, and text
  // after the end of the value.
  EXPECT_FALSE(veltra_support::record::parse("\"\xff\"").ok());
  EXPECT_FALSE(veltra_support::record::parse("1e999").ok());
  EXPECT_FALSE(veltra_support::record::parse("{} x").ok());
}

TEST(RecordWrite, DeclarationOrderFloatsStayFloatsAndIndentedLayout) {
  sample::Mix mix;
  mix.bus = 1;
  mix.master_db = -6.0;
  mix.sends["17"] = {-1.3, 0.0, true};
  // Added after 17 and still written after it: the keys compare as text, and 1 sorts before 9.
  mix.sends["9"] = {3.5, -100.0, false};
  mix.names[12] = "Zeft R";
  mix.names[2] = "Tolvane";
  mix.id = "x";
  auto text = write_text(mix, Layout::kIndented);
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"bus\": 1,\n"
            "  \"master_db\": -6.0,\n"
            "  \"sends\": {\n"
            "    \"17\": {\n"
            "      \"level_db\": -1.3,\n"
            "      \"pan\": 0.0,\n"
            "      \"on\": true\n"
            "    },\n"
            "    \"9\": {\n"
            "      \"level_db\": 3.5,\n"
            "      \"pan\": -100.0,\n"
            "      \"on\": false\n"
            "    }\n"
            "  },\n"
            "  \"names\": {\n"
            "    \"2\": \"Tolvane\",\n"
            "    \"12\": \"Zeft R\"\n"
            "  },\n"
            "  \"note\": null,\n"
            "  \"id\": \"x\"\n"
            "}");
  // An optional holding false is not empty, so link now appears in the output.
  mix.link = false;
  auto compact = write_text(mix);
  ASSERT_OK(compact);
  EXPECT_NE(compact->find(R"("id":"x","link":false})"), std::string::npos);

  auto value = veltra_support::record::write_value(mix);
  EXPECT_EQ(value.begin().key(), "bus");
  // A whole number from a double field must stay a float, or -6.0 would turn into the integer -6.
  EXPECT_TRUE(value["master_db"].is_number_float());
  // Built straight as a sorted value, it holds exactly what the written text holds.
  EXPECT_EQ(value, veltra_support::record::to_value(veltra_support::record::write_json(mix)));
  // Swaps the two optionals, link empty and note filled, so that both ways of building the value
  // are also compared with a member left out.
  mix.link.reset();
  mix.note = "n";
  EXPECT_EQ(veltra_support::record::write_value(mix),
            veltra_support::record::to_value(veltra_support::record::write_json(mix)));
  EXPECT_FALSE(veltra_support::record::write_value(mix).contains("link"));
  const sample::Strict strict{"h", std::nullopt};
  // Here device has no omit rule, so an empty one is present as null.
  EXPECT_EQ(veltra_support::record::write_value(strict), (nlohmann::json{{"device", nullptr}, {"host", "h"}}));
  mix.link = false;

  // Reading the written text gives the same record back.
  auto again = read_text<sample::Mix>(*compact);
  // The compact text was written while link was false, so that value has to come back rather than
  // an empty optional.
  ASSERT_OK(again);
  EXPECT_EQ(again->sends.at("9").level_db, 3.5);
  EXPECT_EQ(again->link, std::optional<bool>(false));
}

TEST(RecordWrite, TextThatIsNotUtf8FailsInsteadOfThrowing) {
  // A lone lead byte. The JSON library throws by default when it writes such text, so the failure
  // has to be turned into a result for the caller.
  sample::Strict strict{"\xc3", std::nullopt};
  EXPECT_FALSE(write_text(strict).ok());
}

TEST(RecordRead, FromAValueAndPassThroughKeepsOrderButRefusesRepeats) {
  nlohmann::json value = {{"bus", 2}, {"master_db", 1}, {"sends", nlohmann::json::object()}};
  // Reads from an already parsed value instead of text, with the same type rules.
  auto mix = veltra_support::record::read_value<sample::Mix>(value);
  ASSERT_OK(mix);
  EXPECT_EQ(mix->bus, 2);
  value["bus"] = "2";
  // A parsed value no longer knows its place in a text, so the message has no line or column.
  EXPECT_FAILS_WITH(veltra_support::record::read_value<sample::Mix>(value),
                    "invalid type: string \"2\", expected an integer from 0 to 255");

  auto plain = read_text<nlohmann::ordered_json>(R"({"z": 1, "a": [1.0, {"k": null}]})");
  ASSERT_OK(plain);
  // Member order and the float 1.0 both survive: z stays before a, and 1.0 does not shrink to 1.
  EXPECT_EQ(plain->dump(), R"({"z":1,"a":[1.0,{"k":null}]})");
  // The JSON library by itself would silently keep one of the two values. The repeat is refused at
  // its closing quote, the fourth character of the second line, which starts with a space.
  EXPECT_FAILS_WITH(read_text<nlohmann::json>(R"({"a": 1,
 "a": 2})"),
                    "duplicate field `a` at line 2 column 4");
}

}  // namespace
