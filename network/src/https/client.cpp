/*
 * Sends HTTP requests with libcurl and hands the head and the body of each answer to a Receiver,
 * which can stop the transfer at either point. ClientBuilder gathers settings; build() puts the
 * lasting ones on an easy handle and send() adds those of the request. A Transfer on the stack of
 * send() ties the callbacks to that request and records how it went, from which the Outcome is
 * derived. The handle serves one transfer at a time, so two threads must not send through the same
 * Client together.
 */
#include <veltra_network/https.hpp>
#include <veltra_network/https_content_type.hpp>

#include <curl/curl.h>

#include <mutex>

#include <veltra_support/address_text.hpp>
#include <veltra_support/clock.hpp>

namespace veltra_network::https {
namespace {

using veltra_support::fail;

// The global set-up is not thread-safe in every libcurl build, so concurrent first uses are made
// to wait for a single call.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// On failure libcurl returns null and leaves the old list intact, still owned here. On success it
// returns the head, which for a non-empty list is the pointer already held; without the release,
// reset() would free the very list it is given.
bool append_line(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool append(List& list, const Header& header) {
  // "Name:" with nothing after it takes away a header libcurl would add itself.
  return append_line(list, header.value.empty() ? header.name + ":" : header.name + ": " + header.value);
}

// The first number sits in the top byte: 0x7F000001 becomes 127.0.0.1.
std::string dotted(std::uint32_t ipv4) {
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// True when `url` names exactly the fixed host (letter case aside) and port.
bool names_fixed_address(const std::string& url, const ClientBuilder::FixedAddress& fixed) {
  // Uses libcurl's own URL parser, so this check and the transfer agree on what the host and port
  // are. A URL that does not parse counts as no match.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  char* port = nullptr;
  bool same = false;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    // With CURLU_DEFAULT_PORT a URL without a port yields that of its scheme, so an https URL
    // matches a fixed port of 443 whether or not it spells it out.
    same = std::string_view(port) == std::to_string(fixed.port) && curl_strequal(host, fixed.host.c_str()) != 0;
  }
  // Runs whether or not the lookups succeeded; a pointer still null is accepted by curl_free().
  curl_free(host);
  curl_free(port);
  return same;
}

// Ignores letter case as libcurl does; otherwise a URL written with HTTPS in capitals would go out
// past the proxy.
bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// The media type of the head being handed to `on_head` on this thread.
thread_local const std::optional<std::string>* current_content_type = nullptr;

// Publishes the media type for the length of one on_head call. The pointer refers to a local of
// on_header(), so it has to be cleared before that local goes away; being thread-local, it is not
// seen by clients on other threads.
struct HeadContentType {
  explicit HeadContentType(const std::optional<std::string>& type) { current_content_type = &type; }
  ~HeadContentType() { current_content_type = nullptr; }
  HeadContentType(const HeadContentType&) = delete;
  HeadContentType& operator=(const HeadContentType&) = delete;
};

// State of one request, reached from libcurl's callbacks.
struct Transfer {
  Receiver* receiver = nullptr;
  CURL* handle = nullptr;
  const veltra_support::Clock* clock = nullptr;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds total_timeout{0};
  veltra_support::Clock::SteadyPoint started;
  // Measures silence and moves with every header line and body piece, whereas started stays put
  // for the limit on the whole request.
  veltra_support::Clock::SteadyPoint last_activity;
  // Tells an answer that broke off from one that did not begin.
  bool head_seen = false;
  // libcurl reports a stop by the receiver as an ordinary write error, so the reason is noted
  // here.
  bool stopped = false;
  bool timed_out = false;

  void touch() { last_activity = clock->steady_now(); }
};

// Called by libcurl for one header line at a time. Nothing is passed on until the blank line that
// ends the head; by then libcurl has parsed the status, length and type, which are asked from the
// handle instead of being read from the lines.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer.touch();
  const std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return bytes;  // an interim answer; the real head follows
  Head head;
  head.status = status;
  // libcurl gives -1 for an unknown length; content_length then stays empty, and a receiver has to
  // count the bytes itself.
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  transfer.head_seen = true;
  char* type = nullptr;
  std::optional<std::string> content_type;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    // Copied because the string belongs to the handle.
    content_type = std::string(type);
  }
  const HeadContentType in_head(content_type);
  if (transfer.receiver->on_head && transfer.receiver->on_head(head) == Flow::kStop) {
    transfer.stopped = true;
    // Any return other than the number of bytes handed in aborts the transfer; the blank line has
    // at least one byte, so 0 is different.
    return 0;
  }
  return bytes;
}

// Passes on the pieces as they come, with no regard for where lines or characters end. Without an
// on_data the body is read and dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer.touch();
  if (transfer.receiver->on_data && transfer.receiver->on_data(std::string_view(data, bytes)) == Flow::kStop) {
    transfer.stopped = true;
    // A count of 0 would look like success for an empty piece, so the dedicated error value is
    // returned.
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl calls this often while data flows and about once a second while it waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = transfer.clock->steady_now();
  // With a timeout of 5 s and the last byte at 12 s, the transfer runs on at 17 s and ends at the
  // first call after that. A limit of zero switches its check off.
  const bool idle = transfer.timeout.count() > 0 && now - transfer.last_activity > transfer.timeout;
  const bool overdue = transfer.total_timeout.count() > 0 && now - transfer.started > transfer.total_timeout;
  if (idle || overdue) {
    transfer.timed_out = true;
    // Any non-zero value makes libcurl abort; send() then reports kBroken or kNoAnswer, depending
    // on whether a head had come.
    return 1;
  }
  return 0;
}

}  // namespace

// Reads one strict form: the scheme in lower case, a numeric IPv4 host and a port that must be
// present. A host name is refused, and so is even a single slash after the port, as it is not a
// digit.
std::optional<HttpAddress> parse_http_address(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = veltra_support::parse_ipv4(rest.substr(0, colon));
  const std::string_view digits = rest.substr(colon + 1);
  // Five digits at most keep the sum below small: 99999 still fits and is then turned down by the
  // range check.
  if (!host || digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return HttpAddress{*host, static_cast<std::uint16_t>(port)};
}

// Refuses a proxy outside the loopback block, so the password and the headers added later go no
// further than a process on this machine.
std::optional<ProxySetting> ProxySetting::for_https(std::string_view url) {
  const auto address = parse_http_address(url);
  if (!address || (address->host >> 24) != 127) return std::nullopt;
  ProxySetting setting;
  setting.url_ = std::string(url);
  return setting;
}

// An empty user means no login: send() then sets neither the user nor the password.
void ProxySetting::set_basic_auth(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

ClientBuilder& ClientBuilder::https_only(bool on) {
  https_only_ = on;
  return *this;
}
// Zero leaves libcurl's own connect limit in force.
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds timeout) {
  connect_timeout_ = timeout;
  return *this;
}
// Limits the silence between two signs of life, so a long download that keeps flowing is not cut
// off; total_timeout() limits the request as a whole.
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}
ClientBuilder& ClientBuilder::total_timeout(std::chrono::milliseconds timeout) {
  total_timeout_ = timeout;
  return *this;
}
ClientBuilder& ClientBuilder::clock(const veltra_support::Clock& clock) {
  // Keeps just the address, which build() passes on to the clients, so the clock must outlive them
  // as well as the builder.
  clock_ = &clock;
  return *this;
}
ClientBuilder& ClientBuilder::proxy(ProxySetting setting) {
  proxy_ = std::move(setting);
  return *this;
}
ClientBuilder& ClientBuilder::trust_test_ca(std::string pem) {
  test_ca_pem_ = std::move(pem);
  return *this;
}
// Shares its PEM text with trust_test_ca(), so the later call of the two decides the root, while
// only_anchor_ stays on once it is set.
ClientBuilder& ClientBuilder::trust_only(std::string root_pem) {
  test_ca_pem_ = std::move(root_pem);
  only_anchor_ = true;
  return *this;
}
// Ties the client to one host and port at a given address, without a name lookup; send() refuses a
// URL that names another.
ClientBuilder& ClientBuilder::fixed_address(std::string host, std::uint16_t port, std::uint32_t ipv4) {
  fixed_address_ = FixedAddress{std::move(host), port, ipv4};
  return *this;
}

// Holds what the handle refers to between requests. It lives on the heap behind a pointer, so
// moving a Client does not move the certificate text or the lists that libcurl has pointers to.
struct Client::Impl {
  Easy easy;
  std::optional<ProxySetting> proxy;
  List proxy_headers;
  std::string test_ca_pem;
  std::optional<ClientBuilder::FixedAddress> fixed_address;
  List resolve;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds total_timeout{0};
  const veltra_support::Clock* clock = nullptr;
};

// Changes nothing in the builder, so it can be called again and gives each client a handle, and
// thus connections, of its own. The failure says nothing about its cause.
veltra_support::Result<Client, std::monostate> ClientBuilder::build() const {
  global_init();
  auto impl = std::make_unique<Client::Impl>();
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return fail(std::monostate{});
  CURL* h = impl->easy.get();
  impl->proxy = proxy_;
  impl->test_ca_pem = test_ca_pem_;
  impl->timeout = timeout_;
  impl->total_timeout = total_timeout_;
  impl->clock = clock_;
  bool ok = true;
  // One refused option fails the whole build, so no client comes out with, for example, its
  // certificate checks not applied.
  const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https_only_ ? "https" : "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L));
  if (connect_timeout_.count() > 0) {
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count())));
  }
  if (!impl->test_ca_pem.empty()) {
    // The text is not copied, so the blob points at the copy in Impl and not at the builder's,
    // which may be gone by the time of a request. The small blob struct itself is copied by
    // libcurl.
    curl_blob blob{impl->test_ca_pem.data(), impl->test_ca_pem.size(), CURL_BLOB_NOCOPY};
    set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
  }
  // Without this the system's CA folder would stay trusted next to the given anchor.
  if (only_anchor_) set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  if (impl->proxy) {
    // Prepared once here; send() attaches the list to the requests that go through the proxy.
    for (const Header& header : impl->proxy->headers()) ok = ok && append(impl->proxy_headers, header);
  }
  if (fixed_address_) {
    impl->fixed_address = fixed_address_;
    const FixedAddress& fixed = *fixed_address_;
    // A resolve entry has the form host:port:address, so a colon in the name would shift its
    // fields. Brackets and spaces are refused too, which leaves out IPv6 literals.
    const bool plain_name = !fixed.host.empty() && fixed.host.find_first_of(":[] ") == std::string::npos;
    const std::string entry = fixed.host + ":" + std::to_string(fixed.port) + ":" + dotted(fixed.ipv4);
    ok = ok && plain_name && fixed.port != 0 && append_line(impl->resolve, entry);
    set(curl_easy_setopt(h, CURLOPT_RESOLVE, impl->resolve.get()));
  }
  if (!ok) return fail(std::monostate{});
  return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves and the destructor are defined here because they need the complete Impl. A moved-from
// client has none: uses_proxy() then returns false, but send() would dereference null.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

bool Client::uses_proxy() const { return impl_ && impl_->proxy.has_value(); }

Outcome Client::get(std::string_view url, const std::vector<Header>& headers, Receiver& receiver) {
  return send(Request{"GET", std::string(url), headers, {}}, receiver);
}

// Blocks until the transfer ends, with the receiver called from inside it. The handle is reused,
// so options of the previous request remain and each branch below must set or undo what the other
// may have left. Any failure before the transfer starts gives kNoAnswer.
Outcome Client::send(const Request& request, Receiver& receiver) {
  const std::string_view url = request.url;
  const std::vector<Header>& headers = request.headers;
  CURL* h = impl_->easy.get();
  Transfer transfer;
  transfer.receiver = &receiver;
  transfer.handle = h;
  transfer.timeout = impl_->timeout;
  transfer.total_timeout = impl_->total_timeout;
  // The real clock lives for the whole process; a caller's clock outlives its clients.
  transfer.clock = impl_->clock != nullptr ? impl_->clock : veltra_support::system_clock().get();
  // Both timers start from this one reading, so the name lookup and the connection count as
  // silence too.
  transfer.touch();
  transfer.started = transfer.last_activity;

  List request_headers;
  for (const Header& header : headers) {
    if (!append(request_headers, header)) return Outcome::kNoAnswer;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (request.method != "GET" && !append(request_headers, Header{"Expect", ""})) return Outcome::kNoAnswer;
  const std::string address(url);
  // Checked before anything is sent, so a request for another host makes no connection.
  if (impl_->fixed_address && !names_fixed_address(address, *impl_->fixed_address)) return Outcome::kNoAnswer;
  bool ok = true;
  const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, address.c_str()));
  // A GET clears the method name left by an earlier request. The other methods are sent as a post
  // under their own name; the body is given with its size, so it may contain null bytes, and it is
  // not copied, so the request must last until the transfer ends.
  if (request.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr));
  } else {
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, request_headers.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
  // Only https goes through the proxy. On a reused handle the other branch also removes the proxy
  // of an earlier request.
  if (impl_->proxy && starts_with_https(url)) {
    // The tunnel leaves encryption between this client and the destination. Separate headers keep
    // the request's own away from the proxy and the proxy's away from the destination. Without
    // suppressing the CONNECT headers, on_header() would take the proxy's reply for the head of
    // the answer.
    const ProxySetting& proxy = *impl_->proxy;
    set(curl_easy_setopt(h, CURLOPT_PROXY, proxy.url().c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)));
    set(curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L));
    set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)));
    set(curl_easy_setopt(h, CURLOPT_PROXYHEADER, impl_->proxy_headers.get()));
    if (!proxy.user().empty()) {
      set(curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
      set(curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user().c_str()));
      set(curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password().c_str()));
    }
  } else {
    // An empty proxy also keeps the environment's proxy variables out of the route.
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  }
  if (!ok) return Outcome::kNoAnswer;

  // The callbacks run in here on the calling thread, which is why the thread-local media type
  // reaches the receiver, and why a Transfer on the stack lives long enough.
  const CURLcode code = curl_easy_perform(h);
  // The handle must not keep pointers into this call's lists.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Comes first because a stop also yields an error code and would otherwise pass for a broken
  // answer.
  if (transfer.stopped) return Outcome::kStopped;
  if (code == CURLE_OK && transfer.head_seen) return Outcome::kComplete;
  // A timeout while connecting gives kNoAnswer, the same timeout halfway through the body kBroken.
  return transfer.head_seen ? Outcome::kBroken : Outcome::kNoAnswer;
}

// Meant to be called from within on_head. Nothing comes back both outside of it and when the
// answer names no type; otherwise the result is a copy that the caller may keep.
std::optional<std::string> head_content_type() {
  if (current_content_type == nullptr) return std::nullopt;
  return *current_content_type;
}

}  // namespace veltra_network::https
