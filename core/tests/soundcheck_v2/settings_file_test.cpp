// "settings.json" of the advice round: the defaults without a file, the stored configuration,
// and a damaged file answered with the defaults and left exactly as it was.
#include <gtest/gtest.h>

#include <fstream>

#include <korvala_core/scenes/durable.hpp>
#include <korvala_core/soundcheck_v2/settings_file.hpp>
#include <veltra_support/testing/matchers.hpp>

#include "soundcheck_v2/v2_fixture.hpp"

namespace korvala_core::soundcheck_v2 {
namespace {

using korvala_core::testing::v2_step;

// GoogleTest builds a new fixture object for each test, so every test has its own folder and none
// sees a settings file left by another. The helpers write and read the file directly, without
// load_settings or store_settings, so the bytes on disk can be checked independently.
class SoundcheckV2SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "settings.json"; }
  void write(const std::string& bytes) const {
    // Binary mode keeps newline translation from altering the bytes, which the tests compare
    // exactly. The stream closes at the end of the function, so the content is on disk before
    // load_settings opens the file.
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  veltra_testing::TempDir dir;
};

// A missing file is a normal start and must stay distinguishable from a damaged one: both give the
// defaults, but only damage brings a message.
TEST_F(SoundcheckV2SettingsFile, WithoutFileTheDefaultsWithoutMessage) {
  const LoadedConfig loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.config, default_config());
  EXPECT_EQ(loaded.config.settings, soundcheck_targets::Settings::defaults());
  EXPECT_TRUE(loaded.config.steps.empty());
  EXPECT_FALSE(loaded.message.has_value());
}

TEST_F(SoundcheckV2SettingsFile, StoredConfigurationReadsBack) {
  Config config = default_config();
  config.settings.max_step_db = 6.0;
  // The second step differs from the helper's defaults in player, kind and optional flag, so a
  // field lost in writing or reading would show in the comparison below.
  config.steps = {v2_step({17, 18}), v2_step({33, 34}, "", soundcheck_stats::Kind::kLijn, true)};
  ASSERT_OK(store_settings(dir.path(), config));
  // The file must hold exactly the text of to_text, with nothing added around it.
  EXPECT_EQ(read(), to_text(config));
  const LoadedConfig loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.config, config);
  EXPECT_FALSE(loaded.message.has_value());

  // An empty step list in a valid file is a stored configuration too.
  ASSERT_OK(store_settings(dir.path(), default_config()));
  EXPECT_FALSE(load_settings(dir.path()).message.has_value());
}

TEST_F(SoundcheckV2SettingsFile, SizeCapIsTwoMebibytes) {
  const std::string text = to_text(default_config());
  // Trailing spaces are valid JSON whitespace, so padding changes the size and not the content.
  // The file is exactly kMaxSettingsBytes long here, and the limit itself is still accepted.
  write(text + std::string(kMaxSettingsBytes - text.size(), ' '));
  EXPECT_FALSE(load_settings(dir.path()).message.has_value());

  write(text + std::string(kMaxSettingsBytes + 1 - text.size(), ' '));
  // 2 * 1024 * 1024 + 1 = 2,097,153, one byte over the cap.
  ASSERT_EQ(std::filesystem::file_size(file()), 2'097'153u);
  // A checksum is enough to show that the file is untouched, and a failure then doesn't print two
  // megabytes of text.
  const std::string before = scenes::checksum(read());
  const LoadedConfig loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.config, default_config());
  EXPECT_EQ(loaded.message, std::string(kSettingsDamaged));
  // The literal pins the wording itself; comparing with the constant alone would still pass if the
  // constant changed.
  EXPECT_EQ(loaded.message, std::string("V2-instellingen beschadigd. Bewaar het bestand voor herstel; sla "
                                        "gecontroleerde instellingen opnieuw op."));
  EXPECT_EQ(scenes::checksum(read()), before);
}

TEST_F(SoundcheckV2SettingsFile, DamagedFilesGiveTheDefaultsAndStay) {
  Config bad_settings = default_config();
  // to_text writes this value without objecting, so the refusal has to come from the check made
  // while loading.
  bad_settings.settings.max_steps = 4;
  Config bad_steps = default_config();
  // Both steps claim channel 17, which the check on the steps refuses.
  bad_steps.steps = {v2_step({17}), v2_step({17})};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{"},
      {"empty", ""},
      {"an unknown key", to_text(default_config()).insert(1, R"("x":1,)")},
      {"settings that fail their check", to_text(bad_settings)},
      {"steps that fail their check", to_text(bad_steps)},
      {"invalid UTF-8", R"({"settings":)" + to_text(default_config()).substr(12, 40) + "\xff"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    write(bytes);
    const LoadedConfig loaded = load_settings(dir.path());
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_EQ(loaded.message, std::string(kSettingsDamaged));
    // Loading must not repair or replace a damaged file, since the message asks the user to keep
    // it for recovery.
    EXPECT_EQ(read(), bytes);
  }
  // A folder in the file's place cannot be read.
  std::filesystem::remove(file());
  // The file from the last case had to be removed first, because a directory cannot be created
  // where a file exists.
  std::filesystem::create_directory(file());
  EXPECT_EQ(load_settings(dir.path()).message, std::string(kSettingsDamaged));
}

}  // namespace
}  // namespace korvala_core::soundcheck_v2
