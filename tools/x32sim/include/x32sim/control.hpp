// A control port for a running x32sim program: each UDP datagram holds scenario lines (see
// scenario.hpp), applied in order, or one of the words "log" (the received messages, one line
// each: milliseconds since start, address, arguments), "clear-log" and "take-writes" (the values
// kept by writes since the server started or the last "take-writes", oldest first, each once:
// address and arguments as the log prints them, as many whole lines as fit in one reply, then
// "left N" with the number still kept for the next call). Every datagram gets a reply: "ok", the
// log, the writes, or "error: ..." for the first line that failed. Runs its own thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
  // The writes the simulator's thread kept, shared with its write observer, which may outlive
  // this server. Past `kMaxWrites` lines the oldest go and are counted as lost.
  struct Writes {
    static constexpr std::size_t kMaxWrites = 1'000'000;
    std::mutex mutex;
    std::deque<std::string> lines;
    std::size_t lost = 0;
  };

  ControlServer(Simulator& simulator, korvala_core::osc::UdpSocket socket)
      : simulator_(simulator), socket_(std::move(socket)) {}
  void run();
  std::string handle(std::string_view text);
  std::string take_writes();

  Simulator& simulator_;
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
  korvala_core::osc::UdpSocket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The log as text lines, times in milliseconds after the first entry.
std::string format_log(const std::vector<LogEntry>& log);

}  // namespace x32sim
