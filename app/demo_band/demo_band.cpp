// korvala_demo_band: gives a data folder without "mixes.json" the demo band that `make run`
// starts with, whole as a device signed in to the band has it: the built-in band configuration
// (the scene the simulated mixer holds), with this computer bound to the band as Beheer and a
// member (Dirvo-Kast unless named) as its fixed user, and the shared band identity
// ("suite-profile.json") of that member under this installation. The Controller checks the
// record and writes the file exactly as the app would; an existing "mixes.json" stays as it is.
// The band gets a band root of its own (demo_root.hpp), which issues this computer's bridge
// certificate, so the local web server serves; `--phones` then prints for every member the
// address a phone opens, with a fresh local access ticket.
//   korvala_demo_band <data folder> [fixed user]
//   korvala_demo_band --folder     prints the app's own data folder (its environment's rule)
//   korvala_demo_band --phones <data folder> <origin of the local web server>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_root.hpp"

#include <korvala_core/controller.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_network/suite.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/random.hpp>

namespace {

namespace fs = std::filesystem;
namespace suite = veltra_network::suite;

constexpr const char* kDefaultOwner = "Dirvo-Kast";
constexpr const char* kBeheer = "admin";
constexpr const char* kBandNamespace = "veltra";
// A phone's ticket lasts the evening of a try-out; every run prints new ones.
constexpr std::uint64_t kTicketLifetimeS = 12 * 3'600;

int refuse(const std::string& text) {
  std::fprintf(stderr, "korvala_demo_band: %s\n", text.c_str());
  return 1;
}

int print_folder() {
  auto folder = veltra_network::companion::app_dir(veltra_network::companion::App::kKorvala);
  if (!folder) return refuse(folder.error());
  std::printf("%s\n", folder->c_str());
  return 0;
}

// The identity a band login stores: this installation's id, the online device id the service
// issued (a fresh one here) and the fixed user.
suite::Profile band_identity(const std::string& owner, const std::string& installation_id) {
  suite::Profile profile;
  profile.version = 1;
  profile.namespace_name = kBandNamespace;
  profile.member = owner;
  profile.installation_id = installation_id;
  profile.device_id = veltra_support::uuid_v4();
  return profile;
}

int print_phones(const fs::path& folder, const std::string& origin) {
  auto phones = korvala_demo_band::phones(folder, origin, veltra_support::system_clock()->unix_seconds(),
                                          kTicketLifetimeS);
  if (!phones) return refuse(phones.error());
  for (const auto& phone : *phones) std::printf("%s's phone: %s\n", phone.member.c_str(), phone.address.c_str());
  return 0;
}

void remove_all(const std::vector<fs::path>& written) {
  std::error_code ignored;
  for (const auto& path : written) fs::remove(path, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--folder") return print_folder();
  if (argc == 4 && std::string(argv[1]) == "--phones" && argv[2][0] != '\0') return print_phones(argv[2], argv[3]);
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    std::fputs("usage: korvala_demo_band <data folder> [fixed user] | --folder | --phones <data folder> <origin>\n",
               stderr);
    return 2;
  }
  const std::string owner = argc == 3 ? argv[2] : kDefaultOwner;
  const fs::path folder = argv[1];
  const fs::path file = folder / "mixes.json";
  std::error_code error;
  const bool present = fs::symlink_status(file, error).type() != fs::file_type::not_found;
  if (error && error != std::errc::no_such_file_or_directory) return refuse(file.string() + ": " + error.message());
  if (present) return refuse(file.string() + " is already there; it was left as it is");
  auto identity = suite::load(folder);
  if (!identity) return refuse(identity.error());
  if (*identity) return refuse((folder / suite::kProfileFile).string() + " is already there; nothing was written");
  // A bridge or band root already there (a band's own, from its online account) is never replaced.
  for (const auto& path : korvala_demo_band::band_root_files(folder)) {
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
      return refuse(path.string() + " is already there; nothing was written");
    }
  }

  auto controller = korvala_core::Controller::create(file);
  if (!controller) return refuse(controller.error());
  if (controller->storage_warning) return refuse(*controller->storage_warning);
  korvala_core::Data demo = controller->data;
  demo.device_owner = owner;
  demo.device_role = kBeheer;
  if (auto valid = controller->validate(demo); !valid) return refuse(valid.error());
  const suite::Profile profile = band_identity(owner, demo.device_id);
  if (auto valid = profile.validate(); !valid) return refuse(valid.error());
  // Without any of its parts the band is not whole: what was written goes again, so the next
  // start seeds it anew.
  std::vector<fs::path> written = korvala_demo_band::band_root_files(folder);
  if (auto seeded = korvala_demo_band::seed_band_root(folder, kBandNamespace,
                                                      veltra_support::system_clock()->unix_seconds());
      !seeded) {
    remove_all(written);
    return refuse(seeded.error());
  }
  controller->data = std::move(demo);
  written.push_back(file);
  if (auto saved = controller->save(); !saved) {
    remove_all(written);
    return refuse(saved.error());
  }
  if (auto saved = suite::save(folder, profile); !saved) {
    remove_all(written);
    return refuse(saved.error());
  }
  std::printf("korvala_demo_band: %s holds the demo band; this computer is Beheer, %s its fixed user\n",
              file.c_str(), owner.c_str());
  return 0;
}
