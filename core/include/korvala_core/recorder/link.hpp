// The recording link to the recording Mac, with its settings file "recorder-link.json" beside
// the data file. Used only under the Controller lock. Talking to the recorder is not built yet.
#pragma once

#include <filesystem>

namespace korvala_core::recorder {

class Link {
 public:
  // Never fails; the settings file is not read or changed here.
  static Link create(const std::filesystem::path& settings) {
    Link link;
    link.settings_ = settings;
    return link;
  }
  // Stops a worker and resets the shared state to idle; there is never one yet.
  void pause() {}

  const std::filesystem::path& settings() const { return settings_; }

 private:
  std::filesystem::path settings_;
};

}  // namespace korvala_core::recorder
