// The limit of 300 personal profiles over the band link: a band simulator plays the leading app
// and answers a member app's restore with a package of 301 names, then of 300. The simulator
// seals its whole reply before it says hello (it chooses the session's nonce itself), so the
// member's wait for the reply never depends on how fast a busy machine builds a large package;
// the member checks the package after reading it, when no time limit runs.
#include <gtest/gtest.h>

#include <future>

#include "peer/band_fixture.hpp"

#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/wire.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_support/random.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::testing {
namespace {

using nlohmann::json;

const std::string kCode = "5e1f0c2b8e3d4a4c9b7a1e2d3c4b5a69";

// One connection served as a leading app that answers with `data`; the request it got.
class LeaderSimulator {
 public:
  LeaderSimulator() {
    auto listener = veltra_network::TcpListener::bind_loopback(0);
    EXPECT_TRUE(listener.ok());
    if (listener.ok()) listener_ = std::move(*listener);
  }
  std::uint16_t port() const { return *listener_.local_port(); }

  std::future<json> answer_once(const json& data) {
    const std::string nonce = veltra_support::uuid_v4();
    auto sealed = peer::seal(kCode, json{{"coordinator", coordinator}, {"data", data}, {"nonce", nonce}});
    EXPECT_TRUE(sealed.ok());
    auto text = peer::canonical_text(sealed.ok() ? *sealed : json());
    EXPECT_TRUE(text.ok() && text->size() <= peer::kMaxFrameBytes);
    const auto n = static_cast<std::uint32_t>(text.ok() ? text->size() : 0);
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += text.ok() ? *text : std::string();
    return std::async(std::launch::async, [this, nonce, frame = std::move(frame)]() -> json {
      auto accepted = listener_.accept(std::chrono::milliseconds(30000));
      if (!accepted.ok() || !accepted->has_value()) return "no connection";
      auto& stream = **accepted;
      if (!peer::timeouts(stream).ok()) return "no time limits";
      if (!peer::send(stream, json{{"coordinator", coordinator}, {"nonce", nonce}}).ok()) return "no hello";
      auto request = peer::receive(stream);
      if (!request.ok()) return request.error();
      if (stream.write_all(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(),
                           stream.write_deadline()) != veltra_network::IoStatus::kOk) {
        return "no reply";
      }
      auto opened = peer::open(kCode, (*request)["signed"]);
      if (!opened.ok()) return opened.error();
      return (*opened)["data"];
    });
  }

  const std::string coordinator = veltra_support::uuid_v4();

 private:
  veltra_network::TcpListener listener_;
};

class ProfileLimit : public BandTest {};

TEST_F(ProfileLimit, MemberRefusesARestoreOf301Names) {
  if (outer()) return;
  LeaderSimulator leader;
  auto member = make_app("Velko");
  ASSERT_OK(member->call("peer/join", json{{"host", "127.0.0.1"}, {"port", leader.port()}, {"code", kCode}}));
  const auto [scene, mix] = member->with([](Controller& c) {
    return std::pair{c.scene_digest(), veltra_support::record::write_value(c.data.mixes.at("Velko"))};
  });
  json many = json::object();
  for (int i = 0; i < 301; ++i) many["N" + std::to_string(i)] = json{{"A", mix}};
  const auto reply = [&](const json& profiles) {
    return json{{"display_protocol", 5}, {"scene", scene}, {"coordinator", leader.coordinator},
                {"songs", {"Intro", "Slot"}}, {"song", "Slot"}, {"profiles", profiles}};
  };

  const std::string before = member->file_text();
  auto asked = leader.answer_once(reply(many));
  second({member.get()});
  const json request = asked.get();
  EXPECT_EQ(request["member"], "Velko");
  EXPECT_EQ(request["restore"], true) << request.dump();
  const json refused = *member->call("peer/status");
  EXPECT_EQ(refused["error"], "Te veel of ongeldige bandprofielen");
  EXPECT_EQ(refused["connected"], false);
  // Nothing of the refused reply is kept: not its songs, not its leading app.
  EXPECT_EQ(member->file_text(), before);
  EXPECT_TRUE(member->with([](Controller& c) { return c.personal_profiles("Velko"); }).empty());

  // 300 names pass: the member still asks for its copy, and installs it with the reply.
  many.erase("N0");
  asked = leader.answer_once(reply(many));
  second({member.get()});
  EXPECT_EQ(asked.get()["restore"], true);
  const json accepted = *member->call("peer/status");
  EXPECT_EQ(accepted["error"], nullptr) << accepted.dump();
  EXPECT_EQ(accepted["connected"], true);
  EXPECT_EQ(member->with([](Controller& c) { return c.personal_profiles("Velko"); }), many);
  EXPECT_EQ(member->file_json()["song"], "Slot");
  EXPECT_EQ(member->file_json()["manager_id"], leader.coordinator);
}

}  // namespace
}  // namespace korvala_core::testing
