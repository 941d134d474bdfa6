// The one strict reader and writer of JSON records (files, peers, band link messages). A record
// type declares its fields once, with `record_fields(Tag<T>)` found by argument-dependent lookup,
// and gets both directions: reading from text (line and column in every error, "missing field `x`",
// "duplicate field `x`", unknown members ignored, the array form in declaration order) or from a
// JSON value, and writing in declaration order, compact or indented by two spaces.
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace veltra_support::record {

// 1-based line and byte column in the source text; 0 when the value did not come from text.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
};

// One parsed JSON value with its position. Objects keep every member in text order, repeated
// keys included, so that readers can refuse them; integers stay apart from floats.
struct Member;
struct Node {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  Position position;  // where the value ends (objects and arrays: their closing bracket)
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;

  // The member named `key`, or none; the first when the key repeats.
  const Member* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position position;  // of the key
  Node value;
};

struct ParseOptions {
  // Refuse texts longer than this many bytes (measured before parsing), with `too_large`.
  std::optional<std::size_t> max_bytes;
  std::string too_large = "JSON-tekst te groot";
  // Deeper nesting is refused, so that hostile input cannot exhaust the stack.
  std::size_t max_depth = 256;
};

// Parses one JSON text (whitespace only around it). Errors carry line and column.
Result<Node> parse(std::string_view text, const ParseOptions& options = {});

// A value that is already in memory; positions are unknown, keys cannot repeat.
Node from_json(const nlohmann::json& value);
Node from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered(const Node& node);

// Keys sorted by bytes, as every JSON value the system builds. The second form takes its
// texts and elements from a value that is not needed any more.
nlohmann::json to_value(const nlohmann::ordered_json& value);
nlohmann::json to_value(nlohmann::ordered_json&& value);

enum class Layout { kCompact, kIndented };
// Writes the text: compact, or each member on its own line with two spaces per level and no
// line break after the last brace. Fails (never throws) for text that is not UTF-8.
Result<std::string> dump(const nlohmann::ordered_json& value, Layout layout = Layout::kCompact);

// Error wording shared by every codec.
std::string at(std::string message, const Position& position);
std::string describe(const Node& node);
Failure<std::string> type_error(const Node& node, std::string_view expected);
Failure<std::string> missing_field(std::string_view name, const Position& position);
Failure<std::string> duplicate_field(std::string_view name, const Position& position);

// The member `key` of an object; fails when it is given twice. None when absent.
Result<const Node*> find_unique(const Node& object, std::string_view key);

// ---- Field declarations ------------------------------------------------------------------
//
// Declare a record once, next to its struct, in the struct's own namespace:
//
//   constexpr auto record_fields(veltra_support::record::Tag<Send>) {
//     using veltra_support::record::field;
//     return std::tuple{field("level_db", &Send::level_db), field("pan", &Send::pan),
//                       field("on", &Send::on)};
//   }
//
// then read_text<Send>(text), read_value<Send>(json), write_text(send, Layout::kIndented) and
// write_value(send) work, as do maps, vectors and optionals of it. Types with a shape of their
// own (a tagged choice, a checked address) specialise Codec<T> with read and write.

template <class T>
struct Tag {};

enum class Absent {
  kRequired,  // reading fails with "missing field `x`"
  kDefault,   // the field keeps its initial value (or the one `fill` makes)
};
enum class Omit {
  kNever,      // always written (null for an empty optional)
  kWhenEmpty,  // left out while the optional, text or container is empty
  kWhenFalse,  // a boolean left out while it is false
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Absent absent = Absent::kRequired;
  Omit omit = Omit::kNever;
  void (*fill)(M&) = nullptr;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Absent absent = Absent::kRequired,
                            Omit omit = Omit::kNever, void (*fill)(M&) = nullptr) {
  return Field<T, M>{name, member, absent, omit, fill};
}

struct RecordOptions {
  bool deny_unknown = false;  // a member no field names fails ("unknown field `x`")
  bool exact_array = false;   // the array form must hold exactly one value per field
  bool object_only = false;   // the array form is refused: the record must be an object
  // Named in type and length errors ("expected struct Step", "struct Step with 6 elements");
  // unnamed records say "a record".
  std::string_view name = {};
};

// Records opt into stricter reading with `record_options(Tag<T>)`.
template <class T>
constexpr RecordOptions record_options(Tag<T>) {
  return {};
}

template <class T>
concept Record = requires { record_fields(Tag<T>{}); };

// ---- Codecs ------------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
Status read_into(const Node& node, T& out) {
  return Codec<T>::read(node, out);
}

template <class T>
nlohmann::ordered_json write_json(const T& value) {
  return Codec<T>::write(value);
}

template <>
struct Codec<bool> {
  static Status read(const Node& node, bool& out) {
    if (node.kind != Node::Kind::kBool) return type_error(node, "a boolean");
    out = node.boolean;
    return {};
  }
  static nlohmann::ordered_json write(bool value) { return value; }
};

template <>
struct Codec<std::string> {
  static Status read(const Node& node, std::string& out) {
    if (node.kind != Node::Kind::kString) return type_error(node, "a string");
    out = node.text;
    return {};
  }
  static nlohmann::ordered_json write(const std::string& value) { return value; }
};

template <>
struct Codec<double> {
  static Status read(const Node& node, double& out) {
    switch (node.kind) {
      case Node::Kind::kFloat: out = node.floating; return {};
      case Node::Kind::kInteger: out = static_cast<double>(node.integer); return {};
      case Node::Kind::kUnsigned: out = static_cast<double>(node.unsigned_integer); return {};
      default: return type_error(node, "a number");
    }
  }
  // Always a JSON float, so that -6.0 is written as -6.0 and not as -6.
  static nlohmann::ordered_json write(double value) { return nlohmann::ordered_json(value); }
};

std::string integer_expectation(long double low, long double high);
Failure<std::string> integer_range_error(const Node& node, long double low, long double high);

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Status read(const Node& node, I& out) {
    constexpr auto low = std::numeric_limits<I>::min();
    constexpr auto high = std::numeric_limits<I>::max();
    if (node.kind == Node::Kind::kInteger) {
      if (!std::in_range<I>(node.integer)) return integer_range_error(node, low, high);
      out = static_cast<I>(node.integer);
      return {};
    }
    if (node.kind == Node::Kind::kUnsigned) {
      if (!std::in_range<I>(node.unsigned_integer)) return integer_range_error(node, low, high);
      out = static_cast<I>(node.unsigned_integer);
      return {};
    }
    return type_error(node, integer_expectation(low, high));
  }
  static nlohmann::ordered_json write(I value) {
    if constexpr (std::is_signed_v<I>) {
      return nlohmann::ordered_json(static_cast<std::int64_t>(value));
    } else {
      return nlohmann::ordered_json(static_cast<std::uint64_t>(value));
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Node& node, std::optional<T>& out) {
    if (node.kind == Node::Kind::kNull) {
      out.reset();
      return {};
    }
    T value{};
    VELTRA_TRY(Codec<T>::read(node, value));
    out = std::move(value);
    return {};
  }
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::write(*value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Node& node, std::vector<T>& out) {
    if (node.kind != Node::Kind::kArray) return type_error(node, "a sequence");
    out.clear();
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
      T value{};
      VELTRA_TRY(Codec<T>::read(item, value));
      out.push_back(std::move(value));
    }
    return {};
  }
  static nlohmann::ordered_json write(const std::vector<T>& values) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& value : values) out.push_back(Codec<T>::write(value));
    return out;
  }
};

// Map keys: text as is, integers as decimal text ("17"). A repeated key fails.
Result<std::uint64_t> decimal_key(const Member& member, std::uint64_t max);

template <class K>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static Result<std::string> read(const Member& member) { return member.key; }
  static std::string write(const std::string& key) { return key; }
};

template <class I>
  requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
struct KeyCodec<I> {
  static Result<I> read(const Member& member) {
    VELTRA_ASSIGN(auto number, decimal_key(member, std::numeric_limits<I>::max()));
    return static_cast<I>(number);
  }
  static std::string write(I key) { return std::to_string(key); }
};

// Maps are written in ascending key order: text by bytes, numbers by value.
template <class K, class V>
struct Codec<std::map<K, V>> {
  static Status read(const Node& node, std::map<K, V>& out) {
    if (node.kind != Node::Kind::kObject) return type_error(node, "a map");
    out.clear();
    for (const Member& member : node.members) {
      VELTRA_ASSIGN(K key, KeyCodec<K>::read(member));
      if (out.count(key) != 0) return duplicate_field(member.key, member.position);
      V value{};
      VELTRA_TRY(Codec<V>::read(member.value, value));
      out.emplace(std::move(key), std::move(value));
    }
    return {};
  }
  static nlohmann::ordered_json write(const std::map<K, V>& values) {
    auto out = nlohmann::ordered_json::object();
    // Keys of a map are unique: append instead of the ordered map's linear lookup.
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    for (const auto& [key, value] : values) members.emplace_back(KeyCodec<K>::write(key), Codec<V>::write(value));
    return out;
  }
};

// A map whose repeated keys are not refused: the later member replaces the earlier one. Its
// number keys are strict decimal text ("17"; no sign, no leading zero, no space). Written like
// std::map, in ascending key order.
template <class K, class V>
struct LaterWinsMap : std::map<K, V> {
  using std::map<K, V>::map;
};

Result<std::uint64_t> strict_decimal_key(const Member& member, std::uint64_t max);

template <class K, class V>
struct Codec<LaterWinsMap<K, V>> {
  static Status read(const Node& node, LaterWinsMap<K, V>& out) {
    if (node.kind != Node::Kind::kObject) return type_error(node, "a map");
    out.clear();
    for (const Member& member : node.members) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = member.key;
      } else {
        VELTRA_ASSIGN(auto number, strict_decimal_key(member, std::numeric_limits<K>::max()));
        key = static_cast<K>(number);
      }
      V value{};
      VELTRA_TRY(Codec<V>::read(member.value, value));
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  }
  static nlohmann::ordered_json write(const LaterWinsMap<K, V>& values) {
    return Codec<std::map<K, V>>::write(values);
  }
};

// A JSON value carried through as it is (members of pass-through documents keep their order
// in the ordered form). A repeated key in the text still fails.
Status read_plain(const Node& node, nlohmann::ordered_json& out);

template <>
struct Codec<nlohmann::ordered_json> {
  static Status read(const Node& node, nlohmann::ordered_json& out) { return read_plain(node, out); }
  static nlohmann::ordered_json write(const nlohmann::ordered_json& value) { return value; }
};

template <>
struct Codec<nlohmann::json> {
  static Status read(const Node& node, nlohmann::json& out) {
    nlohmann::ordered_json ordered;
    VELTRA_TRY(read_plain(node, ordered));
    out = to_value(ordered);
    return {};
  }
  static nlohmann::ordered_json write(const nlohmann::json& value) {
    return to_ordered(from_json(value));
  }
};

namespace detail {

template <class M>
bool is_empty(const M& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <class T, class M>
bool omitted(const Field<T, M>& f, const M& member) {
  if (f.omit == Omit::kWhenEmpty) return is_empty(member);
  if constexpr (std::is_same_v<M, bool>) {
    if (f.omit == Omit::kWhenFalse) return !member;
  }
  return false;
}

template <class T, class M>
Status absent_field(const Field<T, M>& f, T& out, const Position& where) {
  if (f.absent == Absent::kRequired) return missing_field(f.name, where);
  if (f.fill != nullptr) f.fill(out.*(f.member));
  return {};
}

Failure<std::string> array_length_error(const Node& node, std::size_t expected, std::string_view name = {});
Failure<std::string> record_type_error(const Node& node, std::string_view name);
Failure<std::string> unknown_field(const Member& member);

}  // namespace detail

template <Record T>
struct Codec<T> {
  static constexpr bool kWrittenFromFields = true;  // see detail::sorted_value

  static Status read(const Node& node, T& out) {
    constexpr auto fields = record_fields(Tag<T>{});
    constexpr auto options = record_options(Tag<T>{});
    constexpr std::size_t count = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
    if (node.kind == Node::Kind::kArray && !options.object_only) {
      if (node.items.size() > count || (options.exact_array && node.items.size() != count)) {
        return detail::array_length_error(node, count, options.name);
      }
      Status status;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (!status.ok()) return;
               if (index < node.items.size()) {
                 status = Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::read(node.items[index],
                                                                                      out.*(f.member));
               } else if (f.absent == Absent::kRequired) {
                 status = detail::array_length_error(node, count, options.name);
               } else {
                 status = detail::absent_field(f, out, node.position);
               }
               ++index;
             }()),
             ...);
          },
          fields);
      return status;
    }
    if (node.kind != Node::Kind::kObject) return detail::record_type_error(node, options.name);
    bool seen[count == 0 ? 1 : count] = {};
    for (const Member& member : node.members) {
      Status status;
      bool known = false;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (!known && f.name == member.key) {
                 known = true;
                 if (seen[index]) {
                   status = duplicate_field(f.name, member.position);
                 } else {
                   seen[index] = true;
                   status = Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::read(member.value,
                                                                                        out.*(f.member));
                 }
               }
               ++index;
             }()),
             ...);
          },
          fields);
      if (!known && options.deny_unknown) return detail::unknown_field(member);
      VELTRA_TRY(status);
    }
    Status status;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (status.ok() && !seen[index]) status = detail::absent_field(f, out, node.position);
             ++index;
           }()),
           ...);
        },
        fields);
    return status;
  }

  static nlohmann::ordered_json write(const T& value) {
    constexpr auto fields = record_fields(Tag<T>{});
    auto out = nlohmann::ordered_json::object();
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& member = value.*(f.member);
             if (detail::omitted(f, member)) return;
             members.emplace_back(std::string(f.name), Codec<std::remove_cvref_t<decltype(member)>>::write(member));
           }()),
           ...);
        },
        fields);
    return out;
  }
};

// ---- Entry points ------------------------------------------------------------------------

template <class T>
Result<T> read(const Node& node) {
  T value{};
  VELTRA_TRY(Codec<T>::read(node, value));
  return value;
}

template <class T>
Result<T> read_text(std::string_view text, const ParseOptions& options = {}) {
  VELTRA_ASSIGN(Node node, parse(text, options));
  return read<T>(node);
}

template <class T>
Result<T> read_value(const nlohmann::json& value) {
  return read<T>(from_json(value));
}

template <class T>
Result<T> read_value(const nlohmann::ordered_json& value) {
  return read<T>(from_json(value));
}

template <class T>
Result<std::string> write_text(const T& value, Layout layout = Layout::kCompact) {
  return dump(Codec<T>::write(value), layout);
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <class T>
nlohmann::json sorted_value(const T& value);

// The positions of a declared record's fields, ordered by the bytes of their names.
template <class T>
constexpr auto fields_in_byte_order() {
  constexpr auto fields = record_fields(Tag<T>{});
  return std::apply(
      [](const auto&... f) {
        std::array<std::string_view, sizeof...(f)> names{f.name...};
        std::array<std::size_t, sizeof...(f)> order{};
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (std::size_t i = 1; i < order.size(); ++i) {
          for (std::size_t j = i; j > 0 && names[order[j]] < names[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
        }
        return order;
      },
      fields);
}

// A declared record's members written in byte order, so each one goes straight to the end.
template <class T, std::size_t... I>
void write_sorted_fields(const T& value, nlohmann::json::object_t& members, std::index_sequence<I...>) {
  constexpr auto fields = record_fields(Tag<T>{});
  constexpr auto order = fields_in_byte_order<T>();
  const auto write = [&](const auto& f) {
    const auto& member = value.*(f.member);
    if (omitted(f, member)) return;
    members.emplace_hint(members.end(), std::string(f.name), sorted_value(member));
  };
  for (const std::size_t position : order) {
    ((position == I ? write(std::get<I>(fields)) : void()), ...);
  }
}

// What Codec<T>::write writes, built straight as a sorted value instead of through the
// declaration-ordered form: the codecs of plain values, containers and declared records are
// followed member for member; any other codec's output is converted.
template <class T>
nlohmann::json sorted_value(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                std::is_same_v<T, nlohmann::json>) {
    return nlohmann::json(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return nlohmann::json(static_cast<std::int64_t>(value));
    } else {
      return nlohmann::json(static_cast<std::uint64_t>(value));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return nullptr;
    return sorted_value(*value);
  } else if constexpr (IsVector<T>::value) {
    auto out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(sorted_value(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    auto out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    // Text keys come in the object's own order, so each one goes straight to the end.
    for (const auto& [key, item] : value) {
      members.emplace_hint(members.end(), KeyCodec<typename T::key_type>::write(key), sorted_value(item));
    }
    return out;
  } else if constexpr (requires { Codec<T>::kWrittenFromFields; }) {
    constexpr std::size_t count = std::tuple_size_v<std::remove_cv_t<decltype(record_fields(Tag<T>{}))>>;
    auto out = nlohmann::json::object();
    write_sorted_fields(value, out.get_ref<nlohmann::json::object_t&>(), std::make_index_sequence<count>{});
    return out;
  } else {
    return to_value(Codec<T>::write(value));
  }
}

}  // namespace detail

// The record as a JSON value with keys sorted by bytes (app API answers, band link messages):
// the members of write_json, in sorted order.
template <class T>
nlohmann::json write_value(const T& value) {
  return detail::sorted_value(value);
}

}  // namespace veltra_support::record
