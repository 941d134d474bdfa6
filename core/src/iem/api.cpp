// The listen-along paths of the app API: a prepare hands out a ticket that one start of the same
// requester may quote within 45 s, on the same connection, for the same plan.
#include <korvala_core/iem/api.hpp>

#include <array>
#include <chrono>

#include <korvala_core/api_values.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::iem {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr std::chrono::seconds kTicketLifetime{45};
constexpr const char* kLocked = "IEM-omschakelen is tijdens deze vergrendeling niet beschikbaar";

struct PathKeys {
  std::string_view path;
  std::array<std::string_view, 3> keys;
};

// Doubles as the list of known paths: one without a row is refused even if code below would handle
// it. Rows with fewer than three keys leave the rest empty.
constexpr std::array<PathKeys, 6> kPaths{{
    {"iem/status", {}},
    {"iem/choices", {}},
    {"iem/prepare", {"target"}},
    {"iem/start", {"target", "confirm", "ticket"}},
    {"iem/stop", {"confirm"}},
    {"iem/recover", {"proof", "confirm"}},
}};

bool keys_allowed(const json& body, const PathKeys& allowed) {
  if (!body.is_object()) return false;
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    // Empty entries are unused places in the row and are skipped, so a body with an empty key is
    // not accepted by accident.
    for (std::string_view name : allowed.keys) known = known || (!name.empty() && name == key);
    if (!known) return false;
  }
  return true;
}

// A missing or non-text value becomes an empty string, which is passed on to `prepare` as the
// target.
std::string text_member(const json& body, std::string_view key) {
  const json& value = member_or_null(body, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Takes the plan by value, so the caller's copy keeps its id. Two plans that differ only in their
// id then compare as equal.
json without_id(json plan) {
  if (plan.is_object()) plan.erase("id");
  return plan;
}

}  // namespace

Result<json> api(Context& context, const std::string& requester, std::string_view path, const json& body) {
  Manager& manager = context.manager;
  const std::unique_ptr<osc::X32>& x32 = context.x32;
  std::optional<Pending>& iem_pending = context.pending;
  std::string& connection_id = context.connection_id;
  const Data& data = context.data;
  const veltra_support::Clock& clock = context.clock;

  // Only stopping and reading the status are open to "admin" without a bus of its own; all other
  // requests need `bus` to accept the requester.
  const bool admin_path = requester == "admin" && (path == "iem/stop" || path == "iem/status");
  if (!admin_path) VELTRA_TRY(bus(requester));
  const PathKeys* row = nullptr;
  for (const PathKeys& candidate : kPaths) {
    if (candidate.path == path) row = &candidate;
  }
  if (row == nullptr) return fail("Onbekende IEM-functie");
  if (!keys_allowed(body, *row)) return fail("Onbekend veld in IEM-opdracht");

  if (path == "iem/status") return manager.status(requester);
  if (path == "iem/choices") {
    if (!x32) return fail("Verbind eerst met de mixer");
    return manager.choices(*x32, requester);
  }
  if (path == "iem/prepare") {
    VELTRA_TRY(context.host.editable());
    VELTRA_TRY(context.host.guard());
    if (!x32) return fail("Verbind eerst met de mixer");
    VELTRA_ASSIGN(json plan, manager.prepare(*x32, requester, text_member(body, "target")));
    const std::string ticket = veltra_support::uuid_v4();
    // There is one pending place, so a new prepare voids the previous ticket, whoever asked for
    // it. The plan is stored before the ticket is added, because `start` compares it with a fresh
    // plan that has none.
    iem_pending = Pending{ticket, requester, connection_id, plan, clock.steady_now()};
    plan["ticket"] = ticket;
    return plan;
  }

  const json& confirm = member_or_null(body, "confirm");
  // Start, stop and recover all pass here, and only a JSON true counts; the text "true" or the
  // number 1 is refused.
  if (!confirm.is_boolean() || !confirm.get<bool>()) return fail("Bevestig eerst het IEM-meeluisteren");
  if (context.storage_blocked) return fail(kLocked);

  if (path == "iem/start") {
    if (data.duck || data.band_lock) return fail(kLocked);
    if (!iem_pending) return fail("Controleer eerst de IEM-aansluiting; werk de app bij als die stap ontbreekt");
    const Pending pending = std::move(*iem_pending);
    // The ticket is spent before it is checked, so a wrong or late attempt uses it up too and a
    // new prepare is needed.
    iem_pending.reset();
    const json& ticket = member_or_null(body, "ticket");
    const bool valid = ticket.is_string() && ticket.get<std::string>() == pending.ticket &&
                       requester == pending.requester && pending.connection_id == connection_id &&
                       clock.steady_now() - pending.prepared_at <= kTicketLifetime;
    if (!valid) return fail("IEM-bevestiging verlopen of andere aanvrager; niets omgeschakeld");
    if (!x32) return fail("Mixer niet verbonden");
    const std::string target = text_member(body, "target");
    // The plan is made again and compared, because routing or mixer may have changed between
    // prepare and start.
    VELTRA_ASSIGN(const json fresh, manager.prepare(*x32, requester, target));
    if (without_id(fresh) != without_id(pending.plan)) {
      return fail("IEM-aansluiting of mixer intussen veranderd; niets omgeschakeld");
    }
    VELTRA_TRY(context.host.editable());
    VELTRA_TRY(context.host.guard());
    // `x32` refers to the context's own pointer, so it is tested again after the host calls and
    // before it is dereferenced.
    if (!x32) return fail("Mixer niet verbonden");
    auto started = manager.start(*x32, requester, target);
    // Renewed whether or not the start succeeded, so no ticket from before this attempt can match
    // the connection any more.
    connection_id = veltra_support::uuid_v4();
    return started;
  }

  if (!x32) return fail("Verbind eerst met de oorspronkelijke mixer; herstelpunt blijft bewaard");
  Result<json> answer = [&]() -> Result<json> {
    if (path == "iem/recover") return manager.recover(*x32, requester, member_or_null(body, "proof"));
    std::string member_name = requester;
    // An admin stop acts for the listener of the running session, since that member's routing has
    // to go back.
    if (requester == "admin" && manager.session) member_name = manager.session->listener;
    return manager.stop(*x32, member_name);
  }();
  // Also renewed after a failed stop or recovery, which voids any ticket still pending.
  connection_id = veltra_support::uuid_v4();
  return answer;
}

}  // namespace korvala_core::iem
