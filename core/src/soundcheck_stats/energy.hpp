// The energy mean shared by the level metric and the analysis's bleed figures.
#pragma once

#include <span>

namespace korvala_core::soundcheck_stats::detail {

// 10·log10 of the mean of 10^(level/10); -120 without any level.
double energy_mean(std::span<const double> levels);

}  // namespace korvala_core::soundcheck_stats::detail
