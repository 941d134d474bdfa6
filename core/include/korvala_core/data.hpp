// The band data: everything the Controller keeps from one run to the next, stored in the data
// file "mixes.json" in this field order. Plain values; only touched under the Controller lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <korvala_core/bandhelper/display.hpp>
#include <korvala_core/global/lock.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/peer/config.hpp>
#include <korvala_core/presentation/labels.hpp>
#include <korvala_core/takeover/records.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core {

// Holds the persistent band state as one value and pairs it with a table, record_fields, that ties
// each member to its key in the file. Struct and table are separate lists, so a new member needs
// an entry in both: without the second it is still copied and compared but has no key in the file.
// Optional members keep "no value" distinct from an empty text or a zero.
struct Data {
  std::string song;
  std::vector<std::string> songs;
  std::map<std::string, bandhelper::Display> song_display;
  presentation::Labels mixer_labels;
  takeover::Profiles profiles;
  takeover::ActiveProfiles active_profiles;
  Mixes mixes;
  std::optional<Duck> duck;
  std::string scene_name;
  std::optional<std::string> device_role;
  std::optional<std::string> device_owner;
  std::optional<std::string> bridge_role;
  std::optional<std::string> suite_device_id;
  std::optional<OnlineRights> online_rights;
  std::optional<peer::Config> peer;
  std::string device_id;
  std::optional<global::Lock> band_lock;
  std::optional<takeover::Copy> recovery_copy;
  std::optional<takeover::Copy> recovery_last;
  std::optional<std::string> manager_id;
  // A bare integer, so the initializer matters: without it a default-initialized Data would hold
  // an indeterminate number here.
  std::uint8_t manager_protocol = 0;
  std::optional<bool> local_song_link;  // absent counts as on; left out of the file while absent
  // Compares memberwise, so new members join in by themselves. An absent local_song_link differs
  // from one holding true, although both count as on.
  bool operator==(const Data&) const = default;
};

namespace data_detail {
// Overwrites whatever the id holds, without looking at it first. It takes a reference and returns
// nothing so that its address can go into the device_id entry below.
inline void fresh_device_id(std::string& id) { id = new_device_id(); }
}  // namespace data_detail

// The unnamed tag carries only the type Data, which lets argument-dependent lookup find this
// overload in korvala_core.
constexpr auto record_fields(veltra_support::record::Tag<Data>) {
  using veltra_support::record::field;
  using veltra_support::record::Omit;
  // Five entries go without it: song, songs, profiles, mixes and scene_name.
  constexpr auto kDefault = veltra_support::record::Absent::kDefault;
  // Key and member pointer are independent: renaming a member leaves the file format alone, while
  // changing a string changes it.
  return std::tuple{field("song", &Data::song),
                    field("songs", &Data::songs),
                    field("song_display", &Data::song_display, kDefault),
                    field("mixer_labels", &Data::mixer_labels, kDefault),
                    field("profiles", &Data::profiles),
                    field("active_profiles", &Data::active_profiles, kDefault),
                    field("mixes", &Data::mixes),
                    field("duck", &Data::duck, kDefault),
                    field("scene_name", &Data::scene_name),
                    field("device_role", &Data::device_role, kDefault),
                    field("device_owner", &Data::device_owner, kDefault),
                    field("bridge_role", &Data::bridge_role, kDefault),
                    field("suite_device_id", &Data::suite_device_id, kDefault),
                    field("online_rights", &Data::online_rights, kDefault),
                    field("peer", &Data::peer, kDefault),
                    field("device_id", &Data::device_id, kDefault, Omit::kNever, &data_detail::fresh_device_id),
                    field("band_lock", &Data::band_lock, kDefault),
                    field("recovery_copy", &Data::recovery_copy, kDefault),
                    field("recovery_last", &Data::recovery_last, kDefault),
                    field("manager_id", &Data::manager_id, kDefault),
                    field("manager_protocol", &Data::manager_protocol, kDefault),
                    field("local_song_link", &Data::local_song_link, kDefault, Omit::kWhenEmpty)};
}

}  // namespace korvala_core
