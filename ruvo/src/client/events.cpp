// The server-sent event reader of a streamed turn.
#include <veltra_ruvo/client.hpp>

#include <veltra_support/text.hpp>

namespace veltra_ruvo {
namespace {

// The bytes at the end of `text` that begin a UTF-8 sequence without finishing it.
std::size_t unfinished_tail(std::string_view text) {
  // Walks back over at most three continuation bytes to the lead byte. Example: a text ending in
  // E2 82 finds E2 at `back` 2, needs 3 bytes and gives 2; with AC added it gives 0.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

std::string_view rest_after(std::string_view line, std::string_view field) { return line.substr(field.size()); }

}  // namespace

// Chunks may be cut anywhere, so `line_` carries the unfinished line to the next call. Each pass
// takes bytes up to one newline, the line cap or the stream cap, whichever comes first. `line_` is
// shorter than the line cap at the start of a pass, so every piece holds at least one byte.
EventReader::State EventReader::feed(std::string_view bytes) {
  while (state_ == State::kReading && !bytes.empty()) {
    if (total_bytes_ >= kMaxStreamBytes) return finish();
    const std::size_t room = kMaxStreamBytes - total_bytes_;
    std::string_view piece = bytes.substr(0, std::min(room, bytes.size()));
    const std::size_t newline = piece.find('\n');
    if (newline != std::string_view::npos) piece = piece.substr(0, newline + 1);
    const std::size_t line_room = kMaxLineBytes - line_.size();
    if (piece.size() > line_room) piece = piece.substr(0, line_room);
    line_.append(piece);
    total_bytes_ += piece.size();
    bytes.remove_prefix(piece.size());
    if (line_.back() == '\n') {
      line_done();
    } else if (line_.size() >= kMaxLineBytes) {
      // A longer line is read as consecutive lines; keep a cut UTF-8 sequence for the next one.
      const std::size_t keep = line_.size() - unfinished_tail(line_);
      std::string tail = line_.substr(keep);
      line_.resize(keep);
      line_done();
      if (state_ == State::kReading) line_ = std::move(tail);
    }
    // Reaching the stream cap counts as a normal end, not as a failure.
    if (state_ == State::kReading && total_bytes_ >= kMaxStreamBytes) return finish();
  }
  return state_;
}

// Handles a last line that has no newline. An event goes out on a blank line, so data still
// waiting for one is not delivered.
EventReader::State EventReader::finish() {
  if (state_ != State::kReading) return state_;
  if (!line_.empty()) line_done();
  if (state_ == State::kReading) state_ = State::kEnded;
  return state_;
}

void EventReader::line_done() {
  std::string line = std::move(line_);
  line_.clear();
  // Checked per line rather than per chunk, because a chunk may end inside a character.
  if (!veltra_support::valid_utf8(line)) {
    state_ = State::kFailed;
    return;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  handle(line);
}

void EventReader::handle(std::string_view line) {
  if (line.empty()) {
    if (data_.empty()) {
      event_.clear();
      return;
    }
    const nlohmann::json value = nlohmann::json::parse(data_, nullptr, false);
    // Data that is no JSON reaches the sink as null, and the stream goes on.
    const bool go_on = sink_(event_.empty() ? "message" : event_, value.is_discarded() ? nlohmann::json() : value);
    if (!go_on) {
      state_ = State::kEnded;
      return;
    }
    event_.clear();
    data_.clear();
  } else if (line.front() == ':') {
    // Comment lines become a "ping", which also gives the sink a chance to end a stream that
    // carries no events.
    if (!sink_("ping", nlohmann::json::object())) state_ = State::kEnded;
  } else if (line.starts_with("event:")) {
    event_ = veltra_support::truncate_chars(veltra_support::trim(rest_after(line, "event:")), kMaxEventNameChars);
  } else if (line.starts_with("data:")) {
    std::string_view rest = rest_after(line, "data:");
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // Several data lines form one text, joined by newlines, before it is parsed at the blank line.
    if (!data_.empty()) data_.push_back('\n');
    data_.append(rest);
  }
}

}  // namespace veltra_ruvo
