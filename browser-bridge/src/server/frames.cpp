/*
 * Turns the text frames of a web session into requests and builds the replies to them.
 * `read_frame` parses strictly, and `RequestLedger::admit` then checks order and identity before
 * it looks at the request itself. Its outcome is a new request, the cached reply to one already
 * answered, or a refusal to run one twice. The replies it can send again are those handed to
 * `cache`, so that call has to follow the handling of a request.
 */
#include <veltra_browser_bridge/server/frames.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include <veltra_support/record.hpp>
#include <veltra_support/uuid_text.hpp>

namespace veltra_browser_bridge::server {

namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::record::Node;

// A key given twice would let two readers of one frame see different requests.
bool has_repeated_key(const Node& node) {
  if (node.kind == Node::Kind::kArray) {
    return std::any_of(node.items.begin(), node.items.end(), has_repeated_key);
  }
  if (node.kind != Node::Kind::kObject) return false;
  std::set<std::string_view> keys;
  for (const auto& member : node.members) {
    // Each object has its own key set: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused at any
    // depth.
    if (!keys.insert(member.key).second || has_repeated_key(member.value)) return true;
  }
  return false;
}

// Takes non-negative whole numbers, whether held as signed or unsigned; -1, 3.0 and "3" give none.
std::optional<std::uint64_t> sequence_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> read_frame(FrameKind kind, std::string_view payload) {
  if (kind != FrameKind::kText) return fail(kNotTextText);
  auto node = veltra_support::record::parse(payload);
  // Checked on the parsed tree, because a JSON object value keeps a single member per key and the
  // repeat would no longer show.
  if (!node.ok() || has_repeated_key(*node)) return fail(kBadFrameText);
  return veltra_support::record::to_value(veltra_support::record::to_ordered(*node));
}

bool parses_as_request_id(std::string_view text) {
  return veltra_support::is_uuid(text, veltra_support::UuidForm::kFourFormsAnyCaseUrn);
}

nlohmann::json reply_value(const std::string& id, nlohmann::json value) {
  return {{"type", "reply"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
}

nlohmann::json reply_error(const std::string& id, std::string_view error) {
  return {{"type", "reply"}, {"id", id}, {"ok", false}, {"error", error}};
}

Result<Admission> RequestLedger::admit(const nlohmann::json& frame) {
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!frame.is_object()) return nullptr;
    const auto found = frame.find(key);
    return found == frame.end() ? nullptr : &*found;
  };
  const auto* seq_value = member("seq");
  const auto seq = seq_value == nullptr ? std::nullopt : sequence_of(*seq_value);
  if (!seq) return fail("Berichtvolgorde ontbreekt");
  const auto* epoch = member("epoch");
  // Numbers must rise but may skip: after 7, another 7 is refused and both 8 and 12 are taken. A
  // number from another epoch is refused whatever its size.
  if (epoch == nullptr || !epoch->is_string() || epoch->get_ref<const std::string&>() != epoch_ || *seq <= last_seq_) {
    return fail("Oud of herhaald webbericht geweigerd");
  }
  // The number is used up from here on, even if a later check refuses the frame.
  last_seq_ = *seq;
  const auto* id_value = member("id");
  if (id_value == nullptr || !id_value->is_string() || !parses_as_request_id(id_value->get_ref<const std::string&>())) {
    return fail("Berichtidentiteit ongeldig");
  }
  Admission admission;
  const auto& id = id_value->get_ref<const std::string&>();
  // Searched before `seen_`, which also holds the answered ids; the other way round, a repeat
  // would get the error instead of its reply.
  for (const auto& [cached_id, reply] : replies_) {
    if (cached_id == id) {
      admission.kind = Admission::Kind::kResend;
      admission.reply = reply;
      return admission;
    }
  }
  // The id was taken before but has no cached reply: it is still being handled, was refused below,
  // or its reply has been pushed out. It is not run again.
  if (!seen_.insert(id)) {
    admission.kind = Admission::Kind::kRepeated;
    admission.reply = reply_error(id, kAlreadyDoneText);
    return admission;
  }
  if (seen_.size() > kMaxRequestIds) return fail("Vernieuw de webverbinding; opdrachten worden niet herhaald");
  const auto* path = member("path");
  // The path must be shorter than the limit; one of exactly that size is refused.
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().size() >= kPathLimitBytes) {
    return fail("Webfunctie ontbreekt");
  }
  const auto* body = member("body");
  if (body == nullptr || !body->is_object()) return fail("Webbericht moet een object zijn");
  const auto* context = member("context");
  admission.request = Request{id, path->get<std::string>(), *body, context == nullptr ? nlohmann::json() : *context};
  return admission;
}

// The oldest reply goes first once the cache is full; its id stays in `seen_`, so a late repeat is
// still not run.
void RequestLedger::cache(const std::string& id, nlohmann::json reply) {
  replies_.emplace_back(id, std::move(reply));
  while (replies_.size() > kReplyCacheSize) replies_.pop_front();
}

}  // namespace veltra_browser_bridge::server
