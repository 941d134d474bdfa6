// korvala_demo_band: gives a data folder without "mixes.json" the demo band that `make run`
// starts with: the built-in band configuration (the scene the simulated mixer holds), with this
// computer bound to the band as Beheer and a member (Dirvo-Kast unless named) as its fixed user.
// The Controller checks the record and writes the file exactly as the app would; an existing
// "mixes.json" stays as it is.
//   korvala_demo_band <data folder> [fixed user]
#include <cstdio>
#include <filesystem>
#include <string>

#include <korvala_core/controller.hpp>

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultOwner = "Dirvo-Kast";
constexpr const char* kBeheer = "admin";

int refuse(const std::string& text) {
  std::fprintf(stderr, "korvala_demo_band: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    std::fputs("usage: korvala_demo_band <data folder> [fixed user]\n", stderr);
    return 2;
  }
  const std::string owner = argc == 3 ? argv[2] : kDefaultOwner;
  const fs::path file = fs::path(argv[1]) / "mixes.json";
  std::error_code error;
  const bool present = fs::symlink_status(file, error).type() != fs::file_type::not_found;
  if (error && error != std::errc::no_such_file_or_directory) return refuse(file.string() + ": " + error.message());
  if (present) return refuse(file.string() + " is already there; it was left as it is");

  auto controller = korvala_core::Controller::create(file);
  if (!controller) return refuse(controller.error());
  if (controller->storage_warning) return refuse(*controller->storage_warning);
  korvala_core::Data demo = controller->data;
  demo.device_owner = owner;
  demo.device_role = kBeheer;
  if (auto valid = controller->validate(demo); !valid) return refuse(valid.error());
  controller->data = std::move(demo);
  if (auto saved = controller->save(); !saved) return refuse(saved.error());
  std::printf("korvala_demo_band: %s holds the demo band; this computer is Beheer, %s its fixed user\n",
              file.c_str(), owner.c_str());
  return 0;
}
