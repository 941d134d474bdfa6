/*
 * Carries one browser WebSocket from challenge to close. The browser first shows either a paired
 * grant, backed by a proof of its key, or a local cookie session; after that its requests are
 * served one at a time, with assistant frames sent in between. Reading is step by step: the next
 * frame is asked for once the current one is dealt with. Session state belongs to the socket's
 * executor, while slow work runs on a thread pool and posts its answer back. What other threads
 * touch directly is guarded: the outbound queue by a mutex, the client slot and the closed flag by
 * atomics.
 */
#include "server/session.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <veltra_browser_bridge/server/endpoints.hpp>
#include <veltra_browser_bridge/server/frames.hpp>
#include <veltra_browser_bridge/server/member_profile.hpp>
#include <veltra_browser_bridge/stream.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

#include "server/local_sockets.hpp"

namespace veltra_browser_bridge::server {

namespace asio = boost::asio;
using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// An idle session notices a passed deadline, a lost connection right or a change about 150 ms late
// at worst.
constexpr std::chrono::milliseconds kTick{150};
// Runs twice for a paired browser: once for its first answer and again, from zero, for its proof.
constexpr std::chrono::seconds kAnswerLimit{30};
// The local page answers the challenge at once; an upgrade that stays silent gives its slot back
// after a few seconds instead of holding it for half a minute.
constexpr std::chrono::seconds kLocalAnswerLimit{5};
// Counted from the last frame received or the last assistant frame forwarded; the "changed" frames
// sent by the ticker do not extend it.
constexpr std::chrono::seconds kSilenceLimit{45};
constexpr std::size_t kOutboundCapacity = 256;
constexpr std::size_t kMaxCloudReplyBytes = 524'288;
constexpr const char* kOnlineProtocol = "veltra-browser-1";
constexpr const char* kLocalProtocol = "veltra-local-browser-1";

// With the replace handler, invalid UTF-8 in app data becomes a replacement character; the default
// handler would throw in the middle of a send.
std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The session's outbound queue as the assistant's sinks see it: sends wait while 256 frames
// are pending and end once the session closes the queue.
class Queue final : public stream::Outbound {
 public:
  explicit Queue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Blocks the calling thread while the queue is full, so it must not be called on the session's
  // executor: that is where forward() makes room. False means the frame was dropped because the
  // queue is closed.
  bool send(json frame) override {
    std::function<void()> wake;
    {
      std::unique_lock<std::mutex> held(mutex_);
      room_.wait(held, [&] { return closed_ || items_.size() < kOutboundCapacity; });
      if (closed_) return false;
      items_.push_back(std::move(frame));
      // Copied under the lock because close() replaces wake_, and called after the lock is let go,
      // so the callback does not run while the mutex is held.
      wake = wake_;
    }
    wake();
    return true;
  }
  bool closed() const override {
    std::lock_guard<std::mutex> held(mutex_);
    return closed_;
  }
  std::optional<json> take() {
    std::lock_guard<std::mutex> held(mutex_);
    if (items_.empty()) return std::nullopt;
    json item = std::move(items_.front());
    items_.pop_front();
    // One frame taken makes room for one frame, so waking a single sender is enough.
    room_.notify_one();
    return item;
  }
  // Pending frames are discarded, not sent. wake_ becomes a callable that does nothing, which also
  // lets go of whatever the old callback captured.
  void close() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      closed_ = true;
      items_.clear();
      wake_ = [] {};
    }
    // Every blocked sender has to wake to see closed_; notify_one would leave the others waiting
    // for room that does not come.
    room_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<json> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// One place in `clients`, taken once and given back exactly once, from any thread.
class ClientSlot {
 public:
  explicit ClientSlot(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  ~ClientSlot() { release(); }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  // False (and nothing taken) when 16 sockets are open already.
  bool take() {
    // Counts first and looks at the old value, so two threads cannot both win the last place: with
    // 15 open, one reads 15 and stays, the other reads 16 and takes its count back.
    if (inner_->clients.fetch_add(1) >= kMaxClients) {
      inner_->clients.fetch_sub(1);
      return false;
    }
    held_.store(true);
    return true;
  }
  void release() {
    // The exchange lets one caller through, so replaced(), end() and the destructor may all call
    // this and the count still drops once.
    if (held_.exchange(false)) inner_->clients.fetch_sub(1);
  }

 private:
  std::shared_ptr<Inner> inner_;
  std::atomic<bool> held_{false};
};

// Handlers hold the session through shared_from_this(), so a pending read or timer keeps it alive.
// A paired browser passes kFirstAnswer, kProof and kServing; a local one skips kProof. end() leads
// to kEnded from any phase.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Initialisers use earlier members (slot_ needs inner_, ticker_ needs socket_, ledger_ needs
  // epoch_), so the order of the field declarations below matters.
  Session(std::shared_ptr<WebSocket> socket, std::shared_ptr<Inner> inner, asio::thread_pool& blocking,
          std::optional<LocalSession> local)
      : socket_(std::move(socket)),
        inner_(std::move(inner)),
        blocking_(blocking),
        local_(std::move(local)),
        slot_(inner_),
        ticker_(socket_->executor()),
        closed_(std::make_shared<std::atomic<bool>>(false)),
        epoch_(veltra_support::uuid_v4()),
        ledger_(epoch_) {}

  // Covers a session that goes away without end(), such as one refused by enter(). Sinks and pool
  // work may still hold closed_ and queue_, and a sender blocked on a full queue has to be
  // released.
  ~Session() {
    closed_->store(true);
    if (queue_ != nullptr) queue_->close();
  }

  // Takes the session's place in `clients` (for a local session first among its cookie
  // session's sockets, where it may replace the oldest); false when the bridge is full.
  bool enter() {
    if (local_) {
      // Needs a session already owned by a shared_ptr, so this cannot move into the constructor.
      // The weak reference keeps the callback from holding the session alive.
      place_ = inner_->local_sockets->enter(local_->cookie, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->replaced();
      });
    }
    return slot_.take();
  }

  void open() {
    if (phase_ == Phase::kEnded) return;  // replaced before it opened
    // The queue may outlive the session and its runtime (a sink kept by the app): it holds
    // nothing of either but this weak reference.
    queue_ = std::make_shared<Queue>([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->socket_->executor(), [self] { self->forward(); });
      }
    });
    // Two UUIDs without their dashes give 2 x 32 = 64 hex characters, new for each socket.
    nonce_ = simple(veltra_support::uuid_v4()) + simple(veltra_support::uuid_v4());
    {
      auto held = lock(inner_->config);
      if (!held.ok()) return end(held.error());
      // A copy, so the handshake and the later frames use one identity without holding the config
      // lock. The bundle check below is what allows the other methods to dereference
      // identity_.bundle unchecked.
      identity_ = (*held)->identity;
    }
    if (!identity_.bundle) return end("Brug niet ingericht");
    const auto& bundle = *identity_.bundle;
    // The session's state is set before a frame goes out: the browser may answer at once.
    phase_ = Phase::kFirstAnswer;
    deadline_ = inner_->clock->steady_now() + (local_ ? kLocalAnswerLimit : kAnswerLimit);
    send({{"type", "challenge"},
          {"protocol", local_ ? kLocalProtocol : kOnlineProtocol},
          {"bridge", identity_.id},
          {"epoch", epoch_},
          {"nonce", nonce_},
          {"root", bundle.root_hash},
          {"namespace", bundle.namespace_},
          {"service", identity_.service}});
    // The ticker enforces the deadline set above, so it has to run before a silent browser can be
    // timed out.
    tick();
    read_next();
  }

 private:
  enum class Phase { kOpening, kFirstAnswer, kProof, kServing, kEnded };

  static std::string simple(std::string uuid) {
    std::erase(uuid, '-');
    return uuid;
  }

  void send(const json& frame) { socket_->send(text_of(frame)); }

  // A newer socket of the same cookie session took this one's place: its slot is free at once,
  // and the socket ends on its own strand.
  void replaced() {
    // May run on another session's thread, so it touches just the atomic slot; the rest of the
    // state is left to end() on this socket's executor.
    slot_.release();
    asio::post(socket_->executor(), [self = shared_from_this()] { self->end(local::kReplaced); });
  }

  // The first call decides the text the browser sees; later calls return at once, so one error
  // frame is sent and the socket is closed once. Must run on the session's executor.
  void end(const std::string& text) {
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    // Raised before the wake() below, so that a request woken there finds the flag set and skips
    // its work.
    closed_->store(true);
    if (queue_ != nullptr) queue_->close();
    slot_.release();
    place_.reset();
    // A request of this socket that waits for its cookie session's turn gives up its thread.
    if (local_) inner_->local_sockets->wake(local_->cookie);
    ticker_.cancel();
    send({{"type", "error"}, {"error", text}});
    socket_->close();
  }

  void tick() {
    ticker_.expires_after(kTick);
    ticker_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      // Cancelling gives an error here, but a wait that had already expired when end() cancelled
      // it arrives without one; the phase check catches that case.
      if (error || self->phase_ == Phase::kEnded) return;
      self->on_tick();
      if (self->phase_ != Phase::kEnded) self->tick();
    });
  }

  // During the handshake only the deadline counts. While serving, a running request suspends the
  // checks for silence and changes, which resume on the first tick after done_request().
  void on_tick() {
    const auto now = inner_->clock->steady_now();
    if (phase_ == Phase::kFirstAnswer || phase_ == Phase::kProof) {
      if (now >= deadline_) end("Webverbinding verlopen");
      return;
    }
    if (phase_ != Phase::kServing || busy_) return;
    if (auto checked = ensure_connection(*inner_, claims_, cookie()); !checked.ok()) return end(checked.error());
    if (now - last_activity_ > kSilenceLimit) return end("Webverbinding verlopen");
    const auto counter = inner_->change_counter.load();
    // Changes between two ticks merge into one frame with the newest counter: going from 7 to 10
    // sends version 10 once. Without a watch key last_change_ stays put, so the change is still
    // reported once a key is present.
    if (inner_->watch_key_present.load() && counter != last_change_) {
      last_change_ = counter;
      send({{"type", "changed"}, {"epoch", epoch_}, {"version", counter}});
    }
  }

  std::optional<std::string> cookie() const {
    return local_ ? std::optional<std::string>(local_->cookie) : std::nullopt;
  }

  // At most one read is outstanding. Each path through on_frame() must lead to another read_next()
  // or to end(); otherwise the browser's next frame is not picked up.
  void read_next() {
    socket_->read([self = shared_from_this()](Result<Frame> frame) {
      // A read may complete after end(); its result is then ignored.
      if (self->phase_ == Phase::kEnded) return;
      if (!frame.ok()) return self->end(frame.error());
      self->last_activity_ = self->inner_->clock->steady_now();
      auto value = read_frame(frame->kind, frame->payload);
      if (!value.ok()) return self->end(value.error());
      self->on_frame(std::move(*value));
    });
  }

  void on_frame(json frame) {
    switch (phase_) {
      case Phase::kFirstAnswer:
        return first_answer(frame);
      case Phase::kProof:
        return proof(frame);
      case Phase::kServing:
        return request(frame);
      default:
        return;
    }
  }

  // Gives null for a missing key and for a frame that is not an object. The pointer leads into the
  // frame and is valid no longer than the frame itself.
  static const json* member(const json& frame, const char* key) {
    if (!frame.is_object()) return nullptr;
    const auto found = frame.find(key);
    return found == frame.end() ? nullptr : &*found;
  }

  // A local session was identified by its cookie, so its claims are taken over and it is admitted
  // without a key proof. A paired browser either redeems a pairing code ("pair") or shows a grant
  // it already has ("auth"); both continue in prove().
  void first_answer(const json& frame) {
    const json* type = member(frame, "type");
    if (local_) {
      // Compared as JSON values, so a type that is not a string is simply unequal and does not
      // throw.
      if (type == nullptr || *type != "auth-local") return end("Lokale webaanmelding ontbreekt");
      claims_ = local_->claims;
      return admit();
    }
    if (type != nullptr && *type == "pair") {
      auto grant = pair(frame);
      if (!grant.ok()) return end(grant.error());
      grant_ = std::move(*grant);
      return prove();
    }
    if (type != nullptr && *type == "auth") {
      const json* grant = member(frame, "grant");
      // A missing grant is turned into a failed read, so it ends with the same message as an
      // unreadable one.
      auto read = grant == nullptr ? Result<grants::Grant>(fail("")) : veltra_support::record::read_value<grants::Grant>(*grant);
      if (!read.ok()) return end("Browsertoegang ontbreekt");
      grant_ = std::move(*read);
      return prove();
    }
    end("Koppel de webapp eerst");
  }

  // Both locks stay held until the return, config before pairing, so two sockets offering the same
  // code are handled one after the other and the second sees the grant of the first. Other code
  // that needs both should lock in this order.
  Result<grants::Grant> pair(const json& frame) {
    const json* token = member(frame, "token");
    if (token == nullptr || !token->is_string()) return fail("Koppelcode ontbreekt");
    if (token->get_ref<const std::string&>().size() != 64) return fail("Koppelcode ongeldig");
    VELTRA_ASSIGN(auto config, lock(inner_->config));
    VELTRA_ASSIGN(auto pairing, lock(inner_->pairing));
    if (!pairing->has_value()) return fail("Maak een nieuwe koppelcode in de native app");
    auto& pending = **pairing;
    const std::uint64_t now = inner_->now_s();
    // The expiry second itself is already too late: with expires at 1000, a try at 1000 is
    // refused. The token is compared by hash, and a wrong code gets the same message as an expired
    // one.
    if (now >= pending.expires || !veltra_support::constant_time_equal(identity::hash(token->get<std::string>()),
                                                                      pending.token_hash)) {
      return fail("Koppelcode verlopen of ongeldig");
    }
    const json* browser = member(frame, "browser");
    const json* public_key = member(frame, "public_key");
    // A used code still works for the browser that used it: with the same browser identity and
    // public key it gets the same grant again, for instance after losing the connection before the
    // answer came. Any other pair is refused.
    if (pending.grant) {
      auto earlier = grants::read_claims(pending.grant->payload);
      if (!earlier.ok()) return fail("Koppelen mislukt");
      if (browser != nullptr && *browser == earlier->browser && public_key != nullptr && *public_key == earlier->public_key) {
        return *pending.grant;
      }
      return fail("Deze code is al gebruikt door een ander apparaat");
    }
    if (browser == nullptr || !browser->is_string()) return fail("Browseridentiteit ontbreekt");
    if (public_key == nullptr || !public_key->is_string()) return fail("Browsersleutel ontbreekt");
    VELTRA_ASSIGN(auto grant, grants::Grant::issue_at(config->identity, browser->get<std::string>(),
                                                      public_key->get<std::string>(), pending.member,
                                                      pending.writable ? grants::Access::kWritable
                                                                       : grants::Access::kReadOnly,
                                                      now));
    auto claims = grants::read_claims(grant.payload);
    if (!claims.ok()) return fail("Koppelen mislukt");
    const std::string name = pairing_device_name(member(frame, "name"));
    // The new grant is not recorded yet at this point, so a refusal here leaves the config
    // unchanged and the code unused.
    if (config->live_grants(now).size() >= kMaxLiveGrants) return fail("Te veel webkoppelingen");
    // Changes are made on a copy and passed to commit(). pending.grant is set after that succeeds,
    // so a failed commit leaves the code open for another try.
    Config changed = *config;
    changed.record_grant(claims->id, Issued{claims->browser, name, claims->member, claims->expires}, now);
    VELTRA_TRY(commit(*inner_, config, std::move(changed)));
    pending.grant = grant;
    return grant;
  }

  // Verifies the grant against this bridge's identity and the current time, then asks for proof of
  // the browser's key. The grant goes along in the frame because a browser that has just paired
  // has not received it yet.
  void prove() {
    auto claims = grant_.verify_at(identity_, inner_->now_s());
    if (!claims.ok()) return end(claims.error());
    claims_ = std::move(*claims);
    phase_ = Phase::kProof;
    deadline_ = inner_->clock->steady_now() + kAnswerLimit;
    send({{"type", "prove"}, {"grant", veltra_support::record::to_value(veltra_support::record::write_value(grant_))}});
    read_next();
  }

  void proof(const json& frame) {
    const json* proof = member(frame, "proof");
    if (proof == nullptr || !proof->is_string()) return end("Bewijs van browsersleutel ontbreekt");
    // The proof is checked against the epoch and nonce of this socket's own challenge, which ties
    // it to this connection.
    if (auto checked = grant_.prove(claims_, identity_.id, epoch_, nonce_, proof->get<std::string>()); !checked.ok()) {
      return end(checked.error());
    }
    admit();
  }

  void admit() {
    if (auto checked = ensure_connection(*inner_, claims_, cookie()); !checked.ok()) return end(checked.error());
    // Copied so that the config lock is released before the handler is called.
    Config copy;
    {
      auto held = lock(inner_->config);
      if (!held.ok()) return end(held.error());
      copy = **held;
    }
    inner_->handler->ruvo_grants(copy.identity.id, copy.live_grants(inner_->now_s()));
    auto listed = endpoint_list();
    if (!listed.ok()) return end(listed.error());
    const auto& bundle = *identity_.bundle;
    phase_ = Phase::kServing;
    // The starting point for "changed" frames: on_tick() reports counters that differ from this
    // one.
    last_change_ = inner_->change_counter.load();
    last_activity_ = inner_->clock->steady_now();
    send({{"type", "ready"},
          {"bridge", identity_.id},
          {"root", bundle.root_hash},
          {"namespace", bundle.namespace_},
          {"epoch", epoch_},
          {"service", identity_.service},
          {"member", claims_.member ? json(*claims_.member) : json()},
          {"writable", claims_.writable},
          {"features", inner_->handler->features()},
          {"notifications", inner_->handler->watch_key().has_value()},
          {"endpoints", std::move(*listed)}});
    read_next();
  }

  Result<json> endpoint_list() {
    const auto& bundle = *identity_.bundle;
    VELTRA_ASSIGN(const auto found, endpoints(*inner_, bundle.root_hash, bundle.namespace_, claims_.service));
    json list = json::array();
    for (const auto& endpoint : found) list.push_back(veltra_support::record::to_value(endpoint_json(endpoint)));
    return list;
  }

  // The right to connect is checked again for each request, since it can lapse while the socket
  // stays open.
  void request(const json& frame) {
    if (auto checked = ensure_connection(*inner_, claims_, cookie()); !checked.ok()) return end(checked.error());
    auto admitted = ledger_.admit(frame);
    if (!admitted.ok()) return end(admitted.error());
    // Any other kind brings its reply along, so the app is not called.
    if (admitted->kind != Admission::Kind::kRun) {
      send(admitted->reply);
      return done_request();
    }
    // Holds back assistant frames and the serving checks until done_request(). Every path below
    // must reach that call or end().
    busy_ = true;
    // Refers into admitted, which is gone when this method returns; the asynchronous paths
    // therefore move the request or copy what they need.
    Request& req = admitted->request;
    // Answered here without the pool, and with the same reply whether or not a tracker is present.
    if (req.path == "activity/touch") {
      if (auto held = inner_->activity.lock()) {
        if (**held) {
          if (auto tracker = (**held)->lock()) tracker->touch();
        }
      }
      send(reply_value(req.id, {{"sleeping", false}}));
      return done_request();
    }
    if (req.path.starts_with("ruvo/")) return ruvo(req);
    if (req.path == "member-profile/lan") return profile_lan(std::move(req));
    if (req.path == "member-profile/cloud") return profile_cloud(std::move(req));
    std::optional<std::string> context;
    if (req.context.is_string()) context = req.context.get<std::string>();
    run_blocking(
        [handler = inner_->handler, claims = claims_, path = req.path, body = req.body, context] {
          return handler->call(claims, path, body, context);
        },
        [self = shared_from_this(), id = req.id](Result<json> answer) { self->answer(id, std::move(answer), false); },
        "Brugtaak onderbroken");
  }

  // Runs `work` on the blocking pool; `then` runs on the session's strand with its answer, or
  // the session ends with `interrupted` when the work did not complete. A local session's work
  // first waits for its cookie session's turn: one request of that session runs at a time,
  // across all its sockets. Work whose socket ended while it waited is not done.
  template <class Work, class Then>
  void run_blocking(Work work, Then then, const char* interrupted) {
    const auto executor = socket_->executor();
    std::shared_ptr<LocalSockets> turns = local_ ? inner_->local_sockets : nullptr;
    std::string session = local_ ? local_->cookie : std::string();
    asio::post(blocking_, [self = shared_from_this(), work = std::move(work), then = std::move(then), executor,
                           interrupted, turns = std::move(turns), session = std::move(session),
                           closed = closed_]() mutable {
      std::optional<Result<json>> answer;
      // An exception from the work, or from waiting for the turn, is kept out of the pool's
      // thread. It leaves answer empty, which ends the session with `interrupted`.
      try {
        // The turn is given back at the end of the try block, before the answer is posted, so the
        // next request of the cookie session need not wait for this reply to go out.
        const auto turn = turns != nullptr ? turns->turn(session, *closed) : nullptr;
        if (!closed->load()) answer.emplace(work());
      } catch (...) {
      }
      asio::post(executor, [self, then = std::move(then), answer = std::move(answer), interrupted]() mutable {
        // phase_ may be read here because this runs on the session's executor; the pool side has
        // to use the atomic flag.
        if (self->phase_ == Phase::kEnded) return;
        if (!answer) return self->end(interrupted);
        then(std::move(*answer));
      });
    });
  }

  // The reply of an app request, with the bridge list; cached.
  void answer(const std::string& id, Result<json> result, bool cloud) {
    // A failed app call becomes an error reply and the session goes on; failing to list the
    // endpoints ends it.
    json reply = result.ok() ? reply_value(id, std::move(*result)) : reply_error(id, result.error());
    auto listed = endpoint_list();
    if (!listed.ok()) return end(listed.error());
    reply["endpoints"] = std::move(*listed);
    // Measured on the serialised reply including the endpoints, and for cloud profiles alone. The
    // error put in its place carries no endpoints.
    if (cloud && text_of(reply).size() > kMaxCloudReplyBytes) reply = reply_error(id, "Profielantwoord is te groot");
    ledger_.cache(id, reply);
    send(reply);
    done_request();
  }

  // Starts an assistant stream and answers at once; the frames follow through queue_. Frames
  // queued while the handler is still starting wait, because busy_ blocks forward(), so the
  // "accepted" reply goes out ahead of them.
  void ruvo(const Request& req) {
    json reply;
    if (!req.context.is_null()) {
      reply = reply_error(req.id, "Ruvo-context hoort in de berichtinhoud");
    } else {
      std::string name(kDefaultDeviceName);
      {
        auto held = lock(inner_->config);
        if (!held.ok()) return end(held.error());
        name = (*held)->device_name(claims_.id);
      }
      // The sink shares closed_ and queue_ but not the session, so an app that keeps it does not
      // keep the socket alive.
      auto started = inner_->handler->ruvo(stream::RuvoRequest{claims_, name, req.path, req.body},
                                           stream::RuvoSink(req.id, closed_, queue_));
      reply = started.ok() ? reply_value(req.id, {{"accepted", true}, {"stream", req.id}})
                           : reply_error(req.id, started.error());
    }
    ledger_.cache(req.id, reply);
    send(reply);
    done_request();
  }

  // Refusals here end the session instead of giving an error reply. The two services have opposite
  // demands: "mix" wants a writable grant with a member and no ticket, "tavendro" a read-only
  // grant without a member plus a ticket.
  void profile_lan(Request req) {
    const json& body = req.body;
    // An array does not get past these checks either: its keys are indices, and contains() is
    // false for an empty one.
    for (const auto& [key, value] : body.items()) {
      if (key != "snapshot" && key != "ticket") return end("Ongeldig profielbericht");
    }
    if (!body.contains("snapshot")) return end("Ongeldig profielbericht");
    if (text_of(body).size() > kMaxProfileRequestBytes) return end("Profielbericht is te groot");
    const json& snapshot = body.at("snapshot");
    std::optional<local_access::LocalAccess> ticket;
    if (claims_.service == "mix") {
      if (!snapshot.is_null()) {
        const json* protocol = member(snapshot, "protocol");
        const json* space = member(snapshot, "namespace");
        const json* who = member(snapshot, "member");
        // A missing or non-string member becomes nullopt. That equals claims without a member, but
        // the next check refuses those anyway.
        const std::optional<std::string> named =
            who != nullptr && who->is_string() ? std::optional<std::string>(who->get<std::string>()) : std::nullopt;
        if (protocol == nullptr || *protocol != "veltra-member-profile-lan-1" || space == nullptr ||
            *space != claims_.namespace_ || named != claims_.member) {
          return end("Profielsnapshot hoort bij een andere persoonlijke gebruiker");
        }
      }
      if (body.contains("ticket") || !claims_.writable || !claims_.member) {
        return end("Mixprofiel vereist de eigen gekoppelde gebruiker");
      }
    } else if (claims_.service == "tavendro") {
      if (!snapshot.is_null() && !snapshot.is_object()) return end("Profielsnapshot ongeldig");
      if (claims_.writable || claims_.member) return end("Tavendroprofiel vereist een persoonlijke koppeling");
      if (!body.contains("ticket")) return end("Lokaal Tavendroticket ontbreekt");
      auto read = veltra_support::record::read_value<local_access::LocalAccess>(body.at("ticket"));
      if (!read.ok()) return end("Lokaal Tavendroticket ongeldig");
      auto verified = read->verify_at(identity_, inner_->now_s());
      if (!verified.ok()) return end(verified.error());
      // A ticket that verifies must also belong to this grant: same browser, service, namespace
      // and issuer, and itself without member or write access.
      if (verified->browser != claims_.browser || verified->service != claims_.service ||
          verified->namespace_ != claims_.namespace_ || verified->issuer != claims_.issuer || verified->member ||
          verified->writable) {
        return end("Tavendroticket hoort niet bij deze eigen webkoppeling");
      }
      ticket = std::move(*read);
    } else {
      return end("App heeft geen persoonlijke profieluitwisseling");
    }
    // The lambda copies snapshot, which is a reference into req and would not outlive this method.
    run_blocking(
        [handler = inner_->handler, claims = claims_, ticket, snapshot] {
          return handler->member_profile_lan(claims, ticket, snapshot);
        },
        [self = shared_from_this(), id = req.id](Result<json> result) {
          // The work may have taken a while, so the right to connect is checked again before
          // profile data goes to the browser.
          if (auto checked = ensure_connection(*self->inner_, self->claims_, self->cookie()); !checked.ok()) {
            return self->end(checked.error());
          }
          self->answer(id, std::move(result), false);
        },
        "Profieluitwisseling afgebroken");
  }

  void profile_cloud(Request req) {
    identity::Identity bridge;
    {
      auto held = lock(inner_->config);
      if (!held.ok()) return end(held.error());
      // Read from the config for each request, unlike identity_, which dates from open().
      bridge = (*held)->identity;
    }
    auto checked = member_profile_request_at(bridge, claims_, req.body, inner_->now_s());
    if (!checked.ok()) return end(checked.error());
    if (auto allowed = ensure_connection(*inner_, claims_, cookie()); !allowed.ok()) return end(allowed.error());
    run_blocking(
        [handler = inner_->handler, claims = claims_, profile = std::move(*checked)] {
          return handler->member_profile(claims, profile.ticket, profile.request);
        },
        [self = shared_from_this(), id = req.id](Result<json> result) {
          if (auto allowed = ensure_connection(*self->inner_, self->claims_, self->cookie()); !allowed.ok()) {
            return self->end(allowed.error());
          }
          // The last argument turns on the size limit for the reply.
          self->answer(id, std::move(result), true);
        },
        "Profielverzoek afgebroken");
  }

  void done_request() {
    // Cleared first, because forward() returns at once while it is set. The next read is started
    // before forwarding, so a new request can come in during a long stream and pause it until its
    // own reply is sent.
    busy_ = false;
    if (phase_ != Phase::kServing) return;
    read_next();
    forward();
  }

  // Sends the assistant frames that wait, one at a time, while no request runs.
  void forward() {
    if (phase_ != Phase::kServing || busy_ || forwarding_ || queue_ == nullptr) return;
    auto item = queue_->take();
    if (!item) return;
    if (auto checked = ensure_connection(*inner_, claims_, cookie()); !checked.ok()) return end(checked.error());
    // Counts as activity, so a browser that just listens to a stream is not ended for silence.
    last_activity_ = inner_->clock->steady_now();
    forwarding_ = true;
    // The next frame is taken once this one is sent. With a slow browser the queue therefore fills
    // up to 256 frames and the assistant's send() waits.
    socket_->send(text_of(*item), [self = shared_from_this()](Status sent) {
      self->forwarding_ = false;
      if (!sent.ok()) return self->end(sent.error());
      self->forward();
    });
  }

  std::shared_ptr<WebSocket> socket_;
  std::shared_ptr<Inner> inner_;
  asio::thread_pool& blocking_;
  std::optional<LocalSession> local_;
  ClientSlot slot_;
  std::unique_ptr<LocalSockets::Place> place_;  // a local session's place among its cookie's sockets
  asio::steady_timer ticker_;
  // Shared with pool work and sinks, which may outlive the session and cannot read phase_ from
  // their threads.
  std::shared_ptr<std::atomic<bool>> closed_;
  // Null until open() creates it, hence the null checks in end(), forward() and the destructor.
  std::shared_ptr<Queue> queue_;
  std::string epoch_;
  std::string nonce_;
  RequestLedger ledger_;
  identity::Identity identity_;
  grants::Grant grant_;
  // Filled by prove() or, for a local session, by first_answer(); not to be used before kServing
  // except on the way through the handshake.
  grants::Claims claims_;
  Phase phase_ = Phase::kOpening;
  veltra_support::Clock::SteadyPoint deadline_{};
  veltra_support::Clock::SteadyPoint last_activity_{};
  std::uint64_t last_change_ = 0;
  bool busy_ = false;
  bool forwarding_ = false;
};

}  // namespace

void connection(std::shared_ptr<WebSocket> socket, std::shared_ptr<Inner> inner, asio::thread_pool& blocking,
                std::optional<LocalSession> local) {
  const auto executor = socket->executor();
  auto session = std::make_shared<Session>(socket, std::move(inner), blocking, std::move(local));
  // On refusal the local shared_ptr is the owner left here, and the session's destructor gives
  // back what it had taken.
  if (!session->enter()) {
    // Raced past the route's check: dropped without a frame.
    socket->drop();
    return;
  }
  // Posted so that open() already runs on the socket's executor. The lambda keeps the session
  // alive until then; afterwards the pending timer and read do.
  asio::post(executor, [session] { session->open(); });
}

}  // namespace veltra_browser_bridge::server
