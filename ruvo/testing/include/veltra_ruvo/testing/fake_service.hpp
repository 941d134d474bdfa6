// A fake of the online assistant service for tests: a plain HTTP server on 127.0.0.1 (the
// developer origin's form) that records every request and answers each with the raw bytes its
// script returns. Test code only; it runs its own threads and stops them when destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <veltra_network/testing/online_doubles.hpp>

namespace veltra_ruvo::testing {

// One request as the fake saw it (header names lower-case), as the HTTPS double records it.
using veltra_network::testing::SeenRequest;

struct Reply {
  std::string raw;         // everything sent back: status line, headers, body
  bool hold_open = false;  // after `raw`, keep the connection open until the fake ends

  // A complete answer with a Content-Length.
  static Reply json(int status, const std::string& body, const std::string& content_type = "application/json");
  // An answer whose body ends when the connection closes: an event stream by default.
  static Reply stream(const std::string& body, const std::string& content_type = "text/event-stream",
                      int status = 200);
};

class FakeService {
 public:
  using Script = std::function<Reply(const SeenRequest&)>;
  explicit FakeService(Script script);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const;

 private:
  void serve(int connection);

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace veltra_ruvo::testing
