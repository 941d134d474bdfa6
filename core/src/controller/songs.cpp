// The song paths of the app API (current song and song list) and the profile exchange.
#include <korvala_core/controller.hpp>

#include <cstdint>

#include <korvala_core/api_values.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// Counted in characters by truncate_chars, not in bytes.
constexpr std::size_t kTitleChars = 80;
// Upper limit of the stored list, kept by both replace_list and choose_song.
constexpr std::size_t kMaxSongs = 300;

// Trimmed, then cut to its first 80 characters; the cut title is not trimmed again.
std::string clean_title(const std::string& title) {
  return veltra_support::truncate_chars(veltra_support::trim(title), kTitleChars);
}

// Compares exactly, including case, so titles must have gone through clean_title before they are
// looked up here.
bool contains(const std::vector<std::string>& list, const std::string& title) {
  for (const auto& entry : list) {
    if (entry == title) return true;
  }
  return false;
}

// Builds the list aside and assigns it only after the checks. Blank titles are dropped silently,
// duplicates stay, and one element that text() refuses ends the whole request.
Status replace_list(Data& next, const json& body) {
  const json& list = member_or_null(body, "songs");
  if (!list.is_array()) return fail("Setlijst moet een lijst zijn");
  std::vector<std::string> titles;
  for (const json& element : list) {
    VELTRA_ASSIGN(std::string title, text(element, "Nummertitel"));
    title = clean_title(title);
    if (!title.empty()) titles.push_back(std::move(title));
  }
  // Counted after blanks are dropped: 301 entries of which one is blank leave 300 and pass, while
  // a list of only blanks is refused.
  if (titles.empty() || titles.size() > kMaxSongs) return fail("Setlijst moet 1 tot 300 titels bevatten");
  next.songs = std::move(titles);
  // Keeps the current song on the list. If the new list lacks it, the first title takes over;
  // front() is valid because an empty list was refused above.
  if (!contains(next.songs, next.song)) next.song = next.songs.front();
  return {};
}

// Choosing a title that is not on the list also appends it. A title already there can still be
// chosen when the list is full, since the limit is tested only before an append.
Status choose_song(Data& next, const json& body) {
  VELTRA_ASSIGN(std::string title, text(member_or_null(body, "title"), "Nummer"));
  title = clean_title(title);
  if (title.empty()) return fail("Nummer is leeg");
  if (!contains(next.songs, title)) {
    // A 301st title would make the next start set the whole data file aside.
    if (next.songs.size() >= kMaxSongs) return fail("Setlijst is vol: maximaal 300 titels");
    next.songs.push_back(title);
  }
  next.song = std::move(title);
  return {};
}

Status step_song(Data& next, const json& body) {
  const json& direction = member_or_null(body, "direction");
  std::int64_t step = 0;
  // A parsed 1 arrives as unsigned and a parsed -1 as signed, hence two branches. Other numbers,
  // fractions such as 1.0 and non-numbers leave step at 0 and are refused below.
  if (direction.is_number_unsigned()) {
    if (direction.get<std::uint64_t>() == 1) step = 1;
  } else if (direction.is_number_integer()) {
    const auto value = direction.get<std::int64_t>();
    if (value == 1 || value == -1) step = value;
  }
  if (step == 0) return fail("Nummerstap moet -1 of 1 zijn");
  if (next.songs.empty()) return fail("Setlijst is leeg; kies eerst een nummer");

  const auto count = static_cast<std::int64_t>(next.songs.size());
  // Stays 0 when the current song is not on the list, so a step forward then gives the second
  // title and a step back the last. With duplicates the first match counts.
  std::int64_t position = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (next.songs[static_cast<std::size_t>(i)] == next.song) {
      position = i;
      break;
    }
  }
  // The remainder of a negative number is negative in C++, so count is added before the second
  // one. With 3 titles, position 0 and step -1: -1 % 3 is -1, plus 3 is 2, the last title.
  const std::int64_t index = ((position + step) % count + count) % count;
  next.song = next.songs[static_cast<std::size_t>(index)];
  return {};
}

}  // namespace

// The change is worked out on a copy, so a refusal by a helper or by validate leaves data as it
// was. A path other than "song/list" and "song" counts as a step.
Result<json> Controller::song_api(std::string_view path, const json& body) {
  if (data.band_lock || data.duck) return fail("Herstel eerst de gezamenlijke luisterstand");
  if (follows_leading_app()) {
    return fail("Deze app volgt het nummer en de setlijst van beheer. Stop de bandkoppeling om lokaal te kiezen.");
  }

  Data next = data;
  if (path == "song/list") {
    VELTRA_TRY(replace_list(next, body));
  } else if (path == "song") {
    VELTRA_TRY(choose_song(next, body));
  } else {
    VELTRA_TRY(step_song(next, body));
  }
  // Only a record that the next start accepts may reach the file.
  VELTRA_TRY(validate(next));

  // The new record must be in data before the save, with the old one held aside so that
  // save_or_restore has something to put back.
  Data before = std::move(data);
  data = std::move(next);
  VELTRA_TRY(save_or_restore(std::move(before)));
  return json{{"song", data.song}, {"songs", data.songs}};
}

// Two forms: the admin gets the whole record without the keys below, a member only the own
// profiles together with the song and the list.
Result<json> Controller::profiles_export(const std::string& role, const std::string& member_name) const {
  if (role == "admin") {
    nlohmann::ordered_json whole = veltra_support::record::write_json(data);
    // Fields are left out by name, so a new field of Data lands in the admin export unless its key
    // is added here. Erasing an absent key does nothing.
    for (const char* key :
         {"peer", "device_id", "band_lock", "recovery_copy", "recovery_last", "manager_id", "manager_protocol"}) {
      whole.erase(key);
    }
    return veltra_support::record::to_value(whole);
  }

  json profiles = json::object();
  for (const auto& [song, members] : data.profiles) {
    // Songs for which this member holds no slots are skipped, so "profiles" can be an empty object
    // but holds no empty songs.
    auto own = members.find(member_name);
    if (own == members.end() || own->second.empty()) continue;
    json slots = json::object();
    for (const auto& [slot, mix] : own->second) {
      slots[slot] = veltra_support::record::to_value(veltra_support::record::write_json(mix));
    }
    profiles[song] = std::move(slots);
  }
  return json{{"format", "korvala-personal-1"},
              {"member", member_name},
              {"song", data.song},
              {"songs", data.songs},
              {"profiles", std::move(profiles)}};
}

// Both ways out are refusals. The editable() test goes first so that its more specific reason wins
// over the general one.
Result<json> Controller::profiles_import() {
  VELTRA_TRY(editable());
  return fail("Kies eerst simulatie om profielen te importeren");
}

}  // namespace korvala_core
