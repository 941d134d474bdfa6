// The reference-tone worker: one UDP socket on 127.0.0.1, a status poll every 750 ms and each
// queued command sent exactly once. It writes only the shared view, never across a call.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <korvala_core/api_values.hpp>
#include <korvala_core/soundcheck_usb/link.hpp>
#include <veltra_network/companion.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck_usb {

using nlohmann::json;
using veltra_support::fail;

namespace {

// Serves twice: as the socket's read timeout and as the deadline of a whole call.
constexpr auto kReplyWindow = std::chrono::milliseconds(700);
constexpr auto kCommandWait = std::chrono::milliseconds(40);
constexpr auto kPollEvery = std::chrono::milliseconds(750);
// Setting the last poll this far back exceeds the 750 ms interval, so the next pass of the loop
// polls at once.
constexpr auto kPollNow = std::chrono::seconds(2);
constexpr std::size_t kReceiveBytes = 8192;
constexpr std::size_t kErrorChars = 320;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A UDP socket bound to 127.0.0.1 on a port the system picks, with the reply window as its
// read timeout.
veltra_support::Result<veltra_support::UniqueFd> open_socket() {
  veltra_support::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(system_error("socket"));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(system_error("bind"));
  timeval timeout{};
  // 700 ms becomes 700000 µs, which fits because tv_usec must stay below one million; a window of
  // a second or more would also need tv_sec.
  timeout.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kReplyWindow).count();
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return fail(system_error("setsockopt"));
  }
  return fd;
}

// The fresh id lets call() tell the answer to this request from a late answer to an earlier one.
json request_of(json body) {
  body["protocol"] = kProtocol;
  body["id"] = veltra_support::uuid_v4();
  return body;
}

// Waits up to 40 ms for a command; none when the queue stays empty or is closed.
std::optional<json> next_command(Channel& channel) {
  std::unique_lock lock(channel.mutex);
  // The predicate covers spurious wake-ups and a command queued before the wait began.
  channel.ready.wait_for(lock, kCommandWait, [&] { return channel.command.has_value() || channel.closed; });
  if (!channel.command) return std::nullopt;
  json command = std::move(*channel.command);
  // Emptying the slot lets Link::command queue the next order; the slot holds one at a time.
  channel.command.reset();
  return command;
}

}  // namespace

// Sends one datagram and reads until the matching reply, an error or the deadline. The request
// must already hold "id" and "protocol", as request_of sets them, because they are read from a
// const object below.
veltra_support::Result<json> call(int socket_fd, const sockaddr_in& target, const json& request,
                                  veltra_support::Clock& clock) {
  std::string text;
  // dump() throws on text that is not valid UTF-8, and an exception leaving the detached thread
  // would end the process.
  try {
    text = request.dump();
  } catch (const json::exception& error) {
    return fail(error.what());
  }
  if (::sendto(socket_fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) != static_cast<ssize_t>(text.size())) {
    return fail("Quenmar-sampleverbinding niet bereikbaar");
  }
  const auto deadline = clock.steady_now() + kReplyWindow;
  std::array<char, kReceiveBytes> buffer{};
  // Datagrams from elsewhere and replies with another id are skipped. The read timeout restarts
  // with each recvfrom, so the deadline check is what ends a stream of them. A skipped datagram at
  // 690 ms still allows one more read, so a call can last almost 1400 ms.
  for (;;) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got =
        ::recvfrom(socket_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) return fail("Geen antwoord van Quenmar; opdracht niet herhaald");
    const bool from_target = from_size == sizeof from && from.sin_family == AF_INET &&
                             from.sin_addr.s_addr == target.sin_addr.s_addr && from.sin_port == target.sin_port;
    if (from_target) {
      // Parsing without exceptions gives a discarded value for malformed text.
      const json reply = json::parse(buffer.data(), buffer.data() + got, nullptr, false);
      if (reply.is_discarded()) return fail("Ongeldige Quenmar-samplestatus");
      if (member_or_null(reply, "id") == request["id"] && member_or_null(reply, "protocol") == request["protocol"]) {
        const json& error = member_or_null(reply, "error");
        if (error.is_string()) return fail(veltra_support::truncate_chars(error.get_ref<const std::string&>(), kErrorChars));
        return member_or_null(reply, "value");
      }
    }
    if (clock.steady_now() >= deadline) return fail("Quenmar antwoord te laat; opdracht niet herhaald");
  }
}

// Runs detached, so the shared pointers are taken by value and keep the view, channel, flag and
// clock alive after the link is gone.
void worker(std::uint16_t port, std::shared_ptr<SharedView> view, std::shared_ptr<Channel> commands,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<veltra_support::Clock> clock) {
  auto opened = open_socket();
  if (!opened.ok()) {
    std::lock_guard lock(view->mutex);
    // The thread ends here while the link still counts it as started; the error stays in the view
    // until pause() replaces it.
    view->view.error = opened.error();
    return;
  }
  const veltra_support::UniqueFd socket = std::move(opened).value();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);

  auto last_poll = clock->steady_now() - kPollNow;
  while (!stop->load()) {
    // This wait of up to 40 ms also paces the loop; without it the thread would spin between
    // polls.
    if (auto command = next_command(*commands)) {
      const json request = request_of(std::move(*command));
      // The result is ignored because a companion that does not answer shows up as a failed call
      // just below.
      if (port == kQuenmarPort) (void)veltra_network::companion::ensure(veltra_network::companion::App::kQuenmar, clock);
      // The view is locked only after the call returns, so state() does not wait for the network.
      auto reply = call(socket.get(), target, request, *clock);
      std::lock_guard lock(view->mutex);
      View& shown = view->view;
      shown.pending = false;
      if (reply.ok()) {
        shown.status = std::move(reply).value();
        shown.last_reply = clock->steady_now();
        shown.error.clear();
        shown.failed = false;
      } else {
        shown.error = reply.error();
        // Keeps the command's error visible: a later successful poll clears the error only while
        // this is false. The next command or a successful reply resets it.
        shown.failed = true;
      }
      // Polls right after a command, also a failed one, so the view soon shows what the other side
      // really does.
      last_poll = clock->steady_now() - kPollNow;
    }
    if (clock->steady_now() - last_poll >= kPollEvery) {
      auto reply = call(socket.get(), target, request_of(json{{"action", "status"}}), *clock);
      std::lock_guard lock(view->mutex);
      View& shown = view->view;
      if (reply.ok()) {
        shown.status = std::move(reply).value();
        shown.last_reply = clock->steady_now();
        if (!shown.failed) shown.error.clear();
      } else if (shown.error.empty()) {
        shown.error = reply.error();
      }
      // Taken after the call, so the interval runs from the end of one poll to the start of the
      // next.
      last_poll = clock->steady_now();
    }
  }
}

}  // namespace korvala_core::soundcheck_usb
