// The media type of an answer, for callers that read answers of more than one kind (a stream
// or a single document). Valid only on the thread and inside the `on_head` call of a Receiver.
#pragma once

#include <optional>
#include <string>

namespace veltra_network::https {

// The "Content-Type" value of the answer whose head `on_head` is handed now; nothing when the
// answer names none or when called outside `on_head`.
std::optional<std::string> head_content_type();

}  // namespace veltra_network::https
