// The soundcheck records in their compact text and value forms: the basis seal, strict and
// tolerant reading by record, the input map snapshot, and the rules for steps and labels.
#include <gtest/gtest.h>

#include <functional>

#include <korvala_core/scenes/durable.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck/soundcheck_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using soundcheck::Basis;
using soundcheck::Record;
using soundcheck::Step;
namespace record = veltra_support::record;

// One text covers the format, id, name, time, meter, snapshot, backup and seal, so a case that
// expects it does not show which rule fired. The cases below therefore change one thing at a time.
const char* kBasisInvalid = "Soundcheckbasis, meterprofiel of controlegetal ongeldig; leg de basis opnieuw vast";

// Replaces the first match only. A pattern that is not found records a test failure and returns
// the text unchanged; ASSERT_NE cannot be used here because the function returns a value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(SoundcheckBasis, CompactTextAndSeal) {
  const Basis basis = sealed_basis();
  const std::string text = soundcheck::to_text(basis);
  // The meter is a free JSON value, so its keys come out alphabetically, while the fields of the
  // basis itself keep a fixed order.
  EXPECT_NE(text.find(R"("meter":{"bank":"/meters/0","live_verified":false,"rate_hz":19.25,"scale":"lin-1.0-0dBFS"})"),
            std::string::npos)
      << text;
  // rfind with position 0 can match only at the start, so this pins the first keys and their
  // order, not merely their presence.
  EXPECT_EQ(text.rfind(R"({"format":"veltra-soundcheck-basis-1","id":"3f2b8c1e-6a7d-4e5f-9b0a-1c2d3e4f5a6b",)"
                       R"("name":"Repetitie mei","created_at":1714550400123,"snapshot":{"model":"X32",)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("17":{"source":17,"input":"AN17-24","headamp":16,"gain_db":27.5,"trim_db":0.0,)"
                      R"("phantom":false,"gate_on":false,"dyn_on":false,"scale_verified":true,"linked":false,)"
                      R"("link_hadly":false})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("steps":[{"channels":[17],"name":"Kick","player":"Tolvane","kind":"slag",)"
                      R"("instruction":"Speel het ritme van het refrein","tolerance_db":2.0},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("scene_backup":{"id":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","sha256":"aaaa)"),
            std::string::npos);
  // A basis leaves this key out when it is false, whereas a run record writes it as false. Writing
  // it here would change the sealed text and so the checksum of a basis without stagebox.
  EXPECT_EQ(text.find("stagebox_preamps"), std::string::npos);
  // The seal is the checksum of the record's own text with the seal field cleared. That field
  // stays in the text as the last key, so the sealed and unsealed texts differ only in its value.
  Basis unsealed = basis;
  unsealed.sha256.clear();
  const std::string open = soundcheck::to_text(unsealed);
  EXPECT_TRUE(open.ends_with(R"(,"sha256":""})"));
  EXPECT_EQ(basis.sha256, scenes::checksum(open));
  EXPECT_EQ(text, replaced(open, R"("sha256":"")", R"("sha256":")" + basis.sha256 + '"'));
  EXPECT_OK(basis.validate());

  // Reading the text back gives the same record and the same bytes.
  auto back = record::read_text<Basis>(text + "\r\n");
  // Whitespace after the value, here a line ending, is accepted; a second value after it is a
  // parse error, as ReadingRules shows.
  ASSERT_OK(back);
  EXPECT_EQ(*back, basis);
  EXPECT_EQ(soundcheck::to_text(*back), text);
  // A stagebox basis carries the key; "false" given in the file reads and is dropped again.
  Basis stagebox = basis;
  stagebox.stagebox_preamps = true;
  EXPECT_NE(soundcheck::to_text(stagebox).find(R"(,"stagebox_preamps":true,"snapshot":)"), std::string::npos);
  auto with_false = record::read_text<Basis>(
      replaced(text, R"("snapshot":)", R"("stagebox_preamps":false,"snapshot":)"));
  ASSERT_OK(with_false);
  // checksum() works from the text the record would write, not from the bytes it was read from.
  // The false key disappears there, so the old seal still fits.
  EXPECT_EQ(with_false->checksum(), basis.sha256);
  EXPECT_EQ(soundcheck::to_text(*with_false), text);
}

// Validation rebuilds the compact text from the values that were read. Layout and key order in the
// file therefore do not count, but a value or the order of the steps does.
TEST(SoundcheckBasis, SealSurvivesReindentingButNotChanges) {
  const Basis basis = sealed_basis();
  const std::string text = soundcheck::to_text(basis);
  // Another writer: indented, keys sorted, whole floats without ".0".
  const std::string indented = json::parse(text).dump(2);
  auto reindented = record::read_text<Basis>(indented);
  ASSERT_OK(reindented);
  EXPECT_OK(reindented->validate());
  EXPECT_EQ(soundcheck::to_text(*reindented), text);
  // The same holds for a record that travels as a JSON value instead of text.
  const auto from_value = record::read_value<Basis>(record::write_value(basis));
  ASSERT_OK(from_value);
  EXPECT_EQ(soundcheck::to_text(*from_value), text);

  std::string upper = basis.sha256;
  // The cast keeps toupper defined where char is signed: a negative argument other than EOF is
  // undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two ways to break the seal: a level that moves by 0.01 dB under the old seal, and the right
  // checksum in capitals, since the comparison is case-sensitive.
  for (const std::string& changed : {replaced(text, R"("level_db":-20.25)", R"("level_db":-20.26)"),
                                     replaced(text, basis.sha256, upper)}) {
    // Reading succeeds for both texts because it does not check the seal. Code that loads a basis
    // has to call validate() as well.
    auto read = record::read_text<Basis>(changed);
    ASSERT_OK(read);
    EXPECT_FAILS_WITH(read->validate(), kBasisInvalid);
  }
  // The same steps in another order make another text, so the seal taken before the swap no longer
  // fits.
  Basis reordered = basis;
  std::swap(reordered.steps[0], reordered.steps[1]);
  EXPECT_FAILS_WITH(reordered.validate(), kBasisInvalid);
}

TEST(SoundcheckBasis, ValidationRules) {
  // Seals the basis again after the change. Without this the stale seal would fail validation by
  // itself, and with the same text as most rules, so the cases would prove nothing about those
  // rules.
  const auto resealed = [](const std::function<void(Basis&)>& change) {
    Basis basis = sealed_basis();
    change(basis);
    basis.sha256 = basis.checksum();
    return basis;
  };
  const std::string kReference = "Onvolledige of onzekere referentiemeting";
  // Each case sits just past a rule. The id lacks its last digit, and the name is 80 letters plus
  // a space, which counts towards the length. Trading channel 24 for 16 keeps the number of
  // snapshot entries, so the channel numbers themselves must be checked. Erasing 30 from the
  // references leaves the step on 29 and 30 without one of its measurements.
  const std::vector<std::pair<std::function<void(Basis&)>, std::string>> cases = {
      {[](Basis& b) { b.steps.clear(); }, "Kies 1 tot 16 meetstappen"},
      {[](Basis& b) { b.format = "veltra-soundcheck-basis-2"; }, kBasisInvalid},
      {[](Basis& b) { b.id = "3f2b8c1e-6a7d-4e5f-9b0a-1c2d3e4f5a6"; }, kBasisInvalid},
      {[](Basis& b) { b.name = std::string(80, 'n') + " "; }, kBasisInvalid},
      {[](Basis& b) { b.name = "   "; }, kBasisInvalid},
      {[](Basis& b) { b.created_at = 0; }, kBasisInvalid},
      {[](Basis& b) { b.meter = nullptr; }, kBasisInvalid},
      {[](Basis& b) { b.meter["scale"] = "lin-2.0"; }, kBasisInvalid},
      {[](Basis& b) { b.snapshot.channels.erase(24); b.snapshot.channels[16] = b.snapshot.channels[17]; }, kBasisInvalid},
      {[](Basis& b) { b.snapshot.channels[33] = b.snapshot.channels[17]; }, kBasisInvalid},
      {[](Basis& b) { b.scene_backup = nullptr; }, kBasisInvalid},
      {[](Basis& b) { b.scene_backup["sha256"] = std::string(63, 'a'); }, kBasisInvalid},
      {[](Basis& b) { b.channels.erase(30); }, kBasisInvalid},
      {[](Basis& b) { b.channels[21].level_db = 19.000001; }, kReference},
      {[](Basis& b) { b.channels[21].quality = "onzeker"; }, kReference},
      {[](Basis& b) { b.channels[21].bleed.pop_back(); }, kReference},
      {[](Basis& b) { b.channels[21].active_ratio = 1.0000001; }, kReference},
      {[](Basis& b) {
         // Neighbours are not enough: 29 and 30 form a stereo pair, 30 and 31 do not. Channel 31
         // gets a reference so that a missing measurement cannot be what fails.
         b.steps[1].channels = {30, 31};
         b.channels[31] = reference(-20.0);
       },
       "Meetgroep is geen stereopaar of gedeelde ingang"},
  };
  for (const auto& [change, message] : cases) EXPECT_FAILS_WITH(resealed(change).validate(), message);
  // The accepted side of the same limits: 80 letters, a level of exactly 19.0 and a ratio of
  // exactly 1.0 pass. An id in capitals and braces is valid too.
  EXPECT_OK(resealed([](Basis& b) {
    b.id = "{3F2B8C1E-6A7D-4E5F-9B0A-1C2D3E4F5A6B}";
    b.name = std::string(80, 'n');
    b.channels[21].level_db = 19.0;
    b.channels[21].active_ratio = 1.0;
  }).validate());
  // Channels 30 and 31 on one head amplifier are a shared input.
  EXPECT_OK(resealed([](Basis& b) {
    // A shared input may hold more than two channels, in any order, as long as their head
    // amplifiers are the same. All three are set to that of 29.
    b.steps[1].channels = {30, 31, 29};
    b.snapshot.channels[30].headamp = b.snapshot.channels[29].headamp;
    b.snapshot.channels[31].headamp = b.snapshot.channels[29].headamp;
    b.channels[31] = reference(-20.0);
  }).validate());
}

TEST(SoundcheckRecords, ReadingRules) {
  const Basis basis = sealed_basis();
  const std::string text = soundcheck::to_text(basis);
  // Looks for a part of the error, as the full text may say more. The ASSERT leaves only this
  // lambda, so the checks after a failing one still run; the input is printed to tell them apart.
  const auto fails = [](const std::string& input, const std::string& part) {
    const auto read = record::read_text<Basis>(input);
    ASSERT_FALSE(read.ok()) << input;
    EXPECT_NE(read.error().find(part), std::string::npos) << read.error();
  };
  // The time must be written as an integer: 1.7e12 is a whole number but counts as floating point.
  // A negative integer has the right type and fails on its value instead.
  fails(replaced(text, "\"created_at\":1714550400123", "\"created_at\":1.7e12"), "invalid type: floating point");
  fails(replaced(text, "\"created_at\":1714550400123", "\"created_at\":-1"), "invalid value");
  // Steps are strict: an unknown key is an error here, while at the top level of a basis it is
  // dropped.
  fails(replaced(text, R"("tolerance_db":1.5})", R"("tolerance_db":1.5,"optional":false})"), "unknown field `optional`");
  fails(replaced(text, R"("kind":"slag")", R"("kind":"Slag")"), "unknown variant `Slag`");
  // Reading only demands that a channel fits in 8 bits, so 256 and -1 fail here. A number such as
  // 33 reads and is left to validate_steps.
  fails(replaced(text, R"("channels":[17])", R"("channels":[256])"), "invalid value: integer `256`");
  fails(replaced(text, R"("channels":[17])", R"("channels":[-1])"), "invalid value: integer `-1`");
  // The seal must be present to read at all, even though its value is judged only by validate().
  fails(replaced(text, R"(,"sha256":")" + basis.sha256 + '"', ""), "missing field `sha256`");
  fails(text + "{}", "parse error");
  // Including "level_db" in the pattern picks the measurements; the snapshot has a "channels"
  // object of its own. A leading zero is refused, so one channel cannot appear under two
  // spellings.
  fails(replaced(text, R"("channels":{"17":{"level_db")", R"("channels":{"017":{"level_db")"),
        "invalid value: key \"017\"");
  // An array is taken as the field values in order, so the complaint is about its length. The 11
  // includes stagebox_preamps, which the object form may omit.
  fails("[1,2]", "invalid length 2, expected struct Basis with 11 elements");
  fails("7", "invalid type: integer `7`, expected struct Basis");

  // Unknown top-level keys are dropped; a later channel entry wins; null dynamic values read.
  auto extra = record::read_text<Basis>(replaced(text, R"({"format")", R"({"note":[1,{"x":2}],"format")"));
  ASSERT_OK(extra);
  EXPECT_EQ(soundcheck::to_text(*extra), text);
  // Puts an all-zero entry for 29 before the real one. The real one comes later and replaces it,
  // with no error for the repeated key.
  auto twice = record::read_text<Basis>(
      replaced(text, R"("channels":{"17":{"level_db")", R"("channels":{"29":{"level_db":0,"peak_db":0,"p50_db":0,"p90_db":0,)"
                                             R"("noise_db":0,"active_ratio":0,"hits":0,"bleed":[],"quality":"",)"
                                             R"("message":""},"17":{"level_db")"));
  ASSERT_OK(twice);
  EXPECT_EQ(twice->channels.at(29), basis.channels.at(29));
  // Null is accepted when reading, but validate() refuses it, as ValidationRules shows. The same
  // split applies to the scene backup of a basis.
  auto null_meter = record::read_text<Basis>(replaced(text, R"("meter":{"bank":"/meters/0","live_verified":false,)"
                                                            R"("rate_hz":19.25,"scale":"lin-1.0-0dBFS"})",
                                                      R"("meter":null)"));
  ASSERT_OK(null_meter);
  EXPECT_TRUE(null_meter->meter.is_null());

  // Steps: six values in an array, an integer margin read as a float.
  auto steps = record::read_text<std::vector<Step>>(R"([[[17],"Kick","Tolvane","slag","Speel",2]])");
  ASSERT_OK(steps);
  EXPECT_EQ(soundcheck::to_text(*steps),
            R"([{"channels":[17],"name":"Kick","player":"Tolvane","kind":"slag","instruction":"Speel","tolerance_db":2.0}])");
  // A step has no optional fields, so its array form takes exactly six values: five and seven both
  // fail.
  const auto short_step = record::read_text<std::vector<Step>>(R"([[[17],"Kick","Tolvane","slag","Speel"]])");
  ASSERT_FALSE(short_step.ok());
  EXPECT_NE(short_step.error().find("expected struct Step with 6 elements"), std::string::npos);
  EXPECT_FALSE(record::read_text<std::vector<Step>>(R"([[[17],"Kick","Tolvane","slag","Speel",2,true]])").ok());
  // A repeated field name in a step is an error, unlike a repeated channel key in the
  // measurements, where the last one wins.
  EXPECT_FALSE(record::read_text<std::vector<Step>>(
                   R"([{"channels":[17],"name":"a","name":"b","player":"Zeft","kind":"lijn","instruction":"x","tolerance_db":1}])")
                   .ok());
}

TEST(SoundcheckRecords, RunRecordForms) {
  Record run = measuring_record();
  // The keys are given as text before state and come out sorted, because results are held as free
  // JSON.
  run.results["9"] = json{{"text", "Overgeslagen"}, {"state", "skipped"}};
  run.measurements[9] = reference(-30.0);
  const std::string text = soundcheck::to_text(run);
  EXPECT_EQ(text.rfind(R"({"rev":1714550400500,"id":"0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e","name":"Wekelijkse check",)"
                       R"("mode":"check","phase":"measuring","index":1,"steps":[)",
                       0),
            0u);
  // Result keys are strings and sort as text, so "17" comes before "9". Measurement keys are
  // numbers and sort by value, so 9 comes before 17 there.
  EXPECT_NE(text.find(R"("results":{"17":{"state":"ok","text":"Binnen de marge"},"9":{"state":"skipped",)"
                      R"("text":"Overgeslagen"}},"snapshot":{)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("measurements":{"9":{"level_db":-30.0,)"), std::string::npos);
  EXPECT_LT(text.find(R"("measurements":{"9":)"), text.find(R"("17":{"level_db":-12.0)"));
  // A run record writes its optional fields even when they are false or null, so these two close
  // the text here.
  EXPECT_TRUE(text.ends_with(R"("started_at":1714550400000,"updated_at":1714550400400,"foh":true,)"
                             R"("stagebox_preamps":false,"new_basis_model":null})"))
      << text;
  auto back = record::read_text<Record>(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, run);

  // The array form: 14 values are enough, 13 are not.
  json values = json::array();
  // The array form depends on position, so the values must be collected in field order. The result
  // is kept in a variable because items() refers to the object it was called on and would outlive
  // a temporary in the loop.
  const auto fields = record::write_json(run);
  for (const auto& [key, value] : fields.items()) values.push_back(json(value));
  ASSERT_EQ(values.size(), 16u);
  // The first 14 values end with foh, leaving out stagebox_preamps and new_basis_model, which then
  // take their defaults. With 13 foh is gone too, and that one is required. The error still names
  // the full 16.
  json fourteen(values.begin(), values.begin() + 14);
  auto short_form = record::read_value<Record>(fourteen);
  ASSERT_OK(short_form);
  EXPECT_FALSE(short_form->stagebox_preamps);
  EXPECT_FALSE(short_form->new_basis_model);
  json thirteen(values.begin(), values.begin() + 13);
  const auto too_short = record::read_value<Record>(thirteen);
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error(), "invalid length 13, expected struct Record with 16 elements");

  // Absent optional keys read as their defaults and come back on the next write.
  json minimal = record::write_value(run);
  // The object form can also omit rev and snapshot. The array form cannot, since they stand before
  // required values.
  for (const char* key : {"rev", "stagebox_preamps", "snapshot", "new_basis_model"}) minimal.erase(key);
  minimal["unknown"] = 1;
  auto defaults = record::read_value<Record>(minimal);
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->rev, 0u);
  EXPECT_FALSE(defaults->snapshot);
  EXPECT_NE(soundcheck::to_text(*defaults).find(R"("snapshot":null,"measurements")"), std::string::npos);
  // Each case damages one spot of a good record. An index of 1.0 is refused although it is whole,
  // and a measurement key of 256 does not fit a channel number.
  for (const auto& [change, part] : std::vector<std::pair<std::function<void(json&)>, std::string>>{
           {[](json& r) { r.erase("scene_backup"); }, "missing field `scene_backup`"},
           {[](json& r) { r["index"] = 1.0; }, "invalid type"},
           {[](json& r) { r["index"] = -1; }, "invalid value"},
           {[](json& r) { r["measurements"]["17"].erase("bleed"); }, "missing field `bleed`"},
           {[](json& r) { r["measurements"]["256"] = r["measurements"]["17"]; }, "key \"256\""},
           {[](json& r) { r["measurements"]["17"]["level_db"] = nullptr; }, "invalid type: null"},
       }) {
    json changed = record::write_value(run);
    change(changed);
    const auto read = record::read_value<Record>(changed);
    ASSERT_FALSE(read.ok()) << part;
    EXPECT_NE(read.error().find(part), std::string::npos) << read.error();
  }
  // The key itself is required, but its value may be null: a run can be stored without a safety
  // backup.
  json null_backup = record::write_value(run);
  null_backup["scene_backup"] = nullptr;
  EXPECT_OK(record::read_value<Record>(null_backup));
}

TEST(SoundcheckRecords, SnapshotAndActiveBases) {
  // The absent headamp, gain_db and phantom read as empty and are written as null. The unknown key
  // is dropped, and the integer -18 comes back as -18.0.
  auto channel = record::read_text<soundcheck_map::Channel>(
      R"({"source":40,"input":"digital:40","trim_db":-18,"gate_on":true,"dyn_on":false,"scale_verified":false,)"
      R"("linked":false,"link_hadly":true,"extra":1})");
  ASSERT_OK(channel);
  EXPECT_FALSE(channel->headamp);
  EXPECT_EQ(soundcheck::to_text(*channel),
            R"({"source":40,"input":"digital:40","headamp":null,"gain_db":null,"trim_db":-18.0,"phantom":null,)"
            R"("gate_on":true,"dyn_on":false,"scale_verified":false,"linked":false,"link_hadly":true})");
  // trim_db is missing here; unlike gain_db it is not optional.
  EXPECT_FALSE(record::read_text<soundcheck_map::Channel>(R"({"source":40,"input":"digital:40","gate_on":true,)"
                                                          R"("dyn_on":false,"scale_verified":false,"linked":false,)"
                                                          R"("link_hadly":true})")
                   .ok());
  // Complete except for the source, which must fit in 8 bits: 256 is the first value too large.
  EXPECT_FALSE(record::read_text<soundcheck_map::Channel>(R"({"source":256,"input":"x","trim_db":0,"gate_on":true,)"
                                                          R"("dyn_on":false,"scale_verified":false,"linked":false,)"
                                                          R"("link_hadly":true})")
                   .ok());
  const json snapshot = record::write_value(stage_snapshot());
  json two;
  two["model"] = "X32";
  two["firmware"] = "4.06";
  two["routing"] = "AN1-8";
  // Two channels are enough to read a snapshot; which channels it must hold is for the basis to
  // validate. The pair 9 and 17 is chosen because sorting as text would put "17" first.
  two["channels"]["17"] = snapshot["channels"]["17"];
  two["channels"]["9"] = snapshot["channels"]["18"];
  auto read = record::read_value<soundcheck_map::Snapshot>(two);
  ASSERT_OK(read);
  EXPECT_EQ(read->channels.size(), 2u);
  EXPECT_LT(soundcheck::to_text(*read).find(R"("9":)"), soundcheck::to_text(*read).find(R"("17":)"));

  soundcheck::ActiveBases active{"3f2b8c1e-6a7d-4e5f-9b0a-1c2d3e4f5a6b", std::string(64, 'c'), {}};
  // Inserted out of order on purpose: the models are written by name, so M32 comes first and the
  // text does not depend on the order of insertion.
  active.models["X32 Rack"] = {"r", "s"};
  active.models["M32"] = {"m", "t"};
  EXPECT_EQ(soundcheck::to_text(active),
            R"({"basis":"3f2b8c1e-6a7d-4e5f-9b0a-1c2d3e4f5a6b","sha256":")" + std::string(64, 'c') +
                R"(","models":{"M32":{"id":"m","sha256":"t"},"X32 Rack":{"id":"r","sha256":"s"}}})");
  auto without_models = record::read_text<soundcheck::ActiveBases>(R"({"sha256":"s","basis":"b","x":0})");
  ASSERT_OK(without_models);
  EXPECT_TRUE(without_models->models.empty());
  auto as_array = record::read_text<soundcheck::ActiveBases>(R"(["b","s",{"M32":["m","t"]}])");
  ASSERT_OK(as_array);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(as_array->models.at("M32"), (soundcheck::BasisRef{"m", "t"}));
  // models may be absent under a key, as above, but the array form needs all three values. A run
  // record differs: its array may drop the last two.
  const auto two_values = record::read_text<soundcheck::ActiveBases>(R"(["b","s"])");
  ASSERT_FALSE(two_values.ok());
  EXPECT_NE(two_values.error().find("struct ActiveBases with 3 elements"), std::string::npos);
  EXPECT_FALSE(record::read_text<soundcheck::ActiveBases>(R"({"basis":"b","basis":"c","sha256":"s"})").ok());
  EXPECT_FALSE(record::read_text<soundcheck::BasisRef>(R"(["m"])").ok());
}

TEST(SoundcheckRecords, StepsAndLabels) {
  EXPECT_OK(soundcheck::validate_steps(measuring_steps()));
  EXPECT_FAILS_WITH(soundcheck::validate_steps({}), "Kies 1 tot 16 meetstappen");
  // The channel wraps after 16 steps: i = 15 gives 32 and i = 16 gives 17 again. All numbers stay
  // in the valid range, and the expected text shows that the count is judged before the repeated
  // channel.
  std::vector<Step> seventeen;
  for (std::uint8_t i = 0; i < 17; ++i) seventeen.push_back({{static_cast<std::uint8_t>(17 + i % 16)}, "S", "Zeft",
                                                             soundcheck_stats::Kind::kLijn, "Speel", 1.0});
  EXPECT_FAILS_WITH(soundcheck::validate_steps(seventeen), "Kies 1 tot 16 meetstappen");
  const std::string kStepText = "Controleer kanalen, speler, instructie en marge van elke meetstap";
  // Each change spoils only the third step. Channel 29 already belongs to the second step, 16 and
  // 33 lie just outside the stage channels, and a player's name must match in case.
  const std::vector<std::function<void(std::vector<Step>&)>> broken = {
      [](auto& s) { s[2].channels = {20, 29}; },
      [](auto& s) { s[2].channels = {20, 20}; },
      [](auto& s) { s[2].channels = {16}; },
      [](auto& s) { s[2].channels = {33}; },
      [](auto& s) { s[2].channels.clear(); },
      [](auto& s) { s[2].tolerance_db = 0.4; },
      [](auto& s) { s[2].tolerance_db = 6.5; },
      [](auto& s) { s[2].player = "velko"; },
      [](auto& s) { s[2].instruction = std::string(201, 'i'); },
      [](auto& s) { s[2].name = std::string(49, 'n'); },
      [](auto& s) { s[2].name = "Zang\n"; },
  };
  for (const auto& change : broken) {
    // Starts from fresh steps and first proves that channel 20 alone is accepted, so the failure
    // after the change can come only from that change.
    auto steps = measuring_steps();
    steps[2].channels = {20};
    EXPECT_OK(soundcheck::validate_steps(steps));
    change(steps);
    EXPECT_FAILS_WITH(soundcheck::validate_steps(steps), kStepText);
  }
  // Spaces around a label are allowed, but it needs at least one other character, and control
  // characters such as a tab are refused.
  EXPECT_TRUE(soundcheck::label("  Avondcheck  ", 65));
  EXPECT_FALSE(soundcheck::label("Avond\tcheck", 65));
  EXPECT_FALSE(soundcheck::label("", 65));
  EXPECT_FALSE(soundcheck::label("   ", 65));
  EXPECT_TRUE(soundcheck::label(std::string(65, 'x'), 65));
  // Surrounding spaces count towards the limit: 65 letters and two spaces make 67.
  EXPECT_FALSE(soundcheck::label(" " + std::string(65, 'x') + " ", 65));
  // These two bytes are the UTF-8 form of U+0085, a control character outside ASCII, so testing
  // single bytes below 0x20 would not catch it.
  EXPECT_FALSE(soundcheck::label("x\xc2\x85", 65));
}

}  // namespace
}  // namespace korvala_core::testing
