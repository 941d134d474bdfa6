// The async runtime one run of a bridge web server works on: an io_context served by a fixed
// number of threads, a pool for blocking work, and optionally a pool of the sessions' own,
// so that their requests never wait for a thread behind other blocking work. Built and dropped by
// the thread that runs the server; dropping it stops the context, ends every task still on it
// (their sockets close) and waits for running blocking work.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace veltra_browser_bridge::server {

class AsyncRuntime {
 public:
  // `workers` threads run the context; `blocking` threads run blocking tasks; `sessions`
  // threads (none: the blocking pool) run the web sessions' requests.
  AsyncRuntime(std::size_t workers, std::size_t blocking, std::size_t sessions = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& sessions() { return sessions_ != nullptr ? *sessions_ : blocking_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::unique_ptr<boost::asio::thread_pool> sessions_;
  std::vector<std::thread> threads_;
};

}  // namespace veltra_browser_bridge::server
