// The model permit of an advice round and the model checks built on it.
#include <gtest/gtest.h>

#include <korvala_core/controller.hpp>
#include <korvala_core/soundcheck_v2/permit.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using korvala_core::testing::v2_snapshot;

// The permit's fields stand in the order basis model, basis firmware, new basis model. A basis
// counts only as a complete pair of model and firmware, while a new basis counts by its model
// alone.
TEST(SoundcheckV2Permit, CoveredTable) {
  const Snapshot compact = v2_snapshot("X32COMPACT", "4.06");
  struct Case {
    const char* what;
    ModelPermit permit;
    bool covered;
  };
  // X32C and X32COMPACT count as one model, and the last row shows that letter case in the new
  // basis does not matter. That row also shows that a basis without firmware does not veto a new
  // basis that matches. Firmware is compared exactly, so "4.06 " with a trailing space is not
  // covered.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"new basis X32C for X32COMPACT", {std::nullopt, std::nullopt, "X32C"}, true},
      {"new basis of another model", {std::nullopt, std::nullopt, "X32"}, false},
      {"new basis of an unsupported code", {std::nullopt, std::nullopt, "XR18"}, false},
      {"basis model and firmware", {"X32C", "4.06", std::nullopt}, true},
      {"basis model without firmware", {"X32C", std::nullopt, std::nullopt}, false},
      {"basis firmware with a trailing space", {"X32C", "4.06 ", std::nullopt}, false},
      {"basis of another model", {"X32RACK", "4.06", std::nullopt}, false},
      {"basis without firmware, new basis decides", {"X32C", std::nullopt, "x32compact"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(covered(c.permit, &compact), c.covered);
  }
  // The same permit covers the compact snapshot in the table, so it is the absent snapshot that
  // makes this false.
  EXPECT_FALSE(covered({std::nullopt, std::nullopt, "X32C"}, nullptr));
}

TEST(SoundcheckV2Permit, ModelPermittedAfterAFinishedRound) {
  const Snapshot snapshot = v2_snapshot("X32COMPACT", "4.06");
  const ModelPermit permit{std::nullopt, std::nullopt, "X32C"};
  // RoundFacts gets the addresses of the snapshot and the permit, so both locals have to outlive
  // each round built here.
  auto round = [&](std::string_view phase) { return std::optional<RoundFacts>(RoundFacts{phase, &snapshot, &permit}); };
  struct Case {
    std::string_view phase;
    const char* model;
    const char* firmware;
    bool permitted;
  };
  // Only the phases summary and done permit a model. The round was measured on an X32COMPACT, yet
  // asking for X32C passes too, since the two codes are equal here as well.
  const std::vector<Case> cases = {
      {"summary", "X32COMPACT", "4.06", true}, {"summary", "X32C", "4.06", true},
      {"done", "X32C", "4.06", true},         {"summary", "X32C", "4.06 ", false},
      {"summary", "X32", "4.06", false},      {"aborted", "X32C", "4.06", false},
      {"measuring", "X32C", "4.06", false},   {"paused", "X32C", "4.06", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phase << " " << c.model << " '" << c.firmware << "'");
    EXPECT_EQ(model_permitted(round(c.phase), c.model, c.firmware), c.permitted);
  }
  EXPECT_FALSE(model_permitted(std::nullopt, "X32C", "4.06"));
  // A finished round without a snapshot permits nothing, even with a matching permit.
  EXPECT_FALSE(model_permitted(RoundFacts{"summary", nullptr, &permit}, "X32C", "4.06"));
  const ModelPermit none;
  EXPECT_FALSE(model_permitted(RoundFacts{"summary", &snapshot, &none}, "X32C", "4.06"));
}

TEST(SoundcheckV2Permit, JsonForm) {
  namespace record = veltra_support::record;
  // Unset fields are written as null and not left out, in the order of the struct.
  EXPECT_EQ(*record::write_text(ModelPermit{}), R"({"basis_model":null,"basis_firmware":null,"new_basis_model":null})");
  // Reading is looser than writing: absent keys become empty fields and an unknown key is ignored.
  auto read = record::read_text<ModelPermit>(R"({"new_basis_model":"X32C","other":1})");
  ASSERT_OK(read);
  EXPECT_EQ(*read, (ModelPermit{std::nullopt, std::nullopt, "X32C"}));
  EXPECT_EQ(*record::read_text<ModelPermit>(R"(["X32","4.06",null])"), (ModelPermit{"X32", "4.06", std::nullopt}));
  // A key given twice is an error even when both values are the same.
  EXPECT_FALSE(record::read_text<ModelPermit>(R"({"basis_model":"X32","basis_model":"X32"})").ok());
}

TEST(SoundcheckV2Permit, ControllerCheckTakesTheActiveBasisFirst) {
  veltra_testing::TempDir dir;
  auto made = Controller::create(dir.path() / "mixes.json");
  ASSERT_OK(made);
  Controller& c = *made;
  EXPECT_FALSE(c.soundcheck_model_permitted("X32C", "4.06"));
  soundcheck::Basis basis;
  basis.snapshot.model = "X32COMPACT";
  basis.snapshot.firmware = "4.06";
  // The basis is put in place directly, without a round, so the answers below come from the active
  // basis alone. Model and firmware follow the same rules as for a round: X32C stands for
  // X32COMPACT, and a trailing space in the firmware is refused.
  c.soundcheck.active_basis = basis;
  EXPECT_TRUE(c.soundcheck_model_permitted("X32C", "4.06"));
  EXPECT_FALSE(c.soundcheck_model_permitted("X32C", "4.06 "));
  EXPECT_FALSE(c.soundcheck_model_permitted("X32RACK", "4.06"));
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
