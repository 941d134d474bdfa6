// REAPER's web interface as the recording link sees it, with a stand-in of the recorder script:
// "GET/EXTSTATE/VELTRA/status" answers "EXTSTATE\tVELTRA\tstatus\t{status}", "SET/EXTSTATE/VELTRA/
// cmd/…" and ".../heartbeat/…" are recorded and may carry the command out. Plain HTTP on
// 127.0.0.1:`port`, one request per connection. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvala_core::testing {

// Serves the REAPER double from one background thread that takes a connection, reads to the blank
// line, answers and closes. The test thread and the serving thread share the status, the frozen
// flag, the handler and the recorded targets under one mutex, while the stop flag is atomic. A
// command changes the status only through the installed handler, and the next status request then
// shows the result. A failed bind does not throw, so a test has to look at bound() before it
// relies on the port.
class FakeReaper {
 public:
  // Called with each decoded command, under the fake's lock; may change the status.
  using OnCommand = std::function<void(const nlohmann::json& command, nlohmann::json& status)>;

  explicit FakeReaper(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The server closes its connections first, so they can linger in TIME_WAIT; without this
    // option the next test could not bind the same port right away.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
    status_ = nlohmann::json{{"version", "0.1.0"},   {"controller_time", 1}, {"state", "ready"},
                             {"project", "Avond"},   {"project_selected", true}, {"project_available", true},
                             {"device_ok", true},    {"client", ""},         {"seq", 0},
                             {"last_error", ""},     {"song", nullptr},      {"elapsed", 0}};
    // Started last, because serve() uses the socket and the status as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread still polls and accepts on fd_ until it is joined, so the socket
  // is closed after that.
  ~FakeReaper() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

  bool bound() const { return bound_; }
  void set_frozen(bool frozen) {
    std::lock_guard lock(mutex_);
    frozen_ = frozen;
  }
  // The edit runs while mutex_ is held, and that mutex is not recursive: calling targets() or
  // set_frozen() from inside it would deadlock.
  void change(const std::function<void(nlohmann::json&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(status_);
  }
  void on_command(OnCommand handler) {
    std::lock_guard lock(mutex_);
    on_command_ = std::move(handler);
  }
  // Returns a copy, so the caller can walk through it while the thread keeps recording.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> targets_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& target : targets()) {
      if (target.rfind(prefix, 0) == 0) out.push_back(target);
    }
    return out;
  }

  static std::string decode(const std::string& encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Needs both hex digits: "%7B" becomes "{", while a cut-off "%7" at the end is copied as it
      // stands.
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(encoded[i]);
      }
    }
    return out;
  }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when nobody connects; otherwise the
      // destructor would hang in join().
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        // A peer that closes early leaves a partial request, which answer() meets with an empty
        // body when it has fewer than two spaces.
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string body = answer(request);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string answer(const std::string& request) {
    const std::size_t start = request.find(' ');
    const std::size_t end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return "";
    std::string target = request.substr(start + 1, end - start - 1);
    // "GET /_/GET/EXTSTATE/VELTRA/status HTTP/1.1" yields "/_/GET/EXTSTATE/VELTRA/status", and
    // without its first three characters the form that is compared below.
    if (target.rfind("/_/", 0) == 0) target = target.substr(3);
    std::lock_guard lock(mutex_);
    // Stored still percent-encoded, so tests can check the encoding itself.
    targets_.push_back(target);
    if (target == "GET/EXTSTATE/VELTRA/status") {
      // The time moves on with each status request, the first answer carrying 2; when frozen it
      // stays put, like a script that has stopped running.
      if (!frozen_) status_["controller_time"] = status_["controller_time"].get<int>() + 1;
      return "EXTSTATE\tVELTRA\tstatus\t" + status_.dump() + "\n";
    }
    const std::string command_prefix = "SET/EXTSTATE/VELTRA/cmd/";
    if (target.rfind(command_prefix, 0) == 0 && on_command_) {
      on_command_(nlohmann::json::parse(decode(target.substr(command_prefix.size()))), status_);
    }
    return "";
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  nlohmann::json status_;
  bool frozen_ = false;
  OnCommand on_command_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace korvala_core::testing
