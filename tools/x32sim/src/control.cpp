/*
 * Serves a small text protocol over UDP beside the running simulator: each datagram is one request
 * and gets one datagram back. A thread polls the socket and hands the text to handle(), which
 * prints the log, hands out collected writes or applies scenario lines. The writes are gathered by
 * an observer on the simulator's side, so their list has its own mutex.
 */
#include <x32sim/control.hpp>

#include <x32sim/scenario.hpp>

#include <veltra_support/numbers.hpp>

namespace x32sim {

korvala_core::osc::Result<std::unique_ptr<ControlServer>> ControlServer::start(Simulator& simulator,
                                                                               korvala_core::osc::Ipv4 bind,
                                                                               std::uint16_t port) {
  VELTRA_ASSIGN(auto socket, korvala_core::osc::UdpSocket::bind(bind, port));
  // The thread wakes this often to notice the end.
  VELTRA_TRY(socket.set_read_timeout(std::chrono::milliseconds(200)));
  std::unique_ptr<ControlServer> server(new ControlServer(simulator, std::move(socket)));
  // The observer captures the writes_ handle, not the server, so it needs nothing else of the
  // server when a write arrives.
  simulator.add_write_observer([writes = server->writes_](Context&, const Message& kept) {
    std::string line = kept.address;
    for (const auto& arg : kept.args) line += ' ' + std::string(1, arg.tag()) + ':' + arg.text();
    std::lock_guard lock(writes->mutex);
    // When the list is full the oldest line goes and is counted, so a slow reader keeps the latest
    // writes and learns how many are gone.
    if (writes->lines.size() >= Writes::kMaxWrites) {
      writes->lines.pop_front();
      ++writes->lost;
    }
    writes->lines.push_back(std::move(line));
  });
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

ControlServer::~ControlServer() {
  // The flag must be set before the join: run() looks at it between reads, which the read timeout
  // ends after about 200 ms at the latest.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void ControlServer::run() {
  std::vector<std::uint8_t> buffer(65535);
  while (!stopping_) {
    auto got = socket_.receive(buffer);
    // A timeout lands here too, which brings the loop back to the stopping_ test.
    if (!got.ok() || !*got || !(*got)->from.ipv4) continue;
    const std::string text(reinterpret_cast<const char*>(buffer.data()), (*got)->size);
    std::string reply = handle(text);
    // Keeps the reply below the 65507 bytes an IPv4 UDP datagram can carry; a longer log loses its
    // end.
    if (reply.size() > 60000) reply.resize(60000);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    (void)socket_.send_to((*got)->from.endpoint, bytes);
  }
}

std::string ControlServer::handle(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text == "log") return format_log(simulator_.log());
  if (text == "clear-log") {
    simulator_.clear_log();
    return "ok\n";
  }
  if (text == "take-writes") return take_writes();
  std::size_t start = 0;
  // Stops at the first line that fails; the lines before it stay applied. For "a\nb" start goes 0,
  // 2, 4 and the loop ends. With <= an empty request still passes one empty line on.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    auto applied = apply_scenario_line(simulator_, text.substr(start, end - start));
    if (!applied.ok()) return "error: " + applied.error() + "\n";
    start = end + 1;
  }
  return "ok\n";
}

std::string ControlServer::take_writes() {
  // One reply is one datagram: room is left for the closing line.
  constexpr std::size_t kRoom = 59'000;
  std::lock_guard lock(writes_->mutex);
  std::string out;
  if (writes_->lost > 0) {
    out += "lost " + std::to_string(writes_->lost) + "\n";
    writes_->lost = 0;
  }
  // Lines that don't fit stay queued in order for the next request, and the closing "left N" tells
  // the client whether to ask again.
  while (!writes_->lines.empty() && out.size() + writes_->lines.front().size() + 1 <= kRoom) {
    out += writes_->lines.front();
    out += '\n';
    writes_->lines.pop_front();
  }
  out += "left " + std::to_string(writes_->lines.size()) + "\n";
  return out;
}

std::string format_log(const std::vector<LogEntry>& log) {
  std::string out;
  for (const auto& entry : log) {
    // Times are in milliseconds since the first entry, which therefore shows 0.000. An empty log
    // never gets to front().
    out += veltra_support::fixed_text(std::chrono::duration<double, std::milli>(entry.at - log.front().at).count(), 3);
    out += ' ';
    out += entry.address.empty() ? "(" + entry.decode_error + ")" : entry.address;
    for (const auto& arg : entry.args) {
      out += ' ';
      out += arg.tag();
      out += ':';
      out += arg.text();
    }
    out += '\n';
  }
  return out;
}

}  // namespace x32sim
