// The band web app's files as the build carries them: generated from webapp/ by
// korvala_web_embed. Constant data, readable from any thread.
#pragma once

#include <span>
#include <string_view>

namespace korvala_app_lib::browser_bridge {

struct WebAppFile {
  std::string_view path;  // "/" + the file's name in webapp/
  std::string_view bytes;
};

std::span<const WebAppFile> web_app_files();

}  // namespace korvala_app_lib::browser_bridge
