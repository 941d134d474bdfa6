/*
 * Converts between nlohmann JSON values and a tree of Nodes that can carry text positions, and
 * words the errors that readers of such trees report. from_json builds a tree and to_ordered turns
 * one back; read_plain does the latter but refuses repeated keys. The error builders share
 * describe for the value found and at for the place, which gives their messages a common shape.
 * to_value and dump work on JSON values directly, without a tree.
 */
#include <veltra_support/record.hpp>

#include <set>
#include <type_traits>

#include <veltra_support/numbers.hpp>

namespace veltra_support::record {
namespace {

// A template because json and ordered_json are distinct types with the same interface. Integer,
// unsigned and float stay separate kinds, so a reader can still tell 1 from 1.0.
template <class Json>
Node node_of(const Json& value) {
  Node node;
  switch (value.type()) {
    // Both leave the node as it was default-constructed.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      node.kind = Node::Kind::kBool;
      node.boolean = value.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      node.kind = Node::Kind::kInteger;
      node.integer = value.template get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.kind = Node::Kind::kUnsigned;
      node.unsigned_integer = value.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      node.kind = Node::Kind::kFloat;
      node.floating = value.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      node.kind = Node::Kind::kString;
      node.text = value.template get<std::string>();
      break;
    case nlohmann::json::value_t::binary:
      node.kind = Node::Kind::kArray;
      // JSON text has no binary kind, so the bytes become an array of unsigned numbers; a subtype
      // is not carried over.
      for (const auto byte : value.get_binary()) {
        Node item;
        item.kind = Node::Kind::kUnsigned;
        item.unsigned_integer = byte;
        node.items.push_back(item);
      }
      break;
    case nlohmann::json::value_t::array:
      node.kind = Node::Kind::kArray;
      for (const auto& item : value) node.items.push_back(node_of(item));
      break;
    case nlohmann::json::value_t::object:
      node.kind = Node::Kind::kObject;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A JSON value has no record of where its text stood, so the position keeps its default.
        node.members.push_back(Member{it.key(), {}, node_of(it.value())});
      }
      break;
  }
  return node;
}

// Takes long double so that signed and unsigned bounds share one function; zero decimals print 255
// as "255".
std::string format_number(long double value) { return fixed_text(value, 0); }

}  // namespace

// Returns the first member with the key and ignores later ones; find_unique is the form that
// reports repeats. The pointer leads into `members`, so it lasts until that list changes.
const Member* Node::find(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

// json keeps object keys sorted, so the members arrive in key order; the ordered_json overload
// keeps insertion order.
Node from_json(const nlohmann::json& value) { return node_of(value); }
Node from_json(const nlohmann::ordered_json& value) { return node_of(value); }

nlohmann::ordered_json to_ordered(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return nullptr;
    case Node::Kind::kBool: return node.boolean;
    case Node::Kind::kInteger: return node.integer;
    case Node::Kind::kUnsigned: return node.unsigned_integer;
    case Node::Kind::kFloat: return node.floating;
    case Node::Kind::kString: return node.text;
    case Node::Kind::kArray: {
      // Starting from array() keeps an empty list as [] where a default value would be null.
      auto out = nlohmann::ordered_json::array();
      for (const Node& item : node.items) out.push_back(to_ordered(item));
      return out;
    }
    case Node::Kind::kObject: {
      // Later members replace earlier ones of the same key, as in a parsed value.
      auto out = nlohmann::ordered_json::object();
      // A repeated key keeps its first place and takes the last value: a=1, b=2, a=3 gives
      // {"a":3,"b":2}.
      for (const Member& member : node.members) out[member.key] = to_ordered(member.value);
      return out;
    }
  }
  return nullptr;
}

namespace {

// One conversion for both forms: texts and elements are moved out of a value that is given
// up, copied from one that is kept.
template <class Ordered>
nlohmann::json sorted_value(Ordered&& value) {
  // A const lvalue deduces a const type and copies; an rvalue deduces a non-const type and moves.
  constexpr bool kMovable = !std::is_const_v<std::remove_reference_t<Ordered>>;
  // Passes each child on with the constness of its parent, so the recursion stays in the same
  // form, copying or moving, all the way down.
  const auto pass = [](auto& item) -> decltype(auto) {
    if constexpr (kMovable) {
      return std::move(item);
    } else {
      return static_cast<const nlohmann::ordered_json&>(item);
    }
  };
  switch (value.type()) {
    case nlohmann::json::value_t::array: {
      auto out = nlohmann::json::array();
      // Works on the underlying vector so that room for all elements can be reserved at once.
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(value.size());
      for (auto& item : value) items.push_back(sorted_value(pass(item)));
      return out;
    }
    case nlohmann::json::value_t::object: {
      auto out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      // The keys of an object are unique, so no member replaces another.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace(it.key(), sorted_value(pass(it.value())));
      return out;
    }
    case nlohmann::json::value_t::boolean: return value.template get<bool>();
    case nlohmann::json::value_t::number_integer: return value.template get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.template get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.template get<double>();
    case nlohmann::json::value_t::string:
      if constexpr (kMovable) {
        return std::move(value.template get_ref<std::string&>());
      } else {
        return value.template get_ref<const std::string&>();
      }
    // Null ends here, as do kinds without a case above, such as binary.
    default: return nullptr;
  }
}

}  // namespace

// The result orders its keys by name, so the insertion order of the input is lost.
nlohmann::json to_value(const nlohmann::ordered_json& value) { return sorted_value(value); }
nlohmann::json to_value(nlohmann::ordered_json&& value) { return sorted_value(std::move(value)); }

Result<std::string> dump(const nlohmann::ordered_json& value, Layout layout) {
  try {
    // An indent of -1 selects the compact form on one line. dump throws on text that is not valid
    // UTF-8, which becomes an error result here.
    return value.dump(layout == Layout::kIndented ? 2 : -1);
  } catch (const nlohmann::json::exception& ex) {
    std::string message = ex.what();
    // Library messages open with a tag such as "[json.exception.type_error.316] "; it is cut so
    // that just the explanation remains.
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    return fail(message);
  }
}

std::string at(std::string message, const Position& position) {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::kInteger: return "integer `" + std::to_string(node.integer) + "`";
    case Node::Kind::kUnsigned: return "integer `" + std::to_string(node.unsigned_integer) + "`";
    // Goes through the JSON writer so that a whole number still reads as a float: 1.0 gives "1.0".
    case Node::Kind::kFloat: return "floating point `" + nlohmann::json(node.floating).dump() + "`";
    // The JSON writer adds quotes and escapes. The replace handler matters because the default one
    // throws on invalid UTF-8, and that would break the report of another error.
    case Node::Kind::kString: return "string " + nlohmann::json(node.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Node::Kind::kArray: return "sequence";
    case Node::Kind::kObject: return "map";
  }
  return "value";
}

// For a value of the wrong kind, such as "invalid type: integer `5`, expected a string".
// integer_range_error below is for the right kind with a value out of bounds.
Failure<std::string> type_error(const Node& node, std::string_view expected) {
  return fail(at("invalid type: " + describe(node) + ", expected " + std::string(expected), node.position));
}

Failure<std::string> missing_field(std::string_view name, const Position& position) {
  return fail(at("missing field `" + std::string(name) + "`", position));
}

Failure<std::string> duplicate_field(std::string_view name, const Position& position) {
  return fail(at("duplicate field `" + std::string(name) + "`", position));
}

std::string integer_expectation(long double low, long double high) {
  return "an integer from " + format_number(low) + " to " + format_number(high);
}

Failure<std::string> integer_range_error(const Node& node, long double low, long double high) {
  return fail(at("invalid value: " + describe(node) + ", expected " + integer_expectation(low, high), node.position));
}

// An absent key is no error: the result then succeeds with a null pointer, which callers must test
// before use. The scan goes on after a match, since a repeat may stand anywhere later, and the
// error points at that second member.
Result<const Node*> find_unique(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (const Member& member : object.members) {
    if (member.key != key) continue;
    if (found != nullptr) return duplicate_field(key, member.position);
    found = &member.value;
  }
  return found;
}

// Reads an object key as a number, since JSON keys are always text. Signs, spaces and points are
// refused, while leading zeros are accepted: "007" gives 7.
Result<std::uint64_t> decimal_key(const Member& member, std::uint64_t max) {
  const auto invalid = [&] {
    return fail(at("invalid value: key \"" + member.key + "\", expected a number from 0 to " + std::to_string(max),
                   member.position));
  };
  // 20 digits is the length of the largest 64-bit value, 18446744073709551615.
  if (member.key.empty() || member.key.size() > 20) return invalid();
  std::uint64_t number = 0;
  for (const char c : member.key) {
    if (c < '0' || c > '9') return invalid();
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (max - digit) / 10) return invalid();
    number = number * 10 + digit;
  }
  return number;
}

// Allows one spelling per number: "0" passes, "00" and "07" do not. Without this, "7" and "07"
// would be different keys with the same number.
Result<std::uint64_t> strict_decimal_key(const Member& member, std::uint64_t max) {
  if (member.key.size() > 1 && member.key[0] == '0') {
    return fail(at("invalid value: key \"" + member.key + "\", expected a number from 0 to " + std::to_string(max),
                   member.position));
  }
  return decimal_key(member, max);
}

// Repeated keys are refused at every depth, where to_ordered would let the last one win. After a
// failure `out` may hold the part read so far, so callers should use it on success alone.
Status read_plain(const Node& node, nlohmann::ordered_json& out) {
  if (node.kind == Node::Kind::kObject) {
    out = nlohmann::ordered_json::object();
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    // The views point at the keys inside `node`, which stays unchanged during the call.
    std::set<std::string_view> keys;
    for (const Member& member : node.members) {
      if (!keys.insert(member.key).second) return duplicate_field(member.key, member.position);
      nlohmann::ordered_json value;
      VELTRA_TRY(read_plain(member.value, value));
      // Appends without looking for an existing key; the set above has already ruled out repeats.
      members.emplace_back(member.key, std::move(value));
    }
    return {};
  }
  if (node.kind == Node::Kind::kArray) {
    out = nlohmann::ordered_json::array();
    for (const Node& item : node.items) {
      nlohmann::ordered_json value;
      VELTRA_TRY(read_plain(item, value));
      out.push_back(std::move(value));
    }
    return {};
  }
  // Objects and arrays have returned above, so just single values get here.
  out = to_ordered(node);
  return {};
}

namespace detail {

// For a record given as an array with the wrong number of elements. Without a name it reads
// "invalid length 2, expected a record of 3 fields".
Failure<std::string> array_length_error(const Node& node, std::size_t expected, std::string_view name) {
  const std::string expectation = name.empty() ? "a record of " + std::to_string(expected) + " fields"
                                               : "struct " + std::string(name) + " with " + std::to_string(expected) +
                                                     " elements";
  return fail(at("invalid length " + std::to_string(node.items.size()) + ", expected " + expectation, node.position));
}

// For a value that cannot be read as a record at all; an unnamed record is called "a record".
Failure<std::string> record_type_error(const Node& node, std::string_view name) {
  return type_error(node, name.empty() ? std::string("a record") : "struct " + std::string(name));
}

// Takes the whole member because the message needs both the key and the place where it stands.
Failure<std::string> unknown_field(const Member& member) {
  return fail(at("unknown field `" + member.key + "`", member.position));
}

}  // namespace detail

}  // namespace veltra_support::record
