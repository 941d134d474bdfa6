// The SAX side of the strict reader: builds a Node tree that remembers where each value ended,
// keeps repeated keys and tells integers from floats.
#include <veltra_support/record.hpp>

#include <iterator>

namespace veltra_support::record {
namespace {

// Hands the parser one byte at a time and notes the last byte it looked at, so that every
// SAX event knows its place in the text.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** seen) : at_(at), seen_(seen) {}

  // Copies of the iterator all write to the same slot, so the parser may take its iterators by
  // value and the caller still learns which byte was read last. Advancing leaves the slot alone,
  // so a byte that was only stepped to is not recorded.
  reference operator*() const {
    *seen_ = at_;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** seen_ = nullptr;
};

// Turns byte offsets into line and column, moving forward only.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  Position at(const char* where) {
    if (where == nullptr) return {1, 1};
    const std::size_t offset = static_cast<std::size_t>(where - text_.data());
    while (scanned_ < offset && scanned_ < text_.size()) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
      ++scanned_;
    }
    return {line_, offset - line_start_ + 1};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Receives the SAX events and grows the tree in place, with stack_ holding the open containers
// from the root inward. A callback that returns false stops the parse and leaves the reason in
// error_.
class Builder {
 public:
  using json = nlohmann::json;

  Builder(std::string_view text, const char** seen, std::size_t max_depth)
      : lines_(text), seen_(seen), max_depth_(max_depth) {}

  bool null() { return add(Node{}); }
  // The lexer has read one byte past a number to find its end; place the number on its last digit.
  bool number(Node node) {
    // For "12," the slot points at the comma, moves back to the 2 while the node is placed, and is
    // then restored. A number that ends the text has nothing after it, so the slot is already on
    // its last character and stays there.
    const char* seen = *seen_;
    const bool past = seen != nullptr && std::string_view("0123456789+-.eE").find(*seen) == std::string_view::npos;
    if (past) --*seen_;
    place(std::move(node));
    if (past) ++*seen_;
    return true;
  }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::kBool;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    Node node;
    node.kind = Node::Kind::kInteger;
    node.integer = value;
    return number(std::move(node));
  }
  // The lexer sends non-negative integers here and negative ones to number_integer, so 7 becomes
  // kUnsigned and -7 kInteger. An integer too large for 64 bits arrives as a float.
  bool number_unsigned(json::number_unsigned_t value) {
    Node node;
    node.kind = Node::Kind::kUnsigned;
    node.unsigned_integer = value;
    return number(std::move(node));
  }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    if (!std::isfinite(value)) {
      error_ = at("number out of range: " + raw, here());
      return false;
    }
    Node node;
    node.kind = Node::Kind::kFloat;
    node.floating = value;
    return number(std::move(node));
  }
  bool string(json::string_t& value) {
    Node node;
    node.kind = Node::Kind::kString;
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(json::binary_t&) {
    error_ = at("unexpected binary value", here());
    return false;
  }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(json::string_t& key) {
    Node* object = stack_.back();
    // Appended without looking for an equal key, so {"a":1,"a":2} yields two members in text
    // order. The empty Node holds the place until place() stores the value in the last member.
    object->members.push_back(Member{std::move(key), here(), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the tag.
    if (const auto end = message.find("] "); message.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    error_ = message;
    return false;
  }

  const std::string& error() const { return error_; }
  Node take() { return std::move(root_); }

 private:
  Position here() { return lines_.at(*seen_); }

  Node* place(Node node) {
    node.position = here();
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::kArray) {
      parent->items.push_back(std::move(node));
      return &parent->items.back();
    }
    parent->members.back().value = std::move(node);
    return &parent->members.back().value;
  }

  bool add(Node node) {
    place(std::move(node));
    return true;
  }

  bool open(Node::Kind kind) {
    // With max_depth 2, "[[" is accepted and a third bracket refused; a limit of 0 still lets a
    // bare scalar through.
    if (stack_.size() >= max_depth_) {
      error_ = at("JSON nested too deeply", here());
      return false;
    }
    Node node;
    node.kind = kind;
    stack_.push_back(place(std::move(node)));
    return true;
  }

  bool close() {
    // Replaces the position of the opening bracket, set by place(), with that of the closing one.
    stack_.back()->position = here();
    stack_.pop_back();
    return true;
  }

  LineCounter lines_;
  const char** seen_;
  std::size_t max_depth_;
  // Pointers into the tree under root_. They stay valid because only the innermost open container
  // is appended to: growth may relocate its finished children, but not a node still on the stack.
  std::vector<Node*> stack_;
  Node root_;
  std::string error_;
};

}  // namespace

Result<Node> parse(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes && text.size() > *options.max_bytes) return fail(options.too_large);
  const char* seen = nullptr;
  Builder builder(text, &seen, options.max_depth);
  const TrackingIterator first(text.data(), &seen);
  const TrackingIterator last(text.data() + text.size(), &seen);
  bool ok = false;
  try {
    // Syntax errors come back as false through parse_error(); the catch is for exceptions thrown
    // along the way, such as a failed allocation.
    ok = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception& ex) {
    return fail(std::string(ex.what()));
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace veltra_support::record
