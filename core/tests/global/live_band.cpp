/*
 * Builds the band on top of BandTest: a simulated mixer sharing the fixture's clock, a leading
 * app, and members that join with the codes it handed out. Members move only when a helper ticks
 * them after advancing the simulated clock, while the leading app ticks by itself, so its progress
 * is polled in real time. SetUp must have started the mixer before an app connects.
 */
#include "global/live_band.hpp"

namespace korvala_core::testing {

using nlohmann::json;

// When outer() is true, sim stays null, so a test must make the same check before using it.
void LiveBand::SetUp() {
  BandTest::SetUp();
  if (outer()) return;
  x32sim::Options options;
  options.bind = *osc::Ipv4::parse(kBandMixer);
  options.port = 10023;
  options.clock = clock;
  auto started = x32sim::Simulator::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  sim = std::move(*started);
}

void LiveBand::form_band(std::span<const std::string_view> names) {
  leader = make_app("admin");
  auto hosted = leader->call("peer/host");
  ASSERT_OK(hosted);
  ASSERT_OK(leader->call("live/connect", json{{"confirm", true}, {"host", kBandMixer}}));
  keep_ticking(*leader);
  join_members((*hosted)["codes"], names);
}

void LiveBand::join_members(const json& codes, std::span<const std::string_view> names) {
  for (const auto name : names) {
    auto app = make_app(std::string(name));
    ASSERT_OK(app->call("peer/join", json{{"host", "127.0.0.1"}, {"code", codes[std::string(name)]}}));
    band.emplace_back(std::string(name), std::move(app));
  }
  // A member that has joined but not yet exchanged with the leading app is refused "live/connect",
  // so this exchange has to come before the connecting loop.
  second(std::initializer_list<App*>{});
  for (App* app : members()) peer_tick(*app->handle);
  for (App* app : members()) {
    ASSERT_OK(app->call("live/connect", json{{"confirm", true}, {"host", kBandMixer}}));
    // An audible send, so that the attenuation shows in every mix.
    ASSERT_OK(app->call("mix/send", json{{"channel", 17}, {"patch", {{"level_db", -10}}}}));
  }
  for (int i = 0; i < 2; ++i) {
    clock->advance(std::chrono::seconds(1));
    for (App* app : members()) peer_tick(*app->handle);
  }
  for (App* app : members()) {
    ASSERT_EQ((*app->call("peer/status"))["error"], nullptr) << (*app->call("peer/status")).dump();
  }
}

// The pointers are borrowed from band; a list taken before an entry is removed must not be used
// afterwards.
std::vector<App*> LiveBand::members() const {
  std::vector<App*> out;
  for (const auto& [name, app] : band) out.push_back(app.get());
  return out;
}

App& LiveBand::member(const std::string& name) const {
  for (const auto& [named, app] : band) {
    if (named == name) return *app;
  }
  throw std::out_of_range(name);
}

bool LiveBand::leader_until(const std::function<bool(const Controller&)>& test, std::chrono::milliseconds limit) {
  const auto real = veltra_support::system_clock();
  // The limit is inclusive: 200 ms gives checks at 0, 5, ... 200, and a limit of 0 still checks
  // once. Simulated time stands still meanwhile.
  for (auto waited = std::chrono::milliseconds(0); waited <= limit; waited += std::chrono::milliseconds(5)) {
    if (leader->with([&](Controller& c) { return test(c); })) return true;
    real->sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string LiveBand::leader_phase() {
  return leader->with([](Controller& c) { return c.data.band_lock ? c.data.band_lock->phase : std::string("none"); });
}

bool LiveBand::seconds_until_phase(const std::string& phase, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    clock->advance(std::chrono::seconds(1));
    for (App* app : members()) peer_tick(*app->handle);
    // The leading app moves the lock in the tick after the last member's request.
    const auto reached = [&](const Controller& c) { return c.data.band_lock && c.data.band_lock->phase == phase; };
    // Only an exact match counts, so a phase entered and left between two polls is missed. With
    // seconds = 4, failing takes about two real seconds.
    if (leader_until(reached, std::chrono::milliseconds(500))) {
      return true;
    }
  }
  return false;
}

std::size_t LiveBand::mixer_writes() const {
  std::size_t count = 0;
  for (const auto& entry : sim->log()) {
    // A message without arguments is a query in the mixer's OSC protocol, so only those carrying a
    // value count; repeated writes to one address each add one.
    const bool mix_address = entry.address.rfind("/bus/", 0) == 0 || entry.address.rfind("/ch/", 0) == 0;
    if (mix_address && !entry.args.empty()) ++count;
  }
  return count;
}

}  // namespace korvala_core::testing
