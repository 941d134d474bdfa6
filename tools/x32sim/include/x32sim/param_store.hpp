// The simulated mixer's state: every parameter the system reads or writes, keyed by its OSC
// address, and the scene node texts answered through "/node". Not thread-safe on its own; the
// Simulator guards it with its state lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvala_core/osc/message.hpp>

namespace x32sim {

using korvala_core::osc::Arg;

class ParamStore {
 public:
  bool has(std::string_view address) const { return values_.find(address) != values_.end(); }
  std::optional<std::vector<Arg>> get(std::string_view address) const;
  void set(std::string address, std::vector<Arg> args) { values_[std::move(address)] = std::move(args); }
  void erase(std::string_view address);
  const std::map<std::string, std::vector<Arg>, std::less<>>& values() const { return values_; }

  // Node texts by full path ("/config/routing/IN") -> the values after the path.
  std::optional<std::string> node(std::string_view path) const;
  void set_node(std::string path, std::string values) { nodes_[std::move(path)] = std::move(values); }

 private:
  std::map<std::string, std::vector<Arg>, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> nodes_;
};

}  // namespace x32sim
