/*
 * Decides whether a set of mixer labels is acceptable, with the same failure for a wrong count,
 * number, name or colour.
 */
#include <korvala_core/presentation/labels.hpp>

#include <veltra_support/text.hpp>

namespace korvala_core::presentation {
namespace {

bool valid_label(const Label& label) {
  const auto count = veltra_support::char_count(label.name);
  // A name without a count is refused just like one above 48.
  return count && *count <= 48 && !veltra_support::has_control(label.name) && label.color <= 15;
}

}  // namespace

veltra_support::Status Labels::validate(const Labels& labels) {
  const auto invalid = [] { return veltra_support::fail("Ongeldige mixerlabels"); };
  // These are upper limits: a set that lacks some numbers still passes.
  if (labels.channels.size() > 16 || labels.buses.size() > 10) return invalid();
  for (const auto& [channel, label] : labels.channels) {
    if (channel < 17 || channel > 32 || !valid_label(label)) return invalid();
  }
  for (const auto& [bus, label] : labels.buses) {
    if (bus < 1 || bus > 12 || bus == 7 || bus == 8 || !valid_label(label)) return invalid();
  }
  return {};
}

}  // namespace korvala_core::presentation
