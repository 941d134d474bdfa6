// The loopback listener shared by the links between apps on one computer. Requests it will not
// serve (a remote peer, one connection too many, anything after stopping) are closed unanswered.
#include <veltra_network/loopback.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>

namespace veltra_network::loopback {

noise::Key fresh_key() {
  noise::Key key{};
  for (std::size_t half = 0; half < 2; ++half) {
    std::string hex;
    for (const char c : veltra_support::uuid_v4()) {
      if (c != '-') hex.push_back(c);
    }
    for (std::size_t i = 0; i < 16; ++i) {
      key[half * 16 + i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    }
  }
  return key;
}

bool EndpointFile::publish() const { return veltra_support::write_atomic(path, text, {.mode = 0600}).ok(); }

void EndpointFile::withdraw() const {
  auto current = veltra_support::read_capped(path, max_bytes);
  if (!current || !key_of) return;
  const auto held = key_of(*current);
  if (held && *held == key) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

struct Listener::State {
  EndpointFile file;
  Options options;
  Serve serve;
  std::uint16_t port = 0;

  std::atomic<bool> stop{false};
  std::atomic<unsigned> active{0};

  // Open connection sockets, so that stopping can end their blocking reads at once.
  std::mutex mutex;
  std::condition_variable idle;
  std::set<int> live;

  void release() {
    std::lock_guard lock(mutex);
    active.fetch_sub(1);
    idle.notify_all();
  }
};

namespace {

bool open_now(const Listener::State& state) {
  if (!state.options.open) return true;
  try {
    return *state.options.open && (*state.options.open)();
  } catch (...) {
    return false;
  }
}

void connection_thread(std::shared_ptr<Listener::State> state, TcpStream stream) {
  // Every way out of this thread lowers the count, or a few early exits would lock the listener
  // for good. A second descriptor of the socket lets stopping shut it down while this thread
  // blocks on it; it is unregistered before it is closed, so a reused number is never hit.
  veltra_support::UniqueFd watch(::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0));
  struct Done {
    Listener::State& state;
    int fd;
    ~Done() {
      {
        std::lock_guard lock(state.mutex);
        if (fd >= 0) state.live.erase(fd);
      }
      state.release();
    }
  } done{*state, watch.get()};
  // Stopping marks the listener first and then, under the lock, shuts down every registered
  // socket: a connection that registers after that sweep would block in its reads with nothing
  // to end them, and stopping would wait for it for good. It sees the mark here and shuts its
  // own socket down, so its reads end at once as the others' did.
  bool stopping = false;
  {
    std::lock_guard lock(state->mutex);
    if (watch.valid()) state->live.insert(watch.get());
    stopping = state->stop.load();
  }
  if (stopping) {
    if (!watch.valid()) return;
    ::shutdown(watch.get(), SHUT_RDWR);
  }
  try {
    state->serve(std::move(stream), state->stop);
  } catch (...) {
    // The connection ends without an answer; the listener goes on.
  }
}

void accept_loop(std::shared_ptr<Listener::State> state, std::optional<TcpListener> listener) {
  const Listener::Options& options = state->options;
  while (!state->stop.load()) {
    if (!open_now(*state)) {
      if (listener) {
        listener.reset();
        state->file.withdraw();
      }
      options.clock->sleep_for(options.closed_pause);
      continue;
    }
    if (!listener) {
      auto bound = TcpListener::bind_loopback(state->port);
      if (!bound || !bound->set_nonblocking() || !state->file.publish()) {
        options.clock->sleep_for(options.closed_pause);
        continue;
      }
      listener = std::move(*bound);
    }
    auto accepted = listener->accept(options.accept_wait);
    if (!accepted) {
      // The connection stays pending (no descriptor left, for example), so the listener is
      // readable at once again: pause instead of spinning.
      options.clock->sleep_for(options.accept_wait);
      continue;
    }
    if (!*accepted) continue;
    TcpStream& stream = **accepted;
    if (!stream.peer_is_loopback() || state->stop.load()) continue;
    if (state->active.fetch_add(1) >= options.max_connections) {
      state->release();
      continue;
    }
    try {
      std::thread(connection_thread, state, std::move(stream)).detach();
    } catch (...) {
      // No thread: the connection is closed (stream dropped) and the count undone.
      state->release();
    }
  }
}

}  // namespace

std::optional<Listener> Listener::start(TcpListener bound, EndpointFile file, Options options, Serve serve) {
  auto state = std::make_shared<State>();
  state->port = bound.local_port().value_or(0);
  state->file = std::move(file);
  state->options = std::move(options);
  if (!state->options.clock) state->options.clock = veltra_support::system_clock();
  state->serve = std::move(serve);
  try {
    std::thread accept(accept_loop, state, std::optional<TcpListener>(std::move(bound)));
    return Listener(std::move(state), std::move(accept));
  } catch (...) {
    return std::nullopt;
  }
}

Listener::Listener(std::shared_ptr<State> state, std::thread accept) : state_(std::move(state)), accept_(std::move(accept)) {}

Listener::Listener(Listener&& other) noexcept = default;

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    accept_ = std::move(other.accept_);
  }
  return *this;
}

Listener::~Listener() { stop(); }

unsigned Listener::connections() const { return state_ ? state_->active.load() : 0; }

void Listener::stop() {
  if (!state_) return;
  state_->stop.store(true);
  if (accept_.joinable()) accept_.join();
  {
    std::unique_lock lock(state_->mutex);
    for (const int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
    state_->idle.wait(lock, [&] { return state_->active.load() == 0; });
  }
  state_->file.withdraw();
  state_.reset();
}

veltra_support::Result<PublishedServer> start_published(Publishing how, KeyedServe serve) {
  using veltra_support::fail;
  auto bound = TcpListener::bind_loopback(0);
  if (!bound) return fail(how.texts.start_failed);
  if (!bound->set_nonblocking()) return fail(how.texts.unavailable);
  Published published;
  published.key = fresh_key();
  const auto port = bound->local_port();
  if (!port) return fail(how.texts.no_port);
  if (!veltra_support::ensure_folder(how.folder)) return fail(how.texts.no_folder);
  published.path = how.folder / how.file_name;
  published.port = *port;

  EndpointFile file{published.path, how.text(published.port, published.key), published.key, how.max_endpoint_bytes,
                    std::move(how.key_of)};
  if (file.text.empty() || !file.publish()) return fail(how.texts.not_saved);
  if (!how.texts.not_private.empty()) {
    struct stat st {};
    if (::lstat(published.path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
      file.withdraw();
      return fail(how.texts.not_private);
    }
  }
  auto running = Listener::start(std::move(*bound), file, std::move(how.options),
                                 [serve = std::move(serve), key = published.key](TcpStream stream,
                                                                                const std::atomic<bool>& stopping) {
                                   serve(key, std::move(stream), stopping);
                                 });
  if (!running) {
    file.withdraw();
    return fail(how.texts.start_failed);
  }
  return PublishedServer(std::move(published), std::move(*running));
}

}  // namespace veltra_network::loopback
