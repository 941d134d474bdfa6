#include <x32sim/dispatcher.hpp>

namespace x32sim {

// "/node" with one Text path (leading "/" optional) answers the node's text line, ended by a
// line feed as the mixer does. Unknown nodes get no answer.
void answer_node(Context& context, const Message& message) {
  if (message.args.size() != 1 || message.args[0].kind() != Arg::Kind::kText) return;
  std::string_view path = message.args[0].as_text();
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string full = "/" + std::string(path);
  const auto values = context.store().node(full);
  if (!values || context.faults().scene.silent_nodes.contains(full)) return;
  std::string line = context.faults().node_text_without_slash ? std::string(path) : full;
  line += " " + *values + "\n";
  const char* address = context.faults().node_address_without_slash ? "node" : "/node";
  context.answer({address, {Arg::Text(std::move(line))}});
}

void install_node_handlers(Dispatcher& dispatcher) { dispatcher.on("/node", answer_node); }

}  // namespace x32sim
