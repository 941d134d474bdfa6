#include "server/async_runtime.hpp"

namespace veltra_browser_bridge::server {

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking, std::size_t sessions)
    : context_(static_cast<int>(workers)),
      work_(context_.get_executor()),
      blocking_(blocking),
      sessions_(sessions > 0 ? std::make_unique<boost::asio::thread_pool>(sessions) : nullptr) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not end the thread that serves every other socket.
      while (true) {
        try {
          context_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
  // Blocking tasks finish first; their completions then find the context stopped.
  blocking_.join();
  if (sessions_ != nullptr) sessions_->join();
  // Destroying the context destroys the handlers still queued on it, and with them the
  // sessions they own, whose destructors close their sockets and give back their slots.
}

}  // namespace veltra_browser_bridge::server
