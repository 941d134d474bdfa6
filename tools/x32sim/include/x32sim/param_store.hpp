// The simulated mixer's state: every parameter the system reads or writes, keyed by its OSC
// address, and the scene node texts answered through "/node". As on a console the two are one
// store where a node word stands for a parameter (sends, strip switches and faders): writing
// the parameter rewrites that word, and a node text sets the parameters behind its words. Not
// thread-safe on its own; the Simulator guards it with its state lock.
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
  // Stores `args` as given (the caller puts them on the console's grid) and rewrites the node
  // word that stands for the parameter.
  void set(std::string address, std::vector<Arg> args);
  void erase(std::string_view address);
  const std::map<std::string, std::vector<Arg>, std::less<>>& values() const { return values_; }

  // Node texts by full path ("/config/routing/IN") -> the values after the path.
  std::optional<std::string> node(std::string_view path) const;
  // A scene line: the text is kept as written, and each word that stands for a parameter and
  // reads as a value sets that parameter (on its grid).
  void set_node(std::string path, std::string values);
  // A factory node text whose parameter words take the values the parameters hold now.
  void add_factory_node(std::string path, std::string values);

 private:
  std::map<std::string, std::vector<Arg>, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> nodes_;
};

}  // namespace x32sim
