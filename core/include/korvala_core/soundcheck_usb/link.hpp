// The USB reference-tone link to the sibling recording app Quenmar on this computer: JSON over
// UDP to 127.0.0.1:17776 ("veltra-usb-sample-1"). One detached worker thread per activation
// polls Quenmar's sample-player status and carries out one queued command at a time; the Link
// itself is used under the core lock and never waits for the network.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::soundcheck_usb {

inline constexpr std::uint16_t kQuenmarPort = 17776;
inline constexpr const char* kProtocol = "veltra-usb-sample-1";
inline constexpr const char* kFile = "QZV_REFERENTIE_-20dBFS.wav";
inline constexpr const char* kFolder = "VELTRA-Samples";

// The state the worker writes and the callers read.
struct View {
  std::string error;  // shown; empty when none
  std::optional<veltra_support::Clock::SteadyPoint> last_reply;
  nlohmann::json status;  // the "value" of the last good reply
  bool pending = false;   // a command is queued or in flight
  bool failed = false;    // the last command failed; its error outlives later status polls
};

struct SharedView {
  std::mutex mutex;
  View view;
};

// The command queue to the worker: at most one command; closed when the link lets go of it.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<nlohmann::json> command;
  bool closed = false;
};

class Link {
 public:
  explicit Link(std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock(),
                std::uint16_t port = kQuenmarPort);
  Link(Link&& other) noexcept;
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Tells the worker to end.
  ~Link();

  // Starts the worker when none runs.
  void activate();
  // The state object ("can_play", "connected", "error", "file", ...); starts the worker.
  nlohmann::json state();
  // Queues the start (`play`) or stop of the tone; the new state, or the Dutch refusal.
  veltra_support::Result<nlohmann::json> command(bool play, nlohmann::json expected_mixer);
  // Ends the worker and resets the link to idle; the old worker's results are lost.
  void pause();

  bool idle() const { return tx_ == nullptr; }
  std::uint16_t port() const { return port_; }

 private:
  void release();

  std::shared_ptr<Channel> tx_;
  std::shared_ptr<SharedView> view_ = std::make_shared<SharedView>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = kQuenmarPort;
  std::shared_ptr<veltra_support::Clock> clock_;
};

// One exchange of the worker on `socket_fd` (bound, with a 700 ms read timeout): sends
// `request` once and answers the matching reply's "value", or the Dutch failure. Never resends.
veltra_support::Result<nlohmann::json> call(int socket_fd, const sockaddr_in& target, const nlohmann::json& request,
                                            veltra_support::Clock& clock);

// The body of the worker thread; ends when `stop` is set or its socket cannot be set up.
void worker(std::uint16_t port, std::shared_ptr<SharedView> view, std::shared_ptr<Channel> commands,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<veltra_support::Clock> clock);

}  // namespace korvala_core::soundcheck_usb
