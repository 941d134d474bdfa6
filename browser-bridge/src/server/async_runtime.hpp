// The async runtime one run of a bridge web server works on: an io_context served by a fixed
// number of threads, and a pool for the blocking work of its sessions. Built and dropped by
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
  // `workers` threads run the context; `blocking` threads run blocking tasks.
  AsyncRuntime(std::size_t workers, std::size_t blocking);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace veltra_browser_bridge::server
