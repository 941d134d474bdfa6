// The library files per model and the personal packages: saving, reading one plan, exporting
// and importing, and damaged or oversized files that are reported and left as they were.
#include <gtest/gtest.h>
#include <veltra_support/random.hpp>
#include <sys/stat.h>

#include <functional>

#include <korvala_core/startmix/store.hpp>
#include <veltra_support/files.hpp>

#include "startmix/startmix_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using startmix::Store;

// Tells whether a file was replaced, even by equal content. The zeroed struct makes a failed stat
// return 0 next to the reported failure.
ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class StartmixStore : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path() / "soundcheck-startmixes"; }
  std::string text(const std::string& name) const { return veltra_testing::read_file(folder() / name); }
  void put(const std::string& name, const std::string& content) {
    // The fixture does not create the folder, so a test that plants a file before any save needs
    // this.
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(veltra_support::write_atomic(folder() / name, content).ok());
  }
  // Returns the generation of the saved library, or an empty text after a failure that has already
  // been reported.
  std::string save(const std::string& model) {
    auto saved = store.save(model, band_config(), mixes);
    EXPECT_OK(saved);
    return saved.ok() ? *saved : std::string();
  }

  // Declared before the store, whose initializer uses its path; members are built in this order.
  veltra_testing::TempDir dir;
  Store store{dir.path() / "soundcheck-startmixes"};
  // A fresh copy per test, so a test may remove a member's mix without touching the others.
  Mixes mixes = builtin_mixes();
};

TEST_F(StartmixStore, FilesPerModel) {
  // A model is matched by its full name: X32C and X32CORE begin like a known model but are
  // refused.
  for (const char* model : {"M32", "X32C", "X32CORE"}) EXPECT_FAILS_WITH(store.path(model), "Geen ondersteund startmixmodel");
  // Two names for the producer model lead to one file, so a library saved under either name is
  // found under the other.
  EXPECT_EQ(*store.path("X32P"), folder() / "producer.json");
  EXPECT_EQ(*store.path("X32PRODUCER"), folder() / "producer.json");
  EXPECT_EQ(*store.path("X32RACK"), folder() / "rack.json");
  EXPECT_EQ(*store.path("X32"), folder() / "x32.json");
}

TEST_F(StartmixStore, SaveAndGet) {
  EXPECT_FAILS_WITH(store.get("X32P", "Velko", "A", mixes), "Nog geen startmixen klaargezet voor dit model");
  const std::string first = save("X32PRODUCER");
  const std::string first_text = text("producer.json");
  const std::string second = save("X32PRODUCER");
  EXPECT_NE(first, second);
  EXPECT_TRUE(veltra_support::is_lower_uuid(second));
  const std::string second_text = text("producer.json");
  // Generations have equal length, so the sizes match. Putting the second generation in place of
  // the first must then give the same text, which shows that nothing else varies, key order
  // included.
  EXPECT_EQ(first_text.size(), second_text.size());
  std::string unified = first_text;
  unified.replace(unified.find(first), first.size(), second);
  EXPECT_EQ(unified, second_text);  // two saves differ only in the generation

  // Saved as X32PRODUCER and asked for as X32P. The generation is that of the second save, which
  // replaced the first.
  auto got = store.get("X32P", "Velko", "B", mixes);
  ASSERT_OK(got);
  EXPECT_EQ(got->generation, second);
  EXPECT_EQ(got->plan, plan_of("Velko", "B", "X32PRODUCER"));
  EXPECT_FAILS_WITH(store.get("X32", "Velko", "B", mixes), "Nog geen startmixen klaargezet voor dit model");

  // The model inside the file counts, not just the file name: x32.json holding a rack library is
  // refused.
  put("x32.json", R"({"version":1,"model":"X32RACK","generation":"g","plans":{}})");
  EXPECT_FAILS_WITH(store.get("X32", "Velko", "A", mixes), "Startmix hoort bij een ander model");
  // The member is present but has no plan in slot A. The generation "g" is no UUID, yet get()
  // comes as far as looking for the plan.
  put("x32.json", R"({"version":1,"model":"X32","generation":"g","plans":{"Velko":{}}})");
  EXPECT_FAILS_WITH(store.get("X32", "Velko", "A", mixes), "Startmix ontbreekt");
}

TEST_F(StartmixStore, SaveWithoutAPersonalMixWritesNothing) {
  save("X32");
  const std::string before = text("x32.json");
  // One missing mix fails the save for the whole band. As a save takes a new generation, an
  // unchanged text proves that nothing was written.
  mixes.erase("Vrosk");
  EXPECT_FAILS_WITH(store.save("X32", band_config(), mixes), "IEM-indeling ontbreekt");
  EXPECT_EQ(text("x32.json"), before);
}

TEST_F(StartmixStore, DamagedAndOversizedLibrariesAreKept) {
  save("X32P");
  std::string truncated = text("producer.json");
  // Half of a real library is broken JSON. get() reports it and leaves the file as it is, so that
  // it can still be recovered by hand.
  truncated.resize(truncated.size() / 2);
  put("producer.json", truncated);
  EXPECT_FAILS_WITH(store.get("X32P", "Velko", "A", mixes), "Startmixbestand beschadigd; bewaar het voor herstel");
  EXPECT_EQ(text("producer.json"), truncated);

  // One byte more than 128 KiB (128 * 1024 + 1). The size message, and not the one for damage,
  // shows that the length is checked before parsing.
  const std::string big(131073, ' ');
  put("producer.json", big);
  EXPECT_FAILS_WITH(store.get("X32P", "Velko", "A", mixes), "Startmixbestand te groot");
  EXPECT_EQ(text("producer.json"), big);
}

TEST_F(StartmixStore, PersonalPackage) {
  EXPECT_FAILS_WITH(store.personal("admin", mixes), "Onbekend bandlid");
  // Without any library the package is valid with an empty model list, not an error.
  auto empty = store.personal("Velko", mixes);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, (json{{"member", "Velko"}, {"models", json::array()}, {"version", 1}}));

  const std::string generation = save("X32");
  auto package = store.personal("Velko", mixes);
  ASSERT_OK(package);
  // Just the model that has been saved is listed; the two others have no file and are left out.
  ASSERT_EQ((*package)["models"].size(), 1u);
  EXPECT_EQ((*package)["models"][0]["model"], "X32");
  EXPECT_EQ((*package)["models"][0]["generation"], generation);
  EXPECT_EQ((*package)["models"][0]["plans"]["A"], veltra_support::record::write_value(plan_of("Velko", "A")));
}

TEST_F(StartmixStore, ImportChecks) {
  save("X32");
  const json valid = *store.personal("Velko", mixes);
  // Changes a copy, so the cases do not build on each other.
  const auto with = [&](const std::function<void(json&)>& change) {
    json package = valid;
    change(package);
    return package;
  };
  // The version must be the integer 1, so 1.0 is refused although it compares equal. Four models
  // are more than the three files there are. X32PRODUCER is refused here although path() accepts
  // it. Plan B put in slot A still names its own slot, and bus 7 does not match Velko's pair 5-6.
  const std::pair<json, const char*> cases[] = {
      {with([](json& p) { p["version"] = 1.0; }), "Ongeldig persoonlijk startmixpakket"},
      {with([](json& p) { p["version"] = "1"; }), "Ongeldig persoonlijk startmixpakket"},
      {with([](json& p) { p["version"] = 2; }), "Ongeldig persoonlijk startmixpakket"},
      {with([](json& p) { p["member"] = "Zeft"; }), "Ongeldig persoonlijk startmixpakket"},
      {with([](json& p) { p["models"] = json::array({1, 2, 3, 4}); }), "Ongeldige modelstartmixen"},
      {with([](json& p) { p["models"] = json::object(); }), "Ongeldige modelstartmixen"},
      {with([](json& p) { p["models"][0]["model"] = "X32PRODUCER"; }), "Onbekend startmixmodel"},
      {with([](json& p) { p["models"].push_back(p["models"][0]); }), "Dubbel startmixmodel"},
      {with([](json& p) { p["models"][0]["generation"] = "abc"; }), "Ongeldige startmixgeneratie"},
      {with([](json& p) { p["models"][0]["plans"]["A"]["comment"] = 1; }), "Ongeldige startmix"},
      {with([](json& p) { p["models"][0]["plans"]["A"] = p["models"][0]["plans"]["B"]; }),
       "Startmixpakket probeert een andere gebruiker of model te vervangen"},
      {with([](json& p) { p["models"][0]["plans"]["A"]["mix"]["bus"] = 7; }),
       "Monitorbussen of kanalen komen niet overeen"},
  };
  const std::string before = text("x32.json");
  for (const auto& [package, message] : cases) {
    SCOPED_TRACE(package.dump());
    EXPECT_FAILS_WITH(store.import_personal("Velko", package, mixes), message);
  }
  // Checked once after all cases: none of the refused packages has touched the library.
  EXPECT_EQ(text("x32.json"), before);
  // A package without models is accepted and has nothing to import.
  EXPECT_OK(store.import_personal("Velko", with([](json& p) { p["models"] = json::array(); }), mixes));
}

TEST_F(StartmixStore, ImportMergesAndWritesOnlyChanges) {
  save("X32");
  json package = *store.personal("Velko", mixes);
  // Braces and capitals are allowed in a generation, and it is stored exactly as given, as the
  // checks on both files show.
  const std::string generation = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  package["models"][0]["generation"] = generation;
  package["models"].push_back(package["models"][0]);
  package["models"][1]["model"] = "X32RACK";
  // A plan names its model too, so changing the model of the list entry alone would leave plans
  // that belong to X32.
  for (const char* slot : {"A", "B"}) package["models"][1]["plans"][slot]["model"] = "X32RACK";

  ASSERT_OK(store.import_personal("Velko", package, mixes));
  auto rack = veltra_support::record::read_text<startmix::Library>(text("rack.json"));
  ASSERT_OK(rack);
  EXPECT_EQ(rack->model, "X32RACK");
  EXPECT_EQ(rack->generation, generation);
  // There was no rack library, so the import creates one that holds Velko's plans and nobody
  // else's.
  EXPECT_EQ(rack->plans.size(), 1u);
  auto x32 = veltra_support::record::read_text<startmix::Library>(text("x32.json"));
  ASSERT_OK(x32);
  // The whole library takes over the package's generation, although just one member's plans came
  // from it.
  EXPECT_EQ(x32->generation, generation);
  EXPECT_EQ(x32->plans.size(), 5u);  // the other members' plans stay

  // The second import finds both files equal and replaces neither (a write renames a new file
  // into place, which would change the file's inode).
  const auto x32_inode = inode(folder() / "x32.json");
  const auto rack_inode = inode(folder() / "rack.json");
  EXPECT_OK(store.import_personal("Velko", package, mixes));
  EXPECT_EQ(inode(folder() / "x32.json"), x32_inode);
  EXPECT_EQ(inode(folder() / "rack.json"), rack_inode);
  package["models"][0]["plans"]["A"]["mix"]["sends"]["17"]["level_db"] = -20.0;
  // The level of channel 17 changed for X32 alone, so x32.json is replaced and the equal rack
  // library keeps its file.
  EXPECT_OK(store.import_personal("Velko", package, mixes));
  EXPECT_NE(inode(folder() / "x32.json"), x32_inode);
  EXPECT_EQ(inode(folder() / "rack.json"), rack_inode);

  // An import merges into the existing library, so it has to be readable first. The changed
  // generation makes the rack part differ from the earlier import, and the damaged file is still
  // reported and kept instead of being overwritten.
  put("rack.json", "{");
  package["models"][1]["generation"] = "0f8fad5b-d9cb-469f-a165-70867728950f";
  EXPECT_FAILS_WITH(store.import_personal("Velko", package, mixes), "Bestaande startmixen beschadigd; niet vervangen");
  EXPECT_EQ(text("rack.json"), "{");
}

}  // namespace
}  // namespace korvala_core::testing
