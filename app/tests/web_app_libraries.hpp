// The libraries the band web app serves from the npm registry: each served path with the file
// of the installed package that holds its bytes, as webapp/vendor/served.json names them.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace korvala_app_tests {

inline std::filesystem::path web_app_vendor() { return std::filesystem::path(KORVALA_WEB_APP_DIR) / "vendor"; }

inline nlohmann::json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

inline std::map<std::string, std::filesystem::path> served_libraries() {
  std::map<std::string, std::filesystem::path> out;
  const nlohmann::json served = read_json_file(web_app_vendor() / "served.json");
  for (const auto& [path, file] : served.items()) {
    out[path] = web_app_vendor() / "node_modules" / file.get<std::string>();
  }
  return out;
}

}  // namespace korvala_app_tests
