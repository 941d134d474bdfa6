#include <korvala_app_lib/core_link.hpp>

namespace korvala_app_lib {

namespace {

// This build carries no Controller yet: API calls get a clear refusal, the tick and the
// sleep/wake path find nothing to drive.
class UnbuiltCore final : public CoreLink {
 public:
  Access peer_tick() override { return Access::kGone; }
  Access suspend(bool) override { return Access::kGone; }
  Access report_visibility(bool) override { return Access::kGone; }
  Access api(const ApiCall&, veltra_support::Result<nlohmann::json>& answer) override {
    answer = veltra_support::fail("De mixerbediening is in deze versie nog niet beschikbaar");
    return Access::kDone;
  }
};

}  // namespace

veltra_support::Result<BuiltCore> build_core(const std::string&) {
  return BuiltCore{nullptr, std::make_shared<UnbuiltCore>()};
}

}  // namespace korvala_app_lib
