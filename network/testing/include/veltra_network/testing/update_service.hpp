// A loopback stand-in for the maker's update service: the feed "/downloads/updates.json" and
// files under "/downloads/", over TLS signed by a CA made for the test. Installs itself as the
// update origin while it lives.
#pragma once

#include <map>
#include <mutex>

#include <veltra_network/testing/online_doubles.hpp>
#include <veltra_network/updates.hpp>
#include <veltra_support/random.hpp>

namespace veltra_network::testing {

class UpdateService {
 public:
  UpdateService() { updates::set_origin_for_tests({server_.origin(), ca_.ca_pem}); }

  std::string origin() const { return server_.origin(); }
  void set_feed(Reply reply) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(reply);
  }
  void set_feed(const nlohmann::json& feed) { set_feed(Reply{.body = feed.dump()}); }
  void set_file(const std::string& name, Reply reply) {
    std::lock_guard lock(mutex_);
    files_["/downloads/" + name] = std::move(reply);
  }
  // Requests for anything but the feed.
  std::size_t file_requests() const {
    std::size_t count = 0;
    for (const auto& seen : server_.requests()) count += seen.target != "/downloads/updates.json";
    return count;
  }
  std::size_t feed_requests() const { return server_.request_count() - file_requests(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

  // A feed with one korvala release for mac whose file holds `bytes`.
  nlohmann::json korvala_feed(const std::string& release_version, const std::string& bytes) const {
    return {{"schema", 1},
            {"releases",
             {{{"app", "korvala"},
               {"platform", "mac"},
               {"version", release_version},
               {"url", origin() + "/downloads/VELTRA_korvala_" + release_version + ".zip"},
               {"size", bytes.size()},
               {"sha256", veltra_support::hex_lower(veltra_support::sha256(bytes))},
               {"notes", "ignored"}}}}};
  }

 private:
  Reply answer(const SeenRequest& seen) {
    std::lock_guard lock(mutex_);
    if (seen.target == "/downloads/updates.json") return feed_;
    const auto found = files_.find(seen.target);
    if (found != files_.end()) return found->second;
    return Reply{.status = 404};
  }

  TestCa ca_ = TestCa::make();
  mutable std::mutex mutex_;
  Reply feed_{.status = 404};
  std::map<std::string, Reply> files_;
  FakeHttpsServer server_{ca_, [this](const SeenRequest& seen) { return answer(seen); }};
};

}  // namespace veltra_network::testing
