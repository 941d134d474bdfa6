/*
 * Launches the running executable again with a test filter and a merged environment. The strings
 * are built completely before pointers to them are collected, because the spawn call wants
 * null-terminated arrays of char pointers.
 */
#include <veltra_support/testing/child_process.hpp>

#include <spawn.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace veltra_testing {

pid_t spawn_test_case(const std::string& test_case, const Variables& variables) {
  std::vector<std::string> words{std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=" + test_case};
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // An entry without '=' is compared by its whole text.
    const std::string name(*entry, equals ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry));
    bool replaced = false;
    for (const auto& [variable, value] : variables) replaced = replaced || variable == name;
    // Dropping the inherited entry keeps the child from seeing two values for one name.
    if (!replaced) entries.emplace_back(*entry);
  }
  for (const auto& [variable, value] : variables) entries.push_back(variable + "=" + value);

  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Taken only now, since growing entries could move its strings and leave these pointers
  // dangling.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

}  // namespace veltra_testing
