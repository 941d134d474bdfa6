// The two value shapes of the start-mix records that are arrays rather than objects.
#include <korvala_core/startmix/records.hpp>

namespace veltra_support::record {

using korvala_core::startmix::Before;
using korvala_core::startmix::Pair;

// Checking for exactly two items first is what makes items[0] and items[1] valid to index. [1.5,
// 2.5] becomes a = 1.5, b = 2.5. When the second number fails, out.a has already been overwritten,
// so use out only after success.
Status Codec<Pair>::read(const Node& node, Pair& out) {
  if (node.kind != Node::Kind::kArray) return type_error(node, "a pair of numbers");
  if (node.items.size() != 2) return detail::array_length_error(node, 2);
  VELTRA_TRY(Codec<double>::read(node.items[0], out.a));
  return Codec<double>::read(node.items[1], out.b);
}

nlohmann::ordered_json Codec<Pair>::write(const Pair& pair) {
  return nlohmann::ordered_json::array({Codec<double>::write(pair.a), Codec<double>::write(pair.b)});
}

Status Codec<Before>::read(const Node& node, Before& out) {
  if (node.kind != Node::Kind::kArray) return type_error(node, "an address and a number");
  if (node.items.size() != 2) return detail::array_length_error(node, 2);
  // Position carries the meaning: address first, number second. The write below emits the same
  // order, so the two must change together.
  VELTRA_TRY(Codec<std::string>::read(node.items[0], out.address));
  return Codec<double>::read(node.items[1], out.value);
}

nlohmann::ordered_json Codec<Before>::write(const Before& before) {
  return nlohmann::ordered_json::array({before.address, Codec<double>::write(before.value)});
}

}  // namespace veltra_support::record
