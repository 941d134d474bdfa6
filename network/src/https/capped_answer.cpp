// The capped answer reader shared by every caller that expects a small JSON document.
#include <veltra_network/https.hpp>

namespace veltra_network::https {

// Checks the size twice: by the declared length before any body arrives, and by the bytes
// themselves, as the length may be absent. If read_body declines, the status is still filled in
// and the body stays empty.
veltra_support::Result<Answer> send_capped(Client& client, const Request& request, const CappedRead& read) {
  Answer answer;
  bool too_large = false;
  Receiver receiver;
  receiver.on_head = [&](const Head& head) {
    answer.status = head.status;
    if (read.read_body && !read.read_body(head.status)) return Flow::kStop;
    if (head.content_length && *head.content_length > read.max_bytes) {
      too_large = true;
      return Flow::kStop;
    }
    return Flow::kContinue;
  };
  receiver.on_data = [&](std::string_view bytes) {
    // The body never grows past max_bytes, so the subtraction cannot wrap. With a cap of 100 and
    // 90 held, 10 more fit and 11 stop.
    if (bytes.size() > read.max_bytes - answer.body.size()) {
      too_large = true;
      return Flow::kStop;
    }
    answer.body.append(bytes);
    return Flow::kContinue;
  };
  answer.outcome = client.send(request, receiver);
  if (too_large) return veltra_support::fail(read.too_large);
  return answer;
}

}  // namespace veltra_network::https
