// Gathers the parts of the three desktop apps for one report; asks the others one at a time.
#include <veltra_network/companion.hpp>
#include <veltra_network/diagnostics.hpp>

namespace veltra_network::diagnostics {
namespace {

using json = nlohmann::json;

// Stands in for an app that gave no answer, so the report still holds an entry for it; report()
// later fills the keys left out here with null or empty values.
json placeholder(companion::App app) {
  return json{{"app", std::string(companion::app_id(app))}, {"available", false}, {"logs", json::array({kAbsentAppLine})}};
}

// Comparing a JSON value with a string yields false when the types differ, so a numeric or null id
// or role needs no type check of its own.
bool beheer_korvala(const json& part) {
  if (!part.is_object()) return false;
  const auto id = part.find("app");
  const auto ruvo = part.find("ruvo");
  if (id == part.end() || *id != "korvala" || ruvo == part.end() || !ruvo->is_object()) return false;
  const auto role = ruvo->find("role");
  return role != ruvo->end() && *role == "beheer";
}

}  // namespace

veltra_support::Result<json> collect(const json& own, std::string_view member, const std::optional<json>& band) {
  std::string own_id;
  if (own.is_object()) {
    const auto id = own.find("app");
    if (id != own.end() && id->is_string()) own_id = id->get<std::string>();
  }
  std::vector<json> parts;
  for (const companion::App app : companion::kApps) {
    // The own part takes the place of its app without a query; if its id matches no app, the own
    // part is left out and the apps are all queried.
    if (companion::app_id(app) == own_id) {
      parts.push_back(own);
      continue;
    }
    auto answer = companion::query(app, companion::Query::diagnostics());
    parts.push_back(answer ? std::move(answer).value() : placeholder(app));
  }
  // Stays empty unless one of the parts is korvala with the role beheer, and then report() writes
  // no band at all.
  std::optional<json> passed;
  for (const json& part : parts) {
    if (beheer_korvala(part)) passed = band;
  }
  return report(member, parts, passed);
}

}  // namespace veltra_network::diagnostics
