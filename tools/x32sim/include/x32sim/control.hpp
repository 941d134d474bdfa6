// A control port for a running x32sim program: each UDP datagram holds scenario lines (see
// scenario.hpp), applied in order, or one of the words "log" (the received messages, one line
// each: milliseconds since start, address, arguments) and "clear-log". Every datagram gets a
// reply: "ok", the log, or "error: ..." for the first line that failed. Runs its own thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <korvala_core/osc/udp_socket.hpp>
#include <x32sim/simulator.hpp>

namespace x32sim {

class ControlServer {
 public:
  static korvala_core::osc::Result<std::unique_ptr<ControlServer>> start(Simulator& simulator,
                                                                         korvala_core::osc::Ipv4 bind,
                                                                         std::uint16_t port);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t port() const { return socket_.local_port(); }

 private:
  ControlServer(Simulator& simulator, korvala_core::osc::UdpSocket socket)
      : simulator_(simulator), socket_(std::move(socket)) {}
  void run();
  std::string handle(std::string_view text);

  Simulator& simulator_;
  korvala_core::osc::UdpSocket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The log as text lines, times in milliseconds after the first entry.
std::string format_log(const std::vector<LogEntry>& log);

}  // namespace x32sim
