// The client for one X32/M32 mixer: its own UDP socket, the mixer's address, the identity read
// when connecting, the pacing of queries and the monitor-mix subscriptions of the pairs it
// shows. A client is used by one thread at a time (the Controller's only under its lock); every
// call blocks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvala_core/mix.hpp>
#include <korvala_core/osc/message.hpp>
#include <korvala_core/osc/sends.hpp>
#include <korvala_core/osc/udp_socket.hpp>
#include <veltra_support/clock.hpp>

namespace korvala_core::osc {

using SteadyPoint = veltra_support::Clock::SteadyPoint;

// The three subscribed send fields, in the order they are subscribed and released.
inline constexpr std::array<std::string_view, 3> kSubscriptionFields{"level", "pan", "on"};

// One bus pair's monitor-mix subscription and its value cache. The client holds one for each
// pair it shows. Changed only between sends and receives: every receive path files pushes into
// these records through accept_subscription_packet.
struct Subscription {
  struct Entry {
    SteadyPoint received;
    std::array<double, 16> values{};
  };
  // The sends of channels 17 to 32 as the client last read them query by query, for a mixer
  // whose pushes do not come; `read` is when that read started.
  struct Reading {
    SteadyPoint read;
    std::array<Send, 16> sends{};
  };
  // The pair's master as last read or written; `read` is when that read started.
  struct Master {
    SteadyPoint read;
    double level_db = 0.0;
  };

  std::optional<SteadyPoint> subscribed_at;
  std::optional<SteadyPoint> renewed_at;
  std::optional<SteadyPoint> last_read;
  std::uint64_t generation = 0;
  std::map<std::string, Entry> cache;  // field name -> last valid push
  bool subscribed = false;
  std::uint8_t bus = 0;  // left bus of the subscribed pair
  bool dirty = false;
  std::optional<Reading> reading;
  // No node line of the pair's sends read as a send: the reading is refreshed value by value.
  bool send_lines_unread = false;
  std::optional<Master> master;

  // "/kv/{generation}/{bus}/{field}": the address at which the mixer pushes `field`.
  std::string alias(std::string_view field) const;
};

// The share of the client's query rate that the direct reads of shown mixes may take when the
// mixer's pushes do not come: 125 queries a second, half of what the 4 ms pacing allows, with
// at most one second's worth saved up.
struct ReadBudget {
  static constexpr double kQueriesPerSecond = 125.0;
  double queries = kQueriesPerSecond;
  std::optional<SteadyPoint> counted_at;

  // What may be spent at `now`.
  double available(SteadyPoint now);
  // Spends `count` queries at `now`; a read that must be made whatever the budget may overdraw it.
  void spend(double count, SteadyPoint now);
};

class X32 {
 public:
  static constexpr int kQueryAttempts = 3;
  static constexpr std::chrono::milliseconds kReceiveWindow{350};
  static constexpr std::chrono::milliseconds kQueryPacing{4};
  // How long a query with a stop flag waits at most before it looks at the flag again.
  static constexpr std::chrono::milliseconds kStopSlice{10};
  static constexpr std::size_t kMaxDrain = 2048;
  static constexpr std::size_t kBufferBytes = 65535;

  // Binds a socket on 0.0.0.0, port 0, with a 350 ms read timeout, for the mixer at ip:port.
  static Result<X32> create(Ipv4 ip, std::uint16_t port,
                            std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock());

  X32(X32&& other) noexcept;
  X32& operator=(X32&&) = delete;
  X32(const X32&) = delete;
  X32& operator=(const X32&) = delete;
  // Releases every held subscription ("/unsubscribe" per field, errors ignored) and closes the
  // socket.
  ~X32();

  // Reads "/info", checks the identity and the scene against `band_config`, then stores the
  // description. On failure the identity stays as it was.
  Status connect(const nlohmann::json& band_config);

  // Queries `address` up to three times (350 ms windows, attempts due 4 ms apart) and
  // answers the arguments of the first message at exactly that address. Datagrams waiting
  // before a send are drained, so late answers of earlier queries never count. A set `stop`
  // ends the query before an attempt, before its send or within one slice of its window.
  Result<std::vector<Arg>> query_until(std::string_view address, std::optional<SteadyPoint> deadline = std::nullopt,
                                       const std::atomic<bool>* stop = nullptr);

  // Queries every address of `addresses` in one read: the queries leave at the 4 ms pacing
  // without waiting for each answer, answers are taken by their address as they come, and up to
  // three attempts (each waiting 350 ms after its last query) ask again only for the addresses
  // still unanswered. Datagrams waiting when the read starts are drained; an answer counts only
  // at exactly its address and once that address's query of this read went out. Every answer's
  // arguments, in the order of `addresses`; none for an address that never answered. An
  // address given twice is asked once.
  Result<std::vector<std::optional<std::vector<Arg>>>> query_each(std::span<const std::string> addresses);

  // The node lines of `paths` in one read: the "/node" requests leave at the same pacing without
  // waiting for each answer, and each answer counts for the path its line names, accepted as
  // read_scene_node accepts it. One attempt; none for a path whose line did not come. A path
  // that read_scene_node refuses fails the read before anything is sent.
  Result<std::vector<std::optional<std::string>>> read_node_lines(std::span<const std::string> paths);

  // One value from 0 to 1 (an on/off answers 0 or 1).
  Result<double> scalar(std::string_view address);

  // Sends one message; not paced and not confirmed.
  Status write(std::string_view address, const std::vector<Arg>& args);

  // The mixer check before control: identity, stage routing, "/status" and the bus links of
  // `band_config["buslinks"]` in ascending key order.
  Status check_scene(const nlohmann::json& band_config);
  // The input routing comes from the stage (checks.cpp).
  Status require_stage();
  // One scene node's text line, such as "/config/routing/IN AN1-8 ...". Two attempts of 350 ms;
  // not paced, no drain, nothing filed into the subscription cache. With kFirst the first
  // "/node" answer is the line, whatever path it names (its trailing line end removed, a
  // missing leading "/" added), for callers that judge the answer themselves.
  enum class NodeAnswer { kOfPath, kFirst };
  Result<std::string> read_scene_node(std::string_view path, NodeAnswer which = NodeAnswer::kOfPath);

  // Every receive path of the client except the node read hands each datagram here, before it
  // is decoded for the caller. This is where subscription pushes are filed into the cache.
  void accept_subscription_packet(const Sender& from, std::span<const std::uint8_t> datagram);

  // Null until connect succeeded; then the mixer's description with its raw "/info" texts.
  const nlohmann::json& identity() const { return identity_; }
  // Whether that description names an emulator anywhere, in any letter case; false until then.
  bool names_emulator() const { return names_emulator_; }
  // The held subscriptions by left bus, at most one per monitor pair.
  std::map<std::uint8_t, Subscription>& subscriptions() { return subscriptions_; }
  const std::map<std::uint8_t, Subscription>& subscriptions() const { return subscriptions_; }
  // The subscription of the pair of left bus `bus`, or null.
  const Subscription* subscription(unsigned bus) const;
  ReadBudget& read_budget() { return read_budget_; }
  // The generation of the next new subscription: raised for every one, whatever its bus, so an
  // alias is never used twice by one client.
  std::uint64_t next_generation() { return ++generations_; }
  Endpoint mixer() const { return {ip_, port_}; }
  std::uint16_t local_port() const { return socket_.local_port(); }
  SteadyPoint next_send() const { return next_send_; }
  veltra_support::Clock& clock() const { return *clock_; }

  // Takes every waiting datagram (at most 2,048) without blocking and hands each to
  // accept_subscription_packet; nothing else sees them.
  Status drain();

  // Sends and masters of a stereo monitor pair (sends.cpp). Only the left (odd) bus is written;
  // the mixer's bus link moves the right one, and both are read back before success. An error
  // after the first write has `uncertain` set; nothing is ever retried.
  Result<Send> get_source_send(std::string_view prefix, unsigned bus);
  Result<Send> get_send(unsigned channel, unsigned bus);
  Result<Send> get_fx_send(unsigned fx_return, unsigned bus);
  Result<Send> get_usb_send(unsigned aux_input, unsigned bus);
  // The sends of several sources read together (query_each): for each source its send, or the
  // error that reading it alone would have given. An error of the socket is every source's.
  std::vector<Result<Send>> get_source_sends(std::span<const SendSource> sources);
  Result<Send> set_source_send_fields(std::string_view prefix, unsigned bus, const Send& send, SendFields fields);
  Result<Send> set_send(unsigned channel, unsigned bus, const Send& send);
  Result<Send> set_send_fields(unsigned channel, unsigned bus, const Send& send, SendFields fields);
  // Writes all three fields of a channel send: the `patched` ones from `send`, the others as its
  // own live read found them, so a change of one field writes the live values of the others.
  Result<Send> set_send_patched(unsigned channel, unsigned bus, const Send& send, SendFields patched);
  Result<Send> set_fx_send(unsigned fx_return, unsigned bus, const Send& send);
  Result<Send> set_fx_send_fields(unsigned fx_return, unsigned bus, const Send& send, SendFields fields);
  Result<Send> set_usb_send(unsigned aux_input, unsigned bus, const Send& send);
  // Left odd from 1 to 15, right = left + 1, and "/config/buslink/{L}-{R}" answers 1.
  Status require_pair(unsigned left, unsigned right);
  // Both master faders, agreeing with each other (or with `expected`) within 300 ms. Without
  // `expected` (a plain read) the two are asked together.
  Result<MasterPair> wait_master_pair(unsigned left, unsigned right, std::optional<MasterPair> expected);
  // The left master in dB, filed into a held subscription of the pair.
  Result<double> read_master(unsigned left, unsigned right);
  Result<double> set_master(unsigned left, unsigned right, double level_db);
  Result<bool> usb_pair_linked();
  Result<Send> wait_usb_right(unsigned bus, const Send& expected);
  // The sends of channels 17 to 32 to `mix.bus` and the master; other keys of `mix` are kept.
  // Both are filed into a held subscription of that pair, as its reading and its master.
  Result<Mix> read_mix(const Mix& mix);
  // The sends of channels 17 to 32 to `bus`, read together, filed as above.
  Result<Subscription::Reading> read_channel_sends(unsigned bus);
  // Writes the sends of `keys` (all keys of `mix` when none are given, then the master too).
  Result<Mix> apply_mix(const Mix& mix, const std::optional<std::vector<std::string>>& keys = std::nullopt);

 private:
  X32(UdpSocket socket, Ipv4 ip, std::uint16_t port, std::shared_ptr<veltra_support::Clock> clock);
  bool from_mixer(const Sender& from) const { return from.is(mixer()); }
  // The arguments of a read's answer to `address`, or the error of an address that never
  // answered (none).
  static Result<std::vector<Arg>> answered(std::string_view address, const std::optional<std::vector<Arg>>& answer);
  // The checks of `scalar` on the answer to `address` (none: it never answered).
  static Result<double> scalar_value(std::string_view address, const std::optional<std::vector<Arg>>& answer);
  // The read behind query_each and read_node_lines: every request leaves at the pacing,
  // `answer_of` names the request a received message answers, and up to `attempts` attempts ask
  // again only for those still unanswered. The answers' arguments in the order of `requests`.
  using AnswerOf = std::function<std::optional<std::size_t>(const Message&)>;
  Result<std::vector<std::optional<std::vector<Arg>>>> ask_each(std::span<const Bytes> requests,
                                                                const AnswerOf& answer_of, int attempts);
  // The master pair as wait_master_pair reads it, its two faders asked together or in turn.
  Result<MasterPair> wait_master_faders(unsigned left, unsigned right, std::optional<MasterPair> expected,
                                        bool together);
  // Waits until `window_end` for the next datagram from the mixer (others are skipped) and
  // leaves it in `buffer_`; empty once the window has passed or `stop` is set.
  Result<std::optional<Received>> receive_from_mixer(SteadyPoint window_end, const std::atomic<bool>* stop = nullptr);
  // The checked send write: the target is the live send with the `taken` fields of `send`, and
  // the `written` fields of the target are written and read back.
  Result<Send> write_source_send(std::string_view prefix, unsigned bus, const Send& send, SendFields taken,
                                 SendFields written);
  // The three raw send values of one source to `bus`: level and pan positions, on as 0 or 1.
  Result<std::array<double, 3>> read_send_positions(std::string_view prefix, unsigned bus);
  // A checked write's outcome for the held subscription of `bus`: the read-back of a channel
  // send is filed into its cache and reading; a write that could not be confirmed marks the
  // subscription dirty and drops what it held for the pair.
  void file_send(std::string_view prefix, unsigned bus, const std::optional<std::array<double, 3>>& read_back);
  void file_master(unsigned bus, std::optional<double> read_back_db);

  nlohmann::json identity_;
  bool names_emulator_ = false;
  std::map<std::uint8_t, Subscription> subscriptions_;
  std::uint64_t generations_ = 0;
  ReadBudget read_budget_;
  SteadyPoint next_send_;
  UdpSocket socket_;
  Ipv4 ip_;
  std::uint16_t port_;
  std::shared_ptr<veltra_support::Clock> clock_;
  std::vector<std::uint8_t> buffer_;  // reused for every datagram
};

}  // namespace korvala_core::osc
