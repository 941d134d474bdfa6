// The simulated X32/M32 for tests, benchmarks and `make run`: a UDP OSC server on its own
// thread with a parameter store, node texts, fault knobs and a timestamped log of every
// received message. Every public member is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>
#include <x32sim/defaults.hpp>
#include <x32sim/dispatcher.hpp>
#include <x32sim/faults.hpp>
#include <x32sim/message_log.hpp>

namespace x32sim {

struct Options {
  korvala_core::osc::Ipv4 bind = korvala_core::osc::Ipv4::loopback();
  std::uint16_t port = 0;  // 0: an ephemeral port (see Simulator::port)
  Identity identity;       // identity.host is filled from `bind`
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();
};

class Simulator {
 public:
  static korvala_core::osc::Result<std::unique_ptr<Simulator>> start(Options options = {});
  ~Simulator();  // stops the thread and closes the sockets
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  korvala_core::osc::Endpoint endpoint() const { return endpoint_; }
  std::uint16_t port() const { return endpoint_.port; }
  std::uint16_t other_port() const { return other_port_; }  // the port of stray answers

  // Stores exactly what is given, past the value grids: a scripted mixer state for a test, which
  // may hold what no console would (a fault). Values written over OSC are kept on the grids.
  void set(std::string address, std::vector<Arg> args);
  std::optional<std::vector<Arg>> get(std::string_view address) const;
  void set_node(std::string path, std::string values);
  // Sets "/info" (and the name in "/status") from a new identity.
  void set_identity(const Identity& identity);
  // Queued answers for `address`, one per query, before the stored value answers again.
  void script(std::string address, std::vector<std::vector<Arg>> answers);

  Faults faults() const;
  void set_faults(Faults faults);
  void update_faults(const std::function<void(Faults&)>& change);

  std::vector<LogEntry> log() const;
  void clear_log();
  // Waits (real time) until the log holds at least `count` entries; false on timeout.
  bool wait_for_log(std::size_t count, std::chrono::milliseconds timeout) const;

  // Monitor-mix pushes (subscriptions.cpp): one push per live subscription, sent before this
  // returns; or every `interval` of the simulator's clock from its thread (zero stops it).
  void push_subscriptions();
  void set_push_interval(std::chrono::milliseconds interval);

  // Direct access to the whole state under the lock, for changes the members above lack.
  void with_state(const std::function<void(SimState&)>& change);

  // Extends the simulator while it runs (the built-in concerns register theirs at start).
  void add_handler(std::string address, Handler handler);
  void add_write_observer(WriteObserver observer);
  void add_ticker(Ticker ticker);

 private:
  Simulator(korvala_core::osc::UdpSocket socket, korvala_core::osc::UdpSocket other, Options options);
  void run();
  void receive_all(int fd);
  void send_due();
  void run_tickers();
  void wake();

  Options options_;
  korvala_core::osc::UdpSocket socket_;
  korvala_core::osc::UdpSocket other_;
  // Bound to the broadcast address of the interface that holds `bind`, when it has one, so a
  // search broadcast reaches the mixer as it reaches a console on that network.
  std::optional<korvala_core::osc::UdpSocket> broadcast_;
  korvala_core::osc::Endpoint endpoint_;
  std::uint16_t other_port_ = 0;
  veltra_support::UniqueFd wake_fd_;
  Dispatcher dispatcher_;

  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  SimState state_;
  std::vector<Outgoing> outbox_;
  bool stopping_ = false;
  SteadyPoint next_tick_{};
  std::vector<std::uint8_t> buffer_;
  std::thread thread_;
};

}  // namespace x32sim
