#include <x32sim/param_store.hpp>

namespace x32sim {

std::optional<std::vector<Arg>> ParamStore::get(std::string_view address) const {
  const auto found = values_.find(address);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void ParamStore::erase(std::string_view address) {
  const auto found = values_.find(address);
  if (found != values_.end()) values_.erase(found);
}

std::optional<std::string> ParamStore::node(std::string_view path) const {
  const auto found = nodes_.find(path);
  if (found == nodes_.end()) return std::nullopt;
  return found->second;
}

}  // namespace x32sim
