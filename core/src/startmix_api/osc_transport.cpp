/*
 * Reads the mixer over OSC for the start mixes: single values from an allow-list, the stereo links
 * and a fingerprint text. The fingerprint joins the endpoint, the texts of the /info answer and
 * the links, and is only made when the stage check passes and the plans fit the mixer's model. The
 * first failed read ends the call with its message, so no partial result is returned.
 */
#include <korvala_core/startmix_api/osc_transport.hpp>

#include <set>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/startmix/allow.hpp>
#include <veltra_network/mixer_model.hpp>

namespace korvala_core::startmix_api {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

Result<startmix::Topology> topology(osc::X32& x32, const std::vector<startmix::Plan>& plans) {
  // A set, so plans that share a bus link cost one read, and the reading order does not depend on
  // the order of the plans.
  std::set<std::string> addresses;
  for (const auto& plan : plans) addresses.insert(startmix::bus_link(plan.mix.bus));
  // Gives the eight pairs 17-18, 19-20 up to 31-32; channels 1 to 16 are not asked for.
  for (int odd = 17; odd <= 31; odd += 2) {
    addresses.insert("/config/chlink/" + std::to_string(odd) + "-" + std::to_string(odd + 1));
  }
  for (int odd = 1; odd <= 7; odd += 2) {
    addresses.insert("/config/auxlink/" + std::to_string(odd) + "-" + std::to_string(odd + 1));
  }
  startmix::Topology topology;
  for (const auto& address : addresses) {
    auto value = x32.scalar(address);
    if (!value.ok()) return fail(value.error().message);
    // Only exactly 0 and 1 count. Another number, or NaN, stops the whole reading instead of
    // passing as "not linked".
    if (*value != 0.0 && *value != 1.0) return fail("Ongeldige stereokoppeling");
    topology.links[address] = *value == 1.0;
  }
  return topology;
}

Result<double> OscTransport::read(std::string_view address) {
  // Channel faders are readable only with room_unity_ set. The check comes before the query, so a
  // refused address is not sent.
  const auto faders = room_unity_ ? startmix::ChannelFaders::kAllowed : startmix::ChannelFaders::kRefused;
  if (!startmix::allow(address, faders)) return fail("Startmixadres niet toegestaan");
  auto value = x32_.scalar(address);
  if (!value.ok()) return fail(value.error().message);
  return *value;
}

Result<std::string> OscTransport::fence() {
  if (auto stage = x32_.require_stage(); !stage.ok()) return fail(stage.error().message);
  auto info = x32_.query_until("/info");
  if (!info.ok()) return fail(info.error().message);
  // The model is the third /info argument; with a shorter answer the comparison below uses the
  // name that belongs to an empty text.
  const std::string model = info->size() >= 3 ? (*info)[2].text() : std::string();
  const std::string model_name = veltra_network::mixer_model::name(model);
  for (const auto& plan : plans_) {
    // Both sides go through name(), so two spellings that map to one name match. One deviating
    // plan stops the call before the links are read.
    if (veltra_network::mixer_model::name(plan.model) != model_name) {
      return fail("Startmix hoort bij een ander model; niets toegepast");
    }
  }
  VELTRA_ASSIGN(const startmix::Topology links, topology(x32_, plans_));
  json texts = json::array();
  for (const auto& arg : *info) texts.push_back(arg.text());
  const auto endpoint = x32_.mixer();
  const json fingerprint = json::array(
      {endpoint.ip.text() + ":" + std::to_string(endpoint.port), std::move(texts),
       veltra_support::record::write_value(links)});
  // With the replace handler, bytes in the mixer's texts that are not valid UTF-8 become a
  // replacement character instead of making dump throw.
  return fingerprint.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace korvala_core::startmix_api
