// The calibration side of the PHY model (private to the model): the slicer
// threshold source, the correlator's bit alignment and the comparator's
// measurement routes.
#pragma once

#include <memory>

#include "phymodel/phy_model.hpp"

namespace phymodel::detail {

// Slicer thresholds: source 3, correlation mode off. Counter 3 counts the
// samples above the selected slicer DAC's code.
std::shared_ptr<CountSource> make_slicer_source();

// Misaligned correlation: source 4, correlation mode on, while the mixer's
// rotation leaves the correlator off its bit: half the samples agree. An
// aligned window falls through to the eye source.
std::shared_ptr<CountSource> make_alignment_source();

// Whether the calibration comparator is routed to the measurement of the
// window's DAC select (duty-cycle DACs) or to the IQ measurement (IQ sensing
// on). Without gates every route counts.
bool comparator_routed(const WindowState& w);

}  // namespace phymodel::detail
