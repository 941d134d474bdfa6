// The assistant's pending confirmation cards. Owned by the Controller and used under its lock;
// every pause and resume clears them.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace veltra_network::assistant {

class Confirmations {
 public:
  void clear() { cards_.clear(); }
  bool empty() const { return cards_.empty(); }

 private:
  std::map<std::string, nlohmann::json> cards_;  // ticket -> card
};

}  // namespace veltra_network::assistant
