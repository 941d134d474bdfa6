// The Controller as the assistant's tools see it: the adapter that hands the member tools and
// the technical tools the app's conditions, checks and operations. Built on the stack by the
// entries, under the Controller lock.
#pragma once

#include <korvala_core/controller.hpp>
#include <korvala_core/ruvo_actions/member_tools.hpp>
#include <korvala_core/ruvo_admin/admin.hpp>

namespace korvala_core {

// Nested in Controller so that it can reach the private state there. It keeps only a reference, so
// an instance must not outlive the Controller or the entry call that built it.
class Controller::RuvoHost final : public ruvo_admin::Host {
 public:
  explicit RuvoHost(Controller& controller) : c_(controller) {}

  // These two are no overrides: an entry calls them on the concrete adapter to get the parts that
  // go along with the Host interface.
  ruvo_actions::Parts member_tools();
  ruvo_admin::Parts admin_tools();

  bool soundcheck_fenced() const override;
  bool paused() const override;
  bool mixer_connected() const override;
  bool live_error() const override;
  // Declared to return a reference, as are mixer_host and data_file. A caller that still needs the
  // old value after connecting or disconnecting must take a copy first.
  const std::string& connection_id() const override;
  const std::optional<std::string>& mixer_host() const override;
  std::optional<std::string> device_owner() const override;
  bool explicit_beheer() const override;
  veltra_support::Status editable_base() override;
  veltra_support::Status guard() override;
  veltra_support::Status sync_read(const std::string& member) override;
  veltra_support::Status read_fx(const std::string& member) override;
  nlohmann::json fx_view(const std::string& member) override;
  // The name equals that of the Controller method. Inside this class an unqualified call finds the
  // override itself, so a forwarding body has to go through c_ or it recurses without end.
  veltra_support::Result<nlohmann::json> ruvo_read(const std::string& member, bool beheer_view,
                                                   const nlohmann::json& body) override;
  veltra_support::Result<nlohmann::json> change_selected(const std::string& member,
                                                         const nlohmann::json& body) override;
  veltra_support::Result<nlohmann::json> master(const std::string& member, const nlohmann::json& body) override;
  veltra_support::Result<nlohmann::json> fx_change_selected(const std::string& member,
                                                            const nlohmann::json& body) override;

  // A raw pointer passes no ownership. Elsewhere the Controller treats x32 as null while no mixer
  // is linked, so callers must test before use.
  osc::X32* mixer() const override;
  std::optional<std::string> local_role() const override;
  bool storage_blocked() const override;
  void set_live_error(std::string message) override;
  void set_user(std::optional<std::string> user) override;
  const std::filesystem::path& data_file() const override;
  const veltra_support::Clock& clock() const override;
  veltra_support::Status peer_connect_guard(const nlohmann::json& body) const override;
  veltra_support::Result<nlohmann::json> connect_target(const std::string& role, const std::string& host,
                                                        osc::Ipv4 address, std::uint16_t port) override;
  void disconnect_mixer() override;
  veltra_support::Result<nlohmann::json> scene_backup_api(std::string_view path, const nlohmann::json& body) override;
  veltra_support::Result<nlohmann::json> iem_api(const std::string& requester, std::string_view path,
                                                 const nlohmann::json& body) override;
  veltra_support::Result<nlohmann::json> switch_user(const std::string& role, const nlohmann::json& body) override;

 private:
  // Constness stops at a reference: a const method of this adapter can still call non-const
  // Controller methods, and the compiler will not object.
  Controller& c_;
};

}  // namespace korvala_core
