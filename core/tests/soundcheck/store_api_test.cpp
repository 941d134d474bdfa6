// The basis store through the app API ("soundcheck/basis/…"), the admin check and the status
// shapes a member and Beheer see, and the opening of the store's files at start.
#include <gtest/gtest.h>

#include <fstream>

#include <korvala_core/soundcheck/files.hpp>

#include "controller/api_fixture.hpp"
#include "soundcheck_fixture.hpp"

namespace korvala_core::testing {
namespace {

using nlohmann::json;
using soundcheck::Basis;

// Compared word for word, both as the refusal of the disabled paths and as "release_gate" in the
// status and the defaults.
constexpr const char* kGate =
    "Gaincorrecties en automatisch dempen zijn niet beschikbaar. Soundcheck meet en geeft advies; zet je "
    "in-earontvanger zelf zachter.";

// Gives a basis its own model and ID and seals it again. Without the new checksum the import would
// refuse it for its seal and not for the reason under test.
Basis basis_for(std::string model, std::string id) {
  Basis basis = sealed_basis();
  basis.id = std::move(id);
  basis.snapshot.model = std::move(model);
  basis.sha256 = basis.checksum();
  return basis;
}

// Goes through the record writer, so the same value serves as the import body and as the expected
// export.
json basis_json(const Basis& basis) { return veltra_support::record::write_value(basis); }

class SoundcheckStore : public ApiTest {
 protected:
  // The base set-up has to come first, since storing the role and pairing both need its
  // controller.
  void SetUp() override {
    ApiTest::SetUp();
    store([](Data& d) { d.device_role = "admin"; });
    token = pair("admin");
  }
  std::filesystem::path folder() const { return dir_.path() / "soundcheck"; }
  // Reads the token at each call. Tests that restart the controller with start() pair again and
  // overwrite the member, and later calls then use the new token.
  veltra_support::Result<json> sc(const std::string& path, json body = json::object()) {
    return as(token, "soundcheck/" + path, std::move(body));
  }
  std::string token;
};

constexpr const char* kCompactId = "6f1d2c3b-4a59-4e68-8c7b-0a1b2c3d4e5f";
constexpr const char* kSecondId = "7a2e3d4c-5b6a-4f79-9d8c-1b2c3d4e5f60";

// Follows a basis from import to activation. "X32C" and "X32COMPACT" are two spellings that share
// the model name "X32 Compact", so the two bases compete for one place in the index.
TEST_F(SoundcheckStore, ImportListActivateAndTheActiveIndexFile) {
  const Basis compact = basis_for("X32C", kCompactId);
  auto listed = sc("basis/import", json{{"basis", basis_json(compact)}});
  // An import only stores: both active flags stay false until the basis is activated.
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, json::parse(R"({"bases":[{"active":false,"active_for_model":false,"created_at":1714550400123,
      "id":"6f1d2c3b-4a59-4e68-8c7b-0a1b2c3d4e5f","model":"X32C","model_name":"X32 Compact","name":"Repetitie mei"}]})"));

  auto activated = sc("basis/activate", json{{"id", kCompactId}});
  ASSERT_OK(activated);
  EXPECT_EQ((*activated)["basis"], json({{"id", kCompactId}, {"name", "Repetitie mei"}}));
  // Compared as text, so the order of the keys counts too. The chosen basis stands in the file
  // twice, at the top and under its model, and the two must agree.
  EXPECT_EQ(veltra_testing::read_file(folder() / "active.json"),
            std::string(R"({"basis":")") + kCompactId + R"(","sha256":")" + compact.sha256 +
                R"(","models":{"X32 Compact":{"id":")" + kCompactId + R"(","sha256":")" + compact.sha256 + R"("}}})");
  auto after = sc("basis/list");
  ASSERT_OK(after);
  EXPECT_EQ((*after)["bases"][0]["active"], true);
  EXPECT_EQ((*after)["bases"][0]["active_for_model"], true);

  // A second basis for the same model takes its place in the index.
  ASSERT_OK(sc("basis/import", json{{"basis", basis_json(basis_for("X32COMPACT", kSecondId))}}));
  ASSERT_OK(sc("basis/activate", json{{"id", kSecondId}}));
  auto both = sc("basis/list");
  ASSERT_OK(both);
  ASSERT_EQ((*both)["bases"].size(), 2u);
  // Looks each entry up by its ID, so the test does not depend on the order of the list.
  for (const json& entry : (*both)["bases"]) {
    const bool second = entry["id"] == kSecondId;
    EXPECT_EQ(entry["active"], second);
    EXPECT_EQ(entry["active_for_model"], second);
  }

  // The first basis is no longer active but still exports, with the same content as was imported.
  auto exported = sc("basis/export", json{{"id", kCompactId}});
  ASSERT_OK(exported);
  EXPECT_EQ(*exported, basis_json(compact));
}

TEST_F(SoundcheckStore, ImportAndGetRefusals) {
  const Basis compact = basis_for("X32C", kCompactId);
  ASSERT_OK(sc("basis/import", json{{"basis", basis_json(compact)}}));
  ASSERT_OK(sc("basis/import", json{{"basis", basis_json(compact)}}));  // the same content is written again

  // Same ID and a correct checksum, but another name. The refusal therefore comes from the
  // differing content and not from a broken seal.
  Basis other = compact;
  other.name = "Andere avond";
  other.sha256 = other.checksum();
  EXPECT_FAILS_WITH(sc("basis/import", json{{"basis", basis_json(other)}}), "Basis-ID heeft andere inhoud");
  EXPECT_FAILS_WITH(sc("basis/import", json{{"basis", "geen basis"}}), "Ongeldig basisbestand");
  EXPECT_FAILS_WITH(sc("basis/import"), "Ongeldig basisbestand");

  // A malformed ID and a missing one get the same answer on each of the three paths.
  for (const char* path : {"basis/get", "basis/export", "basis/activate"}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(sc(path, json{{"id", "../x"}}), "Basis-ID ongeldig");
    EXPECT_FAILS_WITH(sc(path), "Basis-ID ongeldig");
  }
  Basis traversal = compact;
  traversal.id = "../x";
  // Sealed again, so that the ID is the only thing wrong with this basis.
  traversal.sha256 = traversal.checksum();
  EXPECT_FALSE(sc("basis/import", json{{"basis", basis_json(traversal)}}).ok());
  // The refusal must also leave nothing on disk, neither a file outside its usual place nor a
  // folder made from the ID.
  EXPECT_FALSE(std::filesystem::exists(folder() / "x.json"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "basis-.."));
}

TEST_F(SoundcheckStore, AnEditedActiveBasisIsRefusedAtStart) {
  const Basis compact = basis_for("X32C", kCompactId);
  ASSERT_OK(sc("basis/import", json{{"basis", basis_json(compact)}}));
  ASSERT_OK(sc("basis/activate", json{{"id", kCompactId}}));

  // One float of the stored basis changed by hand.
  const auto file = soundcheck::basis_path(folder(), kCompactId);
  std::string text = veltra_testing::read_file(file);
  // The level of channel 17, and the only place where this text occurs in the basis.
  const auto at = text.find("-12.5");
  ASSERT_NE(at, std::string::npos);
  // The file remains valid JSON with a plausible number in it, so only the checksum can tell that
  // it was changed.
  text.replace(at, 5, "-12.25");
  std::ofstream(file, std::ios::trunc) << text;

  // Opens the store again on the edited file. The app still starts and answers the status; it
  // merely has no active basis and says why.
  start();
  token = pair("admin");
  EXPECT_FALSE(c().soundcheck.active_basis);
  auto status = sc("status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["message"], "Opgeslagen basis ongeldig; kies of maak een geldige basis");
  EXPECT_EQ((*status)["basis"], nullptr);
  auto listed = sc("basis/list");
  ASSERT_OK(listed);
  EXPECT_TRUE((*listed)["bases"].empty());  // an invalid basis is not listed
}

TEST_F(SoundcheckStore, DamagedActiveFiles) {
  const Basis compact = basis_for("X32C", kCompactId);
  ASSERT_OK(sc("basis/import", json{{"basis", basis_json(compact)}}));

  // Not JSON: no message at start, nothing active for its model, every activation refused.
  std::ofstream(folder() / "active.json") << "{kapot";
  start();
  token = pair("admin");
  EXPECT_EQ(c().soundcheck.message, "");
  auto listed = sc("basis/list");
  ASSERT_OK(listed);
  EXPECT_EQ((*listed)["bases"][0]["active_for_model"], false);
  EXPECT_FALSE(sc("basis/activate", json{{"id", kCompactId}}).ok());
  // A refused activation leaves the damaged file as it was, so its content is still there to be
  // repaired.
  EXPECT_EQ(veltra_testing::read_file(folder() / "active.json"), "{kapot");

  // The model entry of the active basis names another basis.
  ASSERT_OK(sc("basis/import", json{{"basis", basis_json(basis_for("X32C", kSecondId))}}));
  std::ofstream(folder() / "active.json", std::ios::trunc)
      << R"({"basis":")" << kCompactId << R"(","sha256":")" << compact.sha256
      << R"(","models":{"X32 Compact":{"id":")" << kSecondId << R"(","sha256":")" << compact.sha256 << R"("}}})";
  // Both bases exist and the file is valid JSON this time; the fault is only that its two entries
  // name different bases. Unlike the unreadable file, this gives a message at start, and
  // activation reports the contradiction in its own words.
  start();
  token = pair("admin");
  EXPECT_FALSE(c().soundcheck.active_basis);
  EXPECT_EQ(c().soundcheck.message,
            "Modelbases of controlegetallen zijn ongeldig; herstel eerst het basisbestand");
  EXPECT_FAILS_WITH(sc("basis/activate", json{{"id", kCompactId}}), "Modelbasis en gekozen basis spreken elkaar tegen");
}

TEST_F(SoundcheckStore, AdminPathsAndTheDisabledOnes) {
  // Beheer is told that a path is unknown. A member asking for the same path gets the admin
  // refusal, because that check comes first.
  EXPECT_FAILS_WITH(sc("nope"), "Onbekende soundcheckfunctie");
  for (const char* path : {"undo", "proposal", "apply", "settings-restore"}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(sc(path), kGate);
  }
  // The text "ja" is not taken for true; the field must be a JSON boolean.
  EXPECT_FAILS_WITH(sc("foreground", json{{"visible", "ja"}}), "Voorgrondstatus ontbreekt");
  EXPECT_EQ(*sc("foreground", json{{"visible", false}}), json({{"ok", true}}));
  EXPECT_FALSE(c().soundcheck.in_foreground());
  c().soundcheck_native_visibility(true);
  // The page still gets "ok" for a report that no longer has effect, so it can go on reporting
  // without handling an error.
  EXPECT_EQ(*sc("foreground", json{{"visible", false}}), json({{"ok", true}}));
  EXPECT_TRUE(c().soundcheck.in_foreground());  // once the window reported, the page's report is ignored

  auto defaults = sc("defaults");
  ASSERT_OK(defaults);
  EXPECT_EQ((*defaults)["members"], json({"Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"}));
  EXPECT_EQ((*defaults)["model"], nullptr);
  EXPECT_EQ((*defaults)["release_gate"], kGate);
  ASSERT_EQ((*defaults)["steps"].size(), 16u);
  const json& first = (*defaults)["steps"][0];
  EXPECT_EQ(first["channels"], json({17}));
  // The instruction begins with the step's own name, so the expected text is built from the answer
  // and not written out.
  EXPECT_EQ(first["instruction"].get<std::string>(),
            first["name"].get<std::string>() +
                ": speel 10 seconden alleen jouw vaste referentiestuk op normaal podiumvolume.");
}

// Uses the plain API fixture, without the admin role and token that SoundcheckStore sets up.
class SoundcheckMember : public ApiTest {};

TEST_F(SoundcheckMember, AMemberSeesTheStatusAndNothingElse) {
  const std::string token = pair("Velko");
  // Holds known and unknown paths together: all get the same refusal, so the answer does not show
  // a member which functions exist.
  for (const char* path : {"soundcheck/basis/list", "soundcheck/nope", "soundcheck/v2/start", "soundcheck/stop",
                           "soundcheck/meter/start"}) {
    SCOPED_TRACE(path);
    EXPECT_FAILS_WITH(as(token, path), "Deze actie is alleen voor beheer");
  }
  auto status = as(token, "soundcheck/status");
  ASSERT_OK(status);
  // Compares the whole object, so a field added for Beheer that also reached members would fail
  // here.
  EXPECT_EQ(*status, json({{"active", false},
                           {"fence", false},
                           {"basis", nullptr},
                           {"message", ""},
                           {"live_writes", false},
                           {"release_gate", kGate},
                           {"controller", false}}));
  EXPECT_EQ(std::string(kGate).size(), 129u);
}

}  // namespace
}  // namespace korvala_core::testing
