#include <korvala_core/soundcheck/runtime.hpp>

namespace korvala_core::soundcheck {

Runtime Runtime::open(const std::filesystem::path& folder) {
  Runtime runtime;
  runtime.folder_ = folder;
  return runtime;
}

}  // namespace korvala_core::soundcheck
