// Test helpers for Result values, temporary folders and waiting on other threads. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <veltra_support/clock.hpp>

#define EXPECT_OK(expr)                                                              \
  do {                                                                               \
    const auto& veltra_expect_ok_ = (expr);                                          \
    EXPECT_TRUE(veltra_expect_ok_.ok()) << "failed: " << ::veltra_testing::describe_error(veltra_expect_ok_); \
  } while (0)

#define ASSERT_OK(expr)                                                              \
  do {                                                                               \
    const auto& veltra_assert_ok_ = (expr);                                          \
    ASSERT_TRUE(veltra_assert_ok_.ok()) << "failed: " << ::veltra_testing::describe_error(veltra_assert_ok_); \
  } while (0)

// Checks that a Result failed with exactly `text` (its error is a string, or has `.message`).
#define EXPECT_FAILS_WITH(expr, text)                                                \
  do {                                                                               \
    const auto& veltra_expect_fail_ = (expr);                                        \
    ASSERT_FALSE(veltra_expect_fail_.ok()) << "expected failure: " << (text);        \
    EXPECT_EQ(::veltra_testing::describe_error(veltra_expect_fail_), std::string(text)); \
  } while (0)

namespace veltra_testing {

template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message; }) {
    return std::string(error.message);
  } else if constexpr (requires { error.detail; }) {
    return std::string(error.detail);
  } else {
    return std::string(error);
  }
}

template <class R>
std::string describe_error(const R& result) {
  if (result.ok()) return "(ok)";
  return error_text(result.error());
}

// A fresh folder under the system temp folder, removed when the fixture ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits until `condition` holds, looking every 5 ms; false after 60 s. The bound only ends a
// test that would hang: it is no timed assertion.
template <class Condition>
bool eventually(Condition condition) {
  auto clock = veltra_support::system_clock();
  const auto give_up = clock->steady_now() + std::chrono::seconds(60);
  while (!condition()) {
    if (clock->steady_now() > give_up) return false;
    clock->sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads a whole file; empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// While it lives, every folder flush of the atomic writes fails with "Input/output error".
class FailingFolderFlush {
 public:
  FailingFolderFlush();
  ~FailingFolderFlush();
  FailingFolderFlush(const FailingFolderFlush&) = delete;
  FailingFolderFlush& operator=(const FailingFolderFlush&) = delete;
};

}  // namespace veltra_testing
