// The QR-code libraries of the band web app come from the npm registry: the packages the lock
// file pins, installed by `npm ci`, and embedded byte for byte under the paths the web app has
// always served them by.
#include <gtest/gtest.h>

#include <set>

#include "web_app_files.hpp"
#include "web_app_libraries.hpp"
#include <veltra_support/random.hpp>

namespace {

using korvala_app_tests::read_json_file;
using korvala_app_tests::web_app_vendor;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WebAppLibraries, InstalledPackagesAreTheLockedVersions) {
  const auto manifest = read_json_file(web_app_vendor() / "package.json");
  const auto lock = read_json_file(web_app_vendor() / "package-lock.json");
  const std::map<std::string, std::string> pinned{{"jsqr", "1.4.0"}, {"qrcode-generator", "1.4.4"}};
  using Versions = std::map<std::string, std::string>;
  EXPECT_EQ(manifest["dependencies"].get<Versions>(), pinned);
  for (const auto& [name, version] : pinned) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lock["packages"]["node_modules/" + name]["version"], version);
    EXPECT_TRUE(lock["packages"]["node_modules/" + name]["integrity"].get<std::string>().starts_with("sha512-"));
    EXPECT_EQ(read_json_file(web_app_vendor() / "node_modules" / name / "package.json")["version"], version);
  }
}

TEST(WebAppLibraries, ServesThePublishedFilesUnchanged) {
  // The SHA-256 of jsQR 1.4.0's dist/jsQR.js and LICENSE and of qrcode-generator 1.4.4's
  // qrcode.js as the registry publishes them: the bytes the web app served from its own copies.
  const std::map<std::string, std::string> published{
      {"/vendor-jsqr.LICENSE.txt", "c6596eb7be8581c18be736c846fb9173b69eccf6ef94c5135893ec56bd92ba08"},
      {"/vendor-jsqr.js", "bc40c8a15196236b2314db0856f72ca0b49980cd5413b8c852a7349f5fee0859"},
      {"/vendor-qrcode.js", "18ae399f81182bc9de916e9c77b195df20cc58d6f2d55a62b085a299f1bf1780"},
  };
  const auto libraries = korvala_app_tests::served_libraries();
  std::set<std::string> served_paths;
  for (const auto& [path, file] : libraries) served_paths.insert(path);
  std::set<std::string> published_paths;
  for (const auto& [path, hash] : published) published_paths.insert(path);
  EXPECT_EQ(served_paths, published_paths);

  for (const auto& [path, file] : libraries) {
    SCOPED_TRACE(path);
    int found = 0;
    for (const auto& entry : korvala_app_lib::browser_bridge::web_app_files()) {
      if (entry.path != path) continue;
      ++found;
      const std::string embedded = veltra_support::hex_lower(veltra_support::sha256(entry.bytes));
      EXPECT_EQ(embedded, veltra_support::hex_lower(veltra_support::sha256(read_bytes(file))));
      EXPECT_EQ(embedded, published.at(path));
    }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
