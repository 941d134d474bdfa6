// The web relay: admits the assistant requests of paired browsers, runs each admitted one on a
// "ruvo-web" thread of its own against the assistant service, streams the outcome back through
// the request's sink, and keeps one conversation per browser in "ruvo-web.json". Every member is
// thread-safe; `start` never waits on the network, and the state lock is never held across a
// call to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_browser_bridge/stream.hpp>
#include <veltra_ruvo/web/store.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/guarded.hpp>
#include <veltra_support/result.hpp>

namespace veltra_ruvo::web {

// Where and as whom the relay reaches the assistant service; `client` is the name the status
// answer shows under "via".
struct Target {
  std::string origin;
  std::string token;  // a secret: never logged, never sent to a browser
  std::string client;
};
using TargetSource = std::function<veltra_support::Result<Target>()>;

// One event of a streamed turn; answering false ends the stream.
using EventSink = std::function<bool(const std::string& name, nlohmann::json data)>;
// The service reply, or an error object ({"error": text, ...}).
using CallResult = veltra_support::Result<nlohmann::json, nlohmann::json>;

// The assistant service's web operations as the relay uses them: the client key travels with
// every call. `service_client()` is the real client; tests replace nothing but the origin.
struct Service {
  std::function<CallResult(const std::string& origin, const std::string& token, const std::string& key,
                           const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body)>
      call;
  std::function<veltra_support::Status(const std::string& origin, const std::string& token, const std::string& key,
                                       const std::string& conversation, const nlohmann::json& body,
                                       const EventSink& sink)>
      turn;
};
Service service_client();

struct Options {
  std::shared_ptr<veltra_support::Clock> clock = veltra_support::system_clock();
  Service service = service_client();
};

// The relay's shared state, behind one mutex. Only `deleted` and `records` are stored.
struct State {
  std::vector<Deleted> deleted;
  std::map<std::string, Record> records;
  struct Memo {
    std::string fingerprint;
    veltra_support::Clock::SteadyPoint at;
  };
  std::optional<Memo> protocol_memo;
  std::set<std::string> running;  // keys with a request other than a light one in flight
  unsigned in_flight = 0;
  std::map<std::string, std::deque<std::uint64_t>> requests;  // message turn times, oldest first
  bool maintenance_busy = false;
};

// An error object for the browser, or {"error": text} of the relay's own.
nlohmann::json error(std::string_view text);
// What a browser is shown of an error object: "error" cut to 300 characters (a non-text becomes
// "Ruvo niet bereikbaar") and only "reason", "retry", "outdated", "expired", "not_configured" and
// "status" besides it.
nlohmann::json safe_error(const nlohmann::json& error);
// An error object that says the conversation is gone: "outdated" or "expired" true, or "status"
// 404 or 410.
bool expired(const nlohmann::json& error);

// Nothing for a body the kind admits, else the kind's Dutch refusal.
veltra_support::Status validate(std::string_view kind, const nlohmann::json& body);
// The lower-case hex SHA-256 of "VELTRA-RUVO-WEB-1" NUL issuer NUL grant id.
std::string client_key(std::string_view issuer, std::string_view grant_id);
// True for an object whose member names are all in `names` (an empty object passes).
bool keys(const nlohmann::json& value, std::initializer_list<std::string_view> names);
// True for a text of at most `maximum` characters without control characters.
bool short_text(std::string_view text, std::size_t maximum);

class Relay;

// What admission took for one running request; dropping it gives the place back.
class Permit {
 public:
  Permit(std::string key, std::shared_ptr<Relay> relay, bool holds_slot);
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

 private:
  std::string key_;
  std::shared_ptr<Relay> relay_;
  bool holds_slot_;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Loads "ruvo-web.json" from `data_folder` (namespace "mix" or "tavendro", else "Onbekende
  // webdienst"), forgets the records of expired grants and starts the maintenance thread. A
  // store that cannot be read gives its text and no relay; the file stays as it is.
  static veltra_support::Result<std::shared_ptr<Relay>> create(const std::filesystem::path& data_folder,
                                                                std::string namespace_, TargetSource target,
                                                                Options options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Admits one request or answers why not; an admitted request owns a new "ruvo-web" thread.
  veltra_support::Status start(veltra_browser_bridge::stream::RuvoRequest request,
                               veltra_browser_bridge::stream::RuvoSink sink);
  bool available() const;
  void suspend(bool paused);

  // Forgets the records of grants that the bridge `bridge_id` no longer lists.
  void retain(const std::string& bridge_id, const std::vector<std::string>& grant_ids);
  void revoke(const std::string& issuer, const std::string& grant_id);
  void reap_expired();
  // Deletes up to two queued conversations on the service.
  void cleanup(const std::string& origin, const std::string& token);

  // The stored records and deletions, as the file holds them after the last save.
  veltra_support::Result<Store> stored();

 private:
  friend class Permit;
  struct Job;

  Relay(std::filesystem::path path, std::string namespace_, TargetSource target, Options options, Store store);

  void release(const std::string& key, bool holds_slot);
  void serve(std::unique_ptr<Job> job);
  std::optional<nlohmann::json> run(Job& job);
  std::optional<nlohmann::json> check_protocol(Job& job);
  std::optional<nlohmann::json> status(Job& job);
  std::optional<nlohmann::json> open(Job& job);
  std::optional<nlohmann::json> create_conversation(Job& job);
  std::optional<nlohmann::json> use(Job& job);
  std::optional<nlohmann::json> turn(Job& job, const std::string& conversation);
  bool remember_protocol(const std::string& origin, const std::string& token, const nlohmann::json& reply);

  veltra_support::Result<std::string, nlohmann::json> conversation(const std::string& key);
  // The key's conversation id, none without a record.
  veltra_support::Result<std::optional<std::string>> record_of(const std::string& key);
  veltra_support::Status forget(const std::string& key);
  veltra_support::Status make_room();
  veltra_support::Status update(const std::string& key, const std::string& conversation, const std::string& issuer,
                                std::uint64_t grant_expires);
  veltra_support::Status touch(const std::string& key);
  // Applies `change` to a copy of the stored part, saves it and only then keeps it.
  veltra_support::Status change(const std::function<veltra_support::Status(Store&)>& change);

  static void maintain(std::weak_ptr<Relay> weak, std::shared_ptr<veltra_support::Clock> clock);
  bool maintenance_step(veltra_support::Clock::SteadyPoint& next_work);

  std::filesystem::path path_;
  std::string namespace_;
  TargetSource target_;
  Options options_;
  veltra_support::Guarded<State> state_;
  std::atomic<bool> paused_{false};
};

}  // namespace veltra_ruvo::web
