/*
 * Runs the simulated mixer on UDP sockets with one worker thread. start() binds the sockets,
 * builds the object, whose constructor fills the store and registers the handlers, and then
 * launches run(). That loop sleeps in poll until a datagram, a wake-up or a due time, then
 * receives, ticks and sends. Handlers put replies in outbox_, and send_due empties it when their
 * time comes. The other methods are called from outside threads and share the state with the
 * worker through mutex_; those that may change when the loop must next act also call wake().
 */
#include <x32sim/simulator.hpp>
#include <x32sim/usb_recorder.hpp>
#include <x32sim/scene_nodes.hpp>
#include <x32sim/input_map.hpp>

#include <x32sim/outputs.hpp>

#include "arrival.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace x32sim {

using korvala_core::osc::Ipv4;
using korvala_core::osc::UdpSocket;

namespace {

// The broadcast address of the interface that carries `address`, if that interface has one.
std::optional<Ipv4> broadcast_of(Ipv4 address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Ipv4> found;
  // Stops at the first interface that yields a broadcast address. Addresses are compared in host
  // byte order, hence the ntohl.
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr) != address.value) continue;
    if ((entry->ifa_flags & IFF_BROADCAST) == 0 || entry->ifa_broadaddr == nullptr ||
        entry->ifa_broadaddr->sa_family != AF_INET)
      continue;
    const Ipv4 broadcast{ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr)};
    // An address set without a broadcast address reports itself in that field.
    if (broadcast != address) found = broadcast;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

korvala_core::osc::Result<std::unique_ptr<Simulator>> Simulator::start(Options options) {
  VELTRA_ASSIGN(UdpSocket socket, UdpSocket::bind(options.bind, options.port));
  // Port 0 lets the system pick a free port for the second socket.
  VELTRA_ASSIGN(UdpSocket other, UdpSocket::bind(options.bind, 0));
  std::optional<UdpSocket> broadcast;
  // On Linux a socket bound to one interface address does not get datagrams sent to the broadcast
  // address, so a third socket listens there on the same port. It is optional: if it cannot be
  // bound, the simulator runs without it.
  if (auto address = broadcast_of(options.bind)) {
    auto bound = UdpSocket::bind(*address, socket.local_port());
    if (bound.ok()) broadcast.emplace(std::move(*bound));
  }
  std::unique_ptr<Simulator> simulator(new Simulator(std::move(socket), std::move(other), std::move(options)));
  simulator->broadcast_ = std::move(broadcast);
  if (simulator->broadcast_) enable_arrival_stamps(simulator->broadcast_->fd());
  if (!simulator->wake_fd_.valid()) return korvala_core::osc::fail(std::system_category().message(errno));
  // The thread starts last, when every member it uses is set. It holds a raw pointer, which stays
  // valid when the unique_ptr is moved to the caller, and the destructor joins the thread before
  // the object goes away.
  simulator->thread_ = std::thread([raw = simulator.get()] { raw->run(); });
  return simulator;
}

Simulator::Simulator(UdpSocket socket, UdpSocket other, Options options)
    : options_(std::move(options)),
      socket_(std::move(socket)),
      other_(std::move(other)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(65535) {
  endpoint_ = {options_.bind, socket_.local_port()};
  other_port_ = other_.local_port();
  enable_arrival_stamps(socket_.fd());
  // The host reported to clients is the bind address, whatever the caller put in the identity. It
  // must be set before the defaults that are built from the identity.
  options_.identity.host = options_.bind.text();
  install_defaults(state_.store, options_.identity);
  install_input_map(state_.store);
  // Fills only nodes that are still absent, so it follows the two installers above.
  install_scene_nodes(state_.store);
  install_output_defaults(state_.store, options_.identity);
  install_usb_recorder_defaults(state_.store);
  install_node_handlers(dispatcher_);
  install_link_handlers(dispatcher_);
  install_subscription_handlers(dispatcher_);
  install_scene_handlers(dispatcher_);
  install_meter_handlers(dispatcher_);
}

// The lock is released before the join, because run() needs it to see stopping_. Without the
// wake-up the thread could sleep in poll with no timeout. No thread exists if start() gave up
// early, hence the joinable test.
Simulator::~Simulator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

// Adds one to the eventfd counter, which makes poll return. Several wake-ups before the loop runs
// merge into one, since a single read resets the counter.
void Simulator::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void Simulator::set(std::string address, std::vector<Arg> args) {
  std::lock_guard lock(mutex_);
  state_.store.set(std::move(address), std::move(args));
}

std::optional<std::vector<Arg>> Simulator::get(std::string_view address) const {
  std::lock_guard lock(mutex_);
  return state_.store.get(address);
}

void Simulator::set_node(std::string path, std::string values) {
  std::lock_guard lock(mutex_);
  state_.store.set_node(std::move(path), std::move(values));
}

// Changes model, firmware and name but keeps the host. All three answers change under one lock, so
// no request is handled between them and sees a mix of old and new.
void Simulator::set_identity(const Identity& identity) {
  std::lock_guard lock(mutex_);
  options_.identity.model = identity.model;
  options_.identity.firmware = identity.firmware;
  options_.identity.name = identity.name;
  state_.store.set("/info", info_answer(options_.identity));
  state_.store.set("/status", {Arg::Text("active"), Arg::Text(options_.identity.host), Arg::Text(identity.name)});
  state_.store.set("/xinfo", xinfo_answer(options_.identity));
}

// Appends to answers already waiting for this address; it does not replace them.
void Simulator::script(std::string address, std::vector<std::vector<Arg>> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = state_.scripts[std::move(address)];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

Faults Simulator::faults() const {
  std::lock_guard lock(mutex_);
  return state_.faults;
}

// Replaces everything, including running counters such as scene.nodes_asked; update_faults changes
// single settings and keeps the rest.
void Simulator::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  state_.faults = std::move(faults);
}

// The callback runs with mutex_ held, so it must not call a Simulator method that locks it too.
void Simulator::update_faults(const std::function<void(Faults&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_.faults);
}

std::vector<LogEntry> Simulator::log() const {
  std::lock_guard lock(mutex_);
  return state_.log;
}

void Simulator::clear_log() {
  std::lock_guard lock(mutex_);
  state_.log.clear();
}

// True as soon as the log holds count entries in total, including those from before the call;
// false if the timeout passes first. receive_all keeps the lock until a datagram's handlers have
// run, so their effects are visible on return.
bool Simulator::wait_for_log(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] { return state_.log.size() >= count; });
}

void Simulator::with_state(const std::function<void(SimState&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  wake();  // a change may have queued datagrams
}

void Simulator::add_handler(std::string address, Handler handler) {
  std::lock_guard lock(mutex_);
  dispatcher_.on(std::move(address), std::move(handler));
}

void Simulator::add_write_observer(WriteObserver observer) {
  std::lock_guard lock(mutex_);
  dispatcher_.on_write(std::move(observer));
}

void Simulator::add_ticker(Ticker ticker) {
  {
    std::lock_guard lock(mutex_);
    dispatcher_.on_tick(std::move(ticker));
  }
  // The loop may be sleeping without a timeout, computed when there was no ticker.
  wake();
}

void Simulator::run() {
  while (true) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      std::optional<SteadyPoint> next;
      // The outbox is not kept sorted between passes, so the earliest due time has to be searched
      // for.
      if (!outbox_.empty()) {
        next = std::min_element(outbox_.begin(), outbox_.end(),
                                [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; })
                   ->due;
      }
      if (dispatcher_.has_tickers() && (!next || next_tick_ < *next)) next = next_tick_;
      if (next) {
        // Rounding up avoids a busy loop: with 0.4 ms left, rounding down would give a timeout of
        // 0 until the time came. Overdue work clamps to 0, and the upper bound keeps the value
        // within int.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - options_.clock->steady_now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      }
    }
    // poll skips an entry whose descriptor is -1, so the index of each socket stays the same
    // without a broadcast socket.
    pollfd fds[4] = {{socket_.fd(), POLLIN, 0},
                     {other_.fd(), POLLIN, 0},
                     {wake_fd_.get(), POLLIN, 0},
                     {broadcast_ ? broadcast_->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 4, timeout_ms);
    // A signal only cuts the wait short; any other error ends the thread.
    if (ready < 0 && errno != EINTR) return;
    if (fds[2].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) {
      // Nothing is ever expected on the second port; discard what arrives.
      while (true) {
        auto got = other_.receive_waiting(buffer_);
        if (!got.ok() || !*got) break;
      }
    }
    if (fds[0].revents & POLLIN) receive_all(socket_.fd());
    if (fds[3].revents & POLLIN) receive_all(fds[3].fd);
    // Tickers and sending come after receiving, so replies that are due at once leave in the same
    // pass.
    run_tickers();
    send_due();
  }
}

void Simulator::run_tickers() {
  std::lock_guard lock(mutex_);
  const SteadyPoint now = options_.clock->steady_now();
  if (!dispatcher_.has_tickers() || now < next_tick_) return;
  // Counted from now rather than from the missed time, so a late pass runs one tick and does not
  // catch up on the others.
  next_tick_ = now + Dispatcher::kTickPeriod;
  Context context(state_, outbox_, {}, now);
  dispatcher_.tick(context);
}

void Simulator::receive_all(int fd) {
  while (true) {
    // Read without the lock, since buffer_ is used by the worker thread alone. The loop drains the
    // socket until nothing is waiting.
    const auto got = receive_stamped(fd, buffer_, *options_.clock);
    if (!got) return;
    const auto& received = got->received;
    std::lock_guard lock(mutex_);
    // Log entries and handlers use the arrival time, not the later moment of processing.
    const SteadyPoint now = got->at;
    const std::span<const std::uint8_t> datagram(buffer_.data(), received.size);
    auto messages = korvala_core::osc::decode(datagram);
    if (!messages.ok()) {
      // A datagram that cannot be decoded is logged with an empty address and the error text, so
      // wait_for_log counts it too.
      state_.log.push_back({now, received.from.endpoint, "", {}, messages.error().message});
      logged_.notify_all();
      continue;
    }
    // A lost datagram never arrived: not logged, not handled.
    const bool write = !messages->empty() && !messages->front().args.empty();
    // Only the first message decides the kind: an address with arguments counts as a write, a bare
    // address as a query.
    if (lose_datagram(state_, write ? Traffic::kReceivedWrite : Traffic::kReceivedQuery)) continue;
    for (const auto& message : *messages) {
      state_.log.push_back({now, received.from.endpoint, message.address, message.args, ""});
      Context context(state_, outbox_, received.from.endpoint, now);
      dispatcher_.dispatch(context, message);
    }
    logged_.notify_all();
  }
}

void Simulator::send_due() {
  std::lock_guard lock(mutex_);
  const SteadyPoint now = options_.clock->steady_now();
  // The stable sort keeps queue order among equal times. With due times 5, 3, 5, 9 at time 5, it
  // sends 3 and both 5s in order, and keeps 9.
  std::stable_sort(outbox_.begin(), outbox_.end(), [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
  auto sent_until = outbox_.begin();
  for (; sent_until != outbox_.end() && sent_until->due <= now; ++sent_until) {
    // A lost datagram is skipped here but still erased below, so it is never retried.
    if (lose_datagram(state_, Traffic::kSent)) continue;
    UdpSocket& from = sent_until->from_other_port ? other_ : socket_;
    (void)from.send_to(sent_until->to, sent_until->datagram);
  }
  outbox_.erase(outbox_.begin(), sent_until);
}

}  // namespace x32sim
