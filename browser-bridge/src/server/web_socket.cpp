#include "server/web_socket.hpp"

#include <chrono>
#include <deque>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace veltra_browser_bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// What the gate answers to a write Beast makes of its own accord (a pong, a close echo, the
// close of a protocol error): the write never happens, and Beast's read fails with this.
const beast::error_code kGatedWrite = asio::error::operation_not_supported;

struct GateState {
  bool beast_writes_blocked = false;  // set once the upgrade answer is out
  bool reads_blocked = false;         // set when a control frame came in
};

// The stream below Beast's WebSocket layer. The session writes its own frames to `inner`
// directly, so Beast's writes after the upgrade are only its own answers.
template <class Inner>
class GatedStream {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  GatedStream(Inner&& inner, std::shared_ptr<GateState> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  GateState& gate() { return *gate_; }

  template <class Buffers, class Handler>
  BOOST_BEAST_ASYNC_RESULT2(Handler)
  async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& done, const Buffers& into) {
          if (gate_->reads_blocked) return refuse(std::move(done), asio::error::operation_aborted);
          inner_.async_read_some(into, std::move(done));
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  BOOST_BEAST_ASYNC_RESULT2(Handler)
  async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& done, const Buffers& from) {
          if (gate_->beast_writes_blocked) return refuse(std::move(done), kGatedWrite);
          inner_.async_write_some(from, std::move(done));
        },
        handler, buffers);
  }

 private:
  template <class Done>
  void refuse(Done&& done, beast::error_code error) {
    auto executor = asio::get_associated_executor(done, inner_.get_executor());
    asio::post(executor, beast::bind_front_handler(std::forward<Done>(done), error, std::size_t{0}));
  }

  Inner inner_;
  std::shared_ptr<GateState> gate_;
};

// The session closes its sockets itself; Beast's teardown has nothing to do.
template <class Inner>
void teardown(beast::role_type, GatedStream<Inner>&, beast::error_code& error) {
  error = {};
}
template <class Inner, class Handler>
void async_teardown(beast::role_type, GatedStream<Inner>& stream, Handler&& handler) {
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

template <class Inner>
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket<Inner>> {
 public:
  BeastWebSocket(Inner&& inner) : gate_(std::make_shared<GateState>()), ws_(std::move(inner), gate_), timer_(ws_.get_executor()) {
    ws_.read_message_max(kMaxFrameBytes);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      control_ = kind == websocket::frame_type::ping   ? FrameKind::kPing
                 : kind == websocket::frame_type::pong ? FrameKind::kPong
                                                       : FrameKind::kClose;
      gate_->reads_blocked = true;
    });
  }

  void accept(HttpRequest request, std::function<void(std::shared_ptr<WebSocket>)> ready) {
    ws_.async_accept(request, [self = this->shared_from_this(), ready = std::move(ready)](beast::error_code error) {
      if (error) {
        ready(nullptr);
        return;
      }
      self->gate_->beast_writes_blocked = true;
      ready(self);
    });
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  void read(std::function<void(Result<Frame>)> done) override {
    // A socket that is closing (the session closed it, or a write broke while the session was
    // busy) may already drain what the browser still sends: a read beside that one is refused.
    if (closing_) {
      asio::post(ws_.get_executor(), [done = std::move(done)] { done(fail(kSocketClosedText)); });
      return;
    }
    reading_ = true;
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](beast::error_code error,
                                                                                     std::size_t) {
      self->reading_ = false;
      if (self->control_) return done(Frame{*self->control_, {}});
      if (error) {
        const bool closed = error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
                            error == asio::error::operation_aborted || self->closing_;
        return done(fail(closed ? kSocketClosedText : kSocketBrokenText));
      }
      done(Frame{self->ws_.got_text() ? FrameKind::kText : FrameKind::kBinary, beast::buffers_to_string(self->buffer_.data())});
    });
  }

  void send(std::string text, std::function<void(Status)> done) override {
    if (closing_) {
      if (done) asio::post(ws_.get_executor(), [done] { done(fail(kSocketClosedText)); });
      return;
    }
    queue_.push_back({server_frame(0x1, text), std::move(done)});
    write_next();
  }

  void drop() override {
    closing_ = true;
    finished_ = true;
    close_socket();
  }

  void close() override {
    if (closing_) return;
    queue_.push_back({server_frame(0x8, std::string("\x03\xe8", 2)), nullptr});
    closing_ = true;
    write_next();
  }

 private:
  struct Pending {
    std::string wire;
    std::function<void(Status)> done;
  };

  Inner& inner() { return ws_.next_layer().next_layer(); }

  void write_next() {
    if (writing_ || queue_.empty()) {
      if (!writing_ && closing_) finish();
      return;
    }
    writing_ = true;
    asio::async_write(inner(), asio::buffer(queue_.front().wire),
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        self->writing_ = false;
                        auto written = std::move(self->queue_.front());
                        self->queue_.pop_front();
                        if (error) {
                          self->broken_ = true;
                          for (auto& pending : self->queue_) {
                            if (pending.done) pending.done(fail(kSocketClosedText));
                          }
                          self->queue_.clear();
                          self->closing_ = true;
                        }
                        if (written.done) written.done(error ? Status(fail(kSocketClosedText)) : Status());
                        self->write_next();
                      });
  }

  // The close frame is out (or writing failed): half-close, let the browser see everything,
  // and close the socket when it has closed its side or after two seconds.
  void finish() {
    if (finished_) return;
    finished_ = true;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->close_socket(); });
    if (!reading_) drain();
  }

  void drain() {
    inner().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->close_socket();
      self->drain();
    });
  }

  void close_socket() {
    beast::error_code ignored;
    timer_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::shared_ptr<GateState> gate_;
  websocket::stream<GatedStream<Inner>> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::deque<Pending> queue_;
  std::optional<FrameKind> control_;
  std::array<char, 4096> scratch_{};
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace

std::string server_frame(unsigned opcode, std::string_view payload) {
  std::string wire;
  wire.reserve(payload.size() + 10);
  wire.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    wire.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    wire.push_back(static_cast<char>(126));
    wire.push_back(static_cast<char>(size >> 8));
    wire.push_back(static_cast<char>(size & 0xff));
  } else {
    wire.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) wire.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  wire.append(payload);
  return wire;
}

void accept_web_socket(std::unique_ptr<TlsStream> stream, HttpRequest request,
                       std::function<void(std::shared_ptr<WebSocket>)> ready) {
  auto socket = std::make_shared<BeastWebSocket<TlsStream>>(std::move(*stream));
  socket->accept(std::move(request), std::move(ready));
}

void accept_web_socket(beast::tcp_stream stream, HttpRequest request,
                       std::function<void(std::shared_ptr<WebSocket>)> ready) {
  auto socket = std::make_shared<BeastWebSocket<beast::tcp_stream>>(std::move(stream));
  socket->accept(std::move(request), std::move(ready));
}

}  // namespace veltra_browser_bridge::server
