// x32sim: a simulated X32/M32 on UDP for `make run` and end-to-end tests.
//   x32sim --bind ADDR --port N [--model CODE] [--firmware V] [--name NAME] [--scenario FILE]
//          [--control-port N]
// The control port (on 127.0.0.1) takes scenario lines, "log" and "clear-log" while it runs
// (see control.hpp). Runs until SIGINT or SIGTERM.
#include <x32sim/control.hpp>
#include <x32sim/scenario.hpp>
#include <x32sim/simulator.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: x32sim --bind ADDR --port N [--model CODE] [--firmware V] [--name NAME] [--scenario FILE]"
               " [--control-port N]\n";
  return 2;
}

bool parse_port(const std::string& value, std::uint16_t& port) {
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || number < 0 || number > 65535) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  x32sim::Options options;
  std::string scenario;
  std::optional<std::uint16_t> control_port;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--bind") {
      const auto ip = korvala_core::osc::Ipv4::parse(value);
      if (!ip) return usage();
      options.bind = *ip;
    } else if (flag == "--port") {
      if (!parse_port(value, options.port)) return usage();
    } else if (flag == "--control-port") {
      std::uint16_t port = 0;
      if (!parse_port(value, port)) return usage();
      control_port = port;
    } else if (flag == "--model") {
      options.identity.model = value;
    } else if (flag == "--firmware") {
      options.identity.firmware = value;
    } else if (flag == "--name") {
      options.identity.name = value;
    } else if (flag == "--scenario") {
      scenario = value;
    } else {
      return usage();
    }
  }

  // Block the stop signals before the server thread starts so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto simulator = x32sim::Simulator::start(options);
  if (!simulator.ok()) {
    std::cerr << "x32sim: " << simulator.error().message << "\n";
    return 1;
  }
  // Live subscriptions are pushed five times a second; a scenario may change the rate.
  (*simulator)->set_push_interval(std::chrono::milliseconds(200));
  if (!scenario.empty()) {
    auto applied = x32sim::apply_scenario_file(**simulator, scenario);
    if (!applied.ok()) {
      std::cerr << "x32sim: " << applied.error() << "\n";
      return 1;
    }
  }
  std::cout << "x32sim: " << options.identity.model << " firmware " << options.identity.firmware << " on "
            << (*simulator)->endpoint().ip.text() << ":" << (*simulator)->port() << std::endl;
  std::unique_ptr<x32sim::ControlServer> control;
  if (control_port) {
    auto started = x32sim::ControlServer::start(**simulator, korvala_core::osc::Ipv4::loopback(), *control_port);
    if (!started.ok()) {
      std::cerr << "x32sim: control port: " << started.error().message << "\n";
      return 1;
    }
    control = std::move(*started);
    std::cout << "x32sim: control on 127.0.0.1:" << control->port() << std::endl;
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
