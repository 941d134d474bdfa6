// A Controller on a fresh temporary data folder, with helpers to call the app API and to read
// the data file back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <korvala_core/controller.hpp>
#include <nlohmann/json.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace korvala_core::testing {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // (Re)builds the Controller from the data file in the folder.
  void start();

  Controller& c() { return *controller_; }

  veltra_support::Result<nlohmann::json> call(const std::string& path, nlohmann::json body = nlohmann::json::object(),
                                              std::optional<std::string> token = std::nullopt,
                                              std::optional<std::string> member = std::nullopt) {
    return c().api(path, std::move(body), token, member);
  }
  veltra_support::Result<nlohmann::json> as(const std::string& token, const std::string& path,
                                            nlohmann::json body = nlohmann::json::object()) {
    return call(path, std::move(body), token);
  }

  // Pairs as `pin` and answers the token (fails the test when pairing fails).
  std::string pair(const std::string& pin);

  // Stores changed band data as if an earlier run had written it.
  void store(const std::function<void(Data&)>& change);

  std::filesystem::path data_file() const { return dir_.path() / "mixes.json"; }
  std::string file_text() const { return veltra_testing::read_file(data_file()); }
  nlohmann::json file_json() const { return nlohmann::json::parse(file_text()); }

  veltra_testing::TempDir dir_;
  std::unique_ptr<Controller> controller_;
};

}  // namespace korvala_core::testing
