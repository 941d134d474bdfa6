// Reading the channel and bus labels from the mixer: the synchronous read on connect and resume
// (on the thread that owns the client, under the Controller lock) and the background Refresh,
// whose worker thread has a client of its own and hands over one result. The Refresh handle
// belongs to one thread (the Controller's); its worker never touches the Controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <korvala_core/osc/x32.hpp>
#include <korvala_core/presentation/labels.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::presentation {

// The 52 queries of a full read: a name and a colour for channels 17 to 32, then for buses 1 to
// 6 and 9 to 12. Client errors pass through unchanged; this module's own carry uncertain false.
osc::Result<Labels> read(osc::X32& x32);
// The same with `deadline` and `stop` handed to every query; `stop` is also tested before each
// query ("Labelverversing gestopt").
osc::Result<Labels> read_with(const std::atomic<bool>& stop, osc::X32& x32, osc::SteadyPoint deadline);

// One background read of the mixer at an address, on a worker thread the handle owns. Dropping
// the handle sets the stop flag and waits for the worker, which stops at its next check (within
// one receive window of the mixer client) and delivers nothing; no worker outlives its handle.
class Refresh {
 public:
  static constexpr std::chrono::seconds kDeadline{2};

  enum class State {
    kRunning,  // no result yet
    kLabels,   // the labels were read
    kFailed,   // the read failed; `error` holds the text
    kEnded,    // the worker ended without delivering anything
  };
  struct Poll {
    State state = State::kRunning;
    Labels labels;
    std::string error;
  };

  static Refresh start(osc::Ipv4 ip, std::uint16_t port,
                       std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());

  Refresh(Refresh&&) noexcept = default;
  Refresh& operator=(Refresh&&) noexcept;
  Refresh(const Refresh&) = delete;
  Refresh& operator=(const Refresh&) = delete;
  ~Refresh();

  // Takes the result without waiting. A taken result is not given twice: later polls say kEnded.
  Poll poll();
  // Sets the stop flag.
  void stop();
  // Blocks until the worker has ended (it ends shortly after its 2 s deadline at the latest).
  // Only the thread that owns the handle calls it.
  void wait();

  osc::Ipv4 ip() const { return ip_; }
  std::uint16_t port() const { return port_; }

  struct Channel;  // the one-slot channel shared with the worker

 private:
  Refresh(std::shared_ptr<Channel> channel, std::shared_ptr<std::atomic<bool>> stop, std::thread worker, osc::Ipv4 ip,
          std::uint16_t port);

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread worker_;
  osc::Ipv4 ip_;
  std::uint16_t port_ = 0;
};

}  // namespace korvala_core::presentation
