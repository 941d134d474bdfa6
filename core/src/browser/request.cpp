// A member's web request, the web view and the browser context that binds a change to it.
#include <korvala_core/browser/request.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <korvala_core/fx/api.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::browser {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// The limit is inclusive: a context of exactly 5000 ms old still passes, one of 5001 ms does not.
constexpr std::uint64_t kContextLifetimeMs = 5000;
constexpr const char* kOwnMixOnly = "Deze webkoppeling bedient alleen je eigen mix";
constexpr const char* kReadOnly = "Deze brug kan de mix alleen uitlezen";
constexpr const char* kContextInvalid = "Mixcontext ongeldig";
constexpr const char* kContextChanged = "Mixer, nummer of verbinding is veranderd; haal de actuele standen op";
// The fixture-controls flag of the status lights, which the web app never shows.
constexpr bool kWithFixtureControls = true;

struct WebPath {
  std::string_view path;
  std::array<std::string_view, 4> keys;  // unused places stay empty
};

// The paths a web member may use with the body keys each accepts ("recorder/state" takes any).
constexpr std::array<WebPath, 15> kWebPaths = {{
    {"state", {"member"}},
    {"iem/status", {}},
    {"iem/choices", {}},
    {"iem/prepare", {"target"}},
    {"iem/start", {"target", "confirm", "ticket"}},
    {"iem/stop", {"confirm"}},
    {"iem/recover", {"proof", "confirm"}},
    {"mix/send", {"member", "channel", "patch"}},
    {"mix/master", {"member", "target_member", "db", "delta_db"}},
    {"mix/group", {"member", "group", "delta_db", "level_db"}},
    {"mix/fx", {"member", "fx", "patch"}},
    {"mix/undo", {"member"}},
    {"profile/save", {"member", "song", "slot"}},
    {"profile/load", {"member", "song", "slot", "snapshot"}},
    {"profile/compare", {"member", "song", "slot"}},
}};

// A clock set before 1970 gives 0, because a negative count cast to unsigned would become a huge
// time.
std::uint64_t unix_millis(const veltra_support::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Uses the URL alphabet and drops the padding: a 32-byte tag becomes 44 base64 characters with one
// '=' at the end, so 43 remain.
std::string base64url(std::string_view bytes) {
  std::string text = veltra_support::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::string> unbase64url(std::string_view text) {
  // Base64 without padding leaves a remainder of 0, 2 or 3 characters; a remainder of 1 cannot
  // hold a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  // Padding in the input is refused along with other foreign characters. The padding is put back
  // afterwards, so 43 characters get one '=' and reach the 44 that the decoder is given.
  for (const char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) standard.push_back(c);
    else if (c == '-') standard.push_back('+');
    else if (c == '_') standard.push_back('/');
    else return std::nullopt;
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return veltra_support::base64_decode(standard);
}

std::optional<std::uint64_t> context_millis(std::string_view text) {
  // One leading plus sign is dropped here because from_chars does not take it. A second sign, a
  // minus or a plus without digits fails the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines pass the digit test but do not fit in 64 bits; from_chars reports that and the
  // time is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The body's "member" and "target_member", where present, must name the edit target.
Status names_target(const json& body, const std::string& target) {
  // An absent key passes, but a key that is present with null or another non-string value is
  // refused like a wrong name.
  for (const char* key : {"member", "target_member"}) {
    const auto it = body.find(key);
    if (it != body.end() && (!it->is_string() || it->get<std::string>() != target)) return fail(kOwnMixOnly);
  }
  return {};
}

Status keys_allowed(const WebPath& entry, const json& body) {
  for (const auto& [key, value] : body.items()) {
    // The unused places of a row are empty, so an empty body key would match one of them without
    // the last condition. A row without keys, such as "iem/status", accepts only an empty body.
    const bool known = std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end() && !key.empty();
    if (!known) return fail("Onbekend veld in webopdracht");
  }
  return {};
}

}  // namespace

std::optional<std::string> role(const Data& data, bool explicit_beheer, const std::optional<std::string>& owner) {
  // The stored roles count unfiltered here, "admin" included, and the bridge role goes before the
  // device role.
  if (!data.online_rights || explicit_beheer) {
    if (data.bridge_role) return data.bridge_role;
    return data.device_role;
  }
  // With online rights but no Beheer right the browsers never see "admin".
  if (data.bridge_role && is_member(*data.bridge_role)) return data.bridge_role;
  if (owner) return owner;
  if (data.device_role && is_member(*data.device_role)) return data.device_role;
  return std::nullopt;
}

// Binds a browser context to the situation in which it was given out. The tag covers the
// connection, member, time, mixer, storage block, song, attenuation, band lock, peer link and
// listen-along session, so a change in one of them gives another tag and the old context stops
// matching. The answer is the raw 32 bytes of the HMAC, not text.
std::string mac(const Situation& s, const std::string& member_name, std::uint64_t millis) {
  using veltra_support::record::write_value;
  const Data& data = s.data;
  const std::string& context_key = s.context_key;
  // As a JSON array the fields keep their borders: ["ab","c"] and ["a","bc"] give different text,
  // where plain joining would not. The order of the fields is part of what is signed.
  const json bound = json::array({
      "veltra-mix-context-1",
      s.connection_id,
      member_name,
      millis,
      s.x32 && s.mixer_host ? json(*s.mixer_host) : json(nullptr),
      s.x32 != nullptr,
      s.storage_blocked,
      data.song,
      data.duck.has_value(),
      data.band_lock ? write_value(*data.band_lock) : json(nullptr),
      data.peer ? write_value(*data.peer) : json(nullptr),
      s.listen_along ? json(s.listen_along->id) : json(nullptr),
  });
  // The replace handler puts a substitute character in place of invalid UTF-8, on which dump would
  // otherwise throw.
  const std::string text = bound.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto tag = veltra_support::hmac_sha256(context_key, text);
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

Status check_context(const Host& host, const Situation& s, const std::string& member_name,
                     const std::optional<std::string>& context) {
  // A context has the form time, dot, tag. An absent context takes the same way out as one without
  // a dot, which is why it can be dereferenced below.
  const auto dot = context ? context->find('.') : std::string::npos;
  if (dot == std::string::npos) return fail("Lees eerst de actuele mix terug");
  const std::string_view text = *context;
  const auto millis = context_millis(text.substr(0, dot));
  if (!millis) return fail(kContextInvalid);
  const std::uint64_t now = unix_millis(s.clock);
  // A time in the future is refused first, otherwise the unsigned subtraction would wrap. With now
  // at 10000, a context of 5000 passes and one of 4999 has expired.
  if (*millis > now || now - *millis > kContextLifetimeMs) {
    return fail("Mixweergave is verlopen; haal de actuele standen op");
  }
  const auto tag = unbase64url(text.substr(dot + 1));
  if (!tag) return fail(kContextInvalid);
  // The tag is made again from the situation of this moment, with the member and time of the
  // request. The length is tested before the comparison, which takes constant time so that its
  // duration does not tell how much of a guess was right.
  if (tag->size() != 32 || !veltra_support::constant_time_equal(*tag, host.context_mac(member_name, *millis))) {
    return fail(kContextChanged);
  }
  return {};
}

Result<json> state(Parts& p, const std::string& member_name, bool writable) {
  const Situation& s = p.situation;
  const Data& data = s.data;
  iem::Manager& iem = p.iem;
  // The session is brought up to date with the mixer first, because the edit target is read from
  // it right after.
  if (s.x32) iem.observe(*s.x32);
  // The view shows the mix being listened to only when this member is the listener; in a session
  // of someone else the member keeps seeing the own mix.
  const std::string target = iem.edit_target() && iem.session && iem.session->listener == member_name
                                 ? *iem.edit_target()
                                 : member_name;
  VELTRA_ASSIGN(json view, p.host.state(target));
  const bool listening = target != member_name;
  // The host's state is made for the target, so while listening along the owner is set back to the
  // member who asked.
  view["device_owner"] = member_name;
  view["beheer_device"] = false;
  view["ruvo_notice"] = p.host.ruvo_notice(member_name);
  view["temporary_view"] = listening;
  view["iem"] = iem.status(member_name);
  view["iem_mix_editable"] = listening;
  // These parts of the app's state are taken out, and the management rights below are forced to
  // false, so a web member gets neither.
  for (const char* key : {"band_lock", "recovery", "checked_recovery_available", "peer", "ruvodezoru", "bridge_role"}) {
    view.erase(key);
  }
  for (const char* key : {"can_manage", "can_connect", "can_manage_song", "global_listen_available"}) {
    view[key] = false;
  }
  // A listen-along session or its load error blocks editing, except for the listener, who may edit
  // the mix being listened to. The other conditions hold for both.
  const bool editable = writable && s.x32 != nullptr && !s.storage_blocked && !p.live_error && !data.duck &&
                        !data.band_lock && ((!iem.session && !iem.load_error) || listening);
  // Read once for both the visible time and the signed time; two readings could differ by a
  // millisecond and the context would never match.
  const std::uint64_t now = unix_millis(s.clock);
  view["browser_context"] = std::to_string(now) + "." + base64url(p.host.context_mac(member_name, now));
  view["can_control"] = editable;
  view["bridge_readonly"] = !editable;
  // A missing or non-object "fx" is replaced first, because setting a key on a number or text
  // would throw.
  if (!view["fx"].is_object()) view["fx"] = json::object();
  view["fx"]["can_control"] = editable && fx::target_allowed(iem, member_name, target);
  return view;
}

// Handles one web request. The order matters: the pause goes before everything, the lights and
// inspection answer before the soundcheck fence, and the reading paths return before the context
// is asked for. A change has to pass the path table, the write right and the context before it
// reaches the host.
Result<json> request(Parts& p, const std::string& member_name, bool writable, std::string_view path,
                     const json& body, const std::optional<std::string>& context) {
  const Situation& s = p.situation;
  const Data& data = s.data;
  iem::Manager& iem = p.iem;
  if (p.paused || p.confirm_pending) return fail("App gepauzeerd; open de native app opnieuw");
  if (!is_member(member_name) || !body.is_object()) return fail("Koppel eerst je persoonlijke mix");
  if (path == "inspect/read") return p.host.inspect(member_name, body);
  if (path == "status/lights") {
    VELTRA_TRY(p.lights.refresh(body));
    // During a soundcheck only the cached lights are given, without handing the mixer over.
    if (p.host.soundcheck_fenced()) return p.lights.cached(s.clock, !kWithFixtureControls);
    return p.lights.state(s.clock, s.x32.get(), !kWithFixtureControls);
  }
  if (p.host.soundcheck_fenced() && path != "state" && path != "recorder/state") {
    return fail("Soundcheck bezig: bediening tijdelijk vergrendeld");
  }
  if (path.starts_with("startmix/")) {
    // The three startmix paths that act need the write right and a fresh context; "startmix/state"
    // needs neither. All four are refused during a listen-along session.
    if (path == "startmix/load" || path == "startmix/undo" || path == "startmix/prepare") {
      if (!writable) return fail("Deze webkoppeling kan alleen uitlezen");
      VELTRA_TRY(p.host.check_context(member_name, context));
    } else if (path != "startmix/state") {
      return fail("Deze webkoppeling bedient alleen je eigen startmix");
    }
    if (iem.session || iem.load_error) return fail("Keer eerst terug naar je eigen IEM-mix");
    return p.host.startmix(member_name, path, body);
  }

  // The same choice of target as in state(), so a change lands on the mix that the view showed.
  const auto listened = iem.edit_target();
  const std::string target =
      listened && iem.session && iem.session->listener == member_name ? *listened : member_name;
  // Compared with the target, not with the sender: a listener has to name the member being
  // listened to, and the own name is then refused.
  VELTRA_TRY(names_target(body, target));

  if (path == "recorder/control") return fail("Quenmar bedienen is alleen voor Beheer in Korvala-native");
  if (path == "recorder/state") {
    const auto at = std::find(data.songs.begin(), data.songs.end(), data.song);
    // The place counts from 1, so the third song gives 3. A current song that is not in the list
    // also gives 1.
    const std::uint64_t place = at == data.songs.end() ? 1 : static_cast<std::uint64_t>(at - data.songs.begin()) + 1;
    VELTRA_ASSIGN(json answer, p.recorder.api(path, body, data.song, place));
    // Whatever the recorder answers, the web view shows its controls as unavailable.
    for (const char* key : {"can_control", "can_start", "can_stop"}) answer[key] = false;
    return answer;
  }
  const auto entry =
      std::find_if(kWebPaths.begin(), kWebPaths.end(), [&](const WebPath& row) { return row.path == path; });
  if (entry == kWebPaths.end()) return fail("Deze functie is niet beschikbaar via de webbrug");
  VELTRA_TRY(keys_allowed(*entry, body));

  // Reading the state needs no context, since this answer is what hands one out.
  if (path == "state") return p.host.web_view(member_name, writable);
  if (path == "iem/status" || path == "iem/choices" || path == "iem/prepare") {
    return p.host.listen_along(member_name, path, body);
  }
  // Comparing a profile changes nothing and passes without the write right, but it still needs a
  // valid context below.
  if (path != "profile/compare" && (!writable || s.storage_blocked || p.live_error)) return fail(kReadOnly);
  VELTRA_TRY(p.host.check_context(member_name, context));
  if (path.starts_with("profile/")) {
    // The body has to name the current song, so that a page still showing the previous song cannot
    // save or load under the new one.
    const auto song = body.find("song");
    if (song == body.end() || !song->is_string() || song->get<std::string>() != data.song) {
      return fail("De nummertitel is veranderd; lees eerst opnieuw");
    }
  }

  Result<json> result = fail("Deze functie is niet beschikbaar via de webbrug");
  // Only start, stop and recover get here; the reading paths under "iem/" have returned above.
  // They go by the member's own name, while the mix and profile paths go by the target.
  if (path.starts_with("iem/")) {
    result = p.host.listen_along(member_name, path, body);
  } else if (path == "mix/send") {
    result = p.host.change_send(target, body);
  } else if (path == "mix/master") {
    result = p.host.change_master(target, body);
  } else if (path == "mix/group") {
    result = p.host.change_group(target, body);
  } else if (path == "mix/fx") {
    if (!fx::target_allowed(iem, member_name, target)) {
      return fail("FX-bediening vraagt je eigen mix of een bevestigde IEM-meeluistermix");
    }
    result = p.host.change_fx(target, body);
  } else if (path == "mix/undo") {
    result = p.host.undo(target);
  } else {
    result = p.host.profile(target, path, body);
  }
  if (!result.ok()) return result;
  // Built after the change, so the browser gets the new levels together with a fresh context for
  // its next change.
  VELTRA_ASSIGN(json view, p.host.web_view(member_name, writable));
  return json{{"result", std::move(*result)}, {"state", std::move(view)}};
}

}  // namespace korvala_core::browser
