// The recovery records through which the band's state survives the loss of its leading app:
// the recovery point (`Snapshot`), its packed form (`Envelope`), where a copy came from
// (`Origin`) and the stored copy (`Copy`). Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <korvala_core/global/lock.hpp>
#include <korvala_core/mix.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::takeover {

// song title -> member name -> slot ("A"/"B") -> mix
using Profiles = std::map<std::string, std::map<std::string, std::map<std::string, Mix>>>;
// song title -> member name -> slot or none
using ActiveProfiles = std::map<std::string, std::map<std::string, std::optional<std::string>>>;

struct Snapshot {
  std::uint8_t schema = 1;
  std::string scene;  // digest of the band configuration
  global::Lock lock;
  Duck duck;
  std::string song;
  std::vector<std::string> songs;
  Profiles profiles;
  ActiveProfiles active_profiles;
  bool operator==(const Snapshot&) const = default;
};

struct Envelope {
  std::string digest;  // SHA-256 of the snapshot's JSON text, 64 lower-case hex digits
  std::string data;    // gzip of that text in standard base64
  bool operator==(const Envelope&) const = default;

  static veltra_support::Result<Envelope> pack(const Snapshot& snapshot);
  // The transport form and the digest only; whether the point fits the band is checked elsewhere.
  static veltra_support::Result<Snapshot> unpack(const Envelope& envelope);
};

struct Origin {
  std::string host;  // dotted-decimal IPv4, checked when read
  std::uint16_t port = 0;
  std::optional<std::string> device;
  bool operator==(const Origin&) const = default;

  // "Oorspronkelijke beheerverbinding ongeldig" unless it can be a leading app on the band's network.
  static veltra_support::Status validate(const Origin& origin);
};

struct Copy {
  Envelope envelope;
  Origin origin;
  bool adopted = false;
  bool operator==(const Copy&) const = default;
};

// The hand-over packet: what a replacement leading app needs to take over the lead.
struct Packet {
  std::uint8_t schema = 1;
  std::string scene;
  std::optional<Origin> origin;
  std::optional<Envelope> checkpoint;
  std::string song;
  std::vector<std::string> songs;
  Profiles profiles;
  ActiveProfiles active_profiles;
  Mixes mixes;
  bool operator==(const Packet&) const = default;
};

inline constexpr const char* kPacketFormat = "korvala-recovery-1";
inline constexpr std::size_t kMaxPacketBytes = 2097152;

// {"format", "digest": the band link digest of the payload, "payload": the packet}.
nlohmann::json export_packet(const Packet& packet);
// The format checks of an exported packet ("Herstelpakket onvolledig of gewijzigd") and its
// payload read as a packet ("Herstelpakket ongeldig").
veltra_support::Result<Packet> accept_packet(const nlohmann::json& exported);

// The body's optional port under `key`: a whole number 1 to 65535, else "Herstelpoort ongeldig".
veltra_support::Result<std::uint16_t> port(const nlohmann::json& body, std::string_view key, std::uint16_t fallback);

namespace detail {
using veltra_support::record::Absent;
using veltra_support::record::field;
using veltra_support::record::RecordOptions;
using veltra_support::record::Tag;
}  // namespace detail

constexpr detail::RecordOptions kStrictRecord{.deny_unknown = true, .exact_array = true};

constexpr auto record_fields(detail::Tag<Snapshot>) {
  using detail::field;
  return std::tuple{field("schema", &Snapshot::schema),     field("scene", &Snapshot::scene),
                    field("lock", &Snapshot::lock),         field("duck", &Snapshot::duck),
                    field("song", &Snapshot::song),         field("songs", &Snapshot::songs),
                    field("profiles", &Snapshot::profiles), field("active_profiles", &Snapshot::active_profiles)};
}
constexpr detail::RecordOptions record_options(detail::Tag<Snapshot>) { return kStrictRecord; }

constexpr auto record_fields(detail::Tag<Envelope>) {
  using detail::field;
  return std::tuple{field("digest", &Envelope::digest), field("data", &Envelope::data)};
}
constexpr detail::RecordOptions record_options(detail::Tag<Envelope>) { return kStrictRecord; }

constexpr auto record_fields(detail::Tag<Copy>) {
  using detail::field;
  return std::tuple{field("envelope", &Copy::envelope), field("origin", &Copy::origin),
                    field("adopted", &Copy::adopted)};
}
constexpr detail::RecordOptions record_options(detail::Tag<Copy>) { return kStrictRecord; }

constexpr auto record_fields(detail::Tag<Packet>) {
  using detail::Absent;
  using detail::field;
  return std::tuple{field("schema", &Packet::schema),
                    field("scene", &Packet::scene),
                    field("origin", &Packet::origin, Absent::kDefault),
                    field("checkpoint", &Packet::checkpoint, Absent::kDefault),
                    field("song", &Packet::song),
                    field("songs", &Packet::songs),
                    field("profiles", &Packet::profiles),
                    field("active_profiles", &Packet::active_profiles),
                    field("mixes", &Packet::mixes)};
}
constexpr detail::RecordOptions record_options(detail::Tag<Packet>) { return kStrictRecord; }

}  // namespace korvala_core::takeover

namespace veltra_support::record {

// The host must be dotted-decimal IPv4 text.
template <>
struct Codec<korvala_core::takeover::Origin> {
  static Status read(const Node& node, korvala_core::takeover::Origin& out);
  static nlohmann::ordered_json write(const korvala_core::takeover::Origin& origin);
};

}  // namespace veltra_support::record
