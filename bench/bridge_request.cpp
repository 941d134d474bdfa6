// A browser's `call` round trip through the bridge (envelope checks, the session check, the
// blocking task, the reply with its bridge list) over a bare TLS WebSocket echo of the same
// frame on the same socket code, both medians measured in this run on loopback. Prints
// `ratio bridge_request VALUE`.
#include <veltra_browser_bridge/testing/echo_server.hpp>

#include "bridge_bench.hpp"

int main() {
  using namespace bridge_bench;
  constexpr int kWarmup = 200;
  constexpr int kRounds = 3000;
  Bridge bridge;
  const nlohmann::json body = {{"bus", 3}, {"level_db", -6.5}};

  veltra_browser_bridge::testing::EchoServer echo(bridge.bridge);
  auto connected = WebClient::connect(bridge.target(echo.port()));
  if (!connected.ok()) die("echo: " + connected.error());
  auto& raw = **connected;
  const nlohmann::json frame = {{"seq", 1}, {"epoch", veltra_support::uuid_v4()}, {"id", veltra_support::uuid_v4()},
                                {"path", "mix/state"}, {"body", body}};
  std::vector<double> echo_s;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Browser::check(raw.send(frame));
    if (const auto back = raw.read(); !back.ok() || *back != frame) die("echo reply");
    if (i >= kWarmup) echo_s.push_back(seconds_since(start));
  }

  Browser browser(*bridge.service);
  browser.open(bridge.target(bridge.port()));
  std::vector<double> call_s;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    browser.call(body);
    if (i >= kWarmup) call_s.push_back(seconds_since(start));
  }
  const double echo_median = percentile(echo_s, 0.5);
  const double call_median = percentile(call_s, 0.5);
  std::printf("# echo median %.1f us, call median %.1f us\n", echo_median * 1e6, call_median * 1e6);
  std::printf("ratio bridge_request %.3f\n", call_median / echo_median);
  return 0;
}
