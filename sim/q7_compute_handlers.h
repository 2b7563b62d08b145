// The first chip's computing handlers: the 2x2 or 3x3 pooling of stride 2.
#pragma once

#include <memory>

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// Pools a feature in NHCW_8W4C from the input area of the pending SetFeatureAddr into its output
/// area (NHCW_8W4C or NHCW_16W16C), occupying the pooling unit: the maximum (padding -128) or
/// the average (padding 0) of 2x2 windows without padding or 3x3 windows with left padding. Other
/// kernels and paddings end with an "ERROR: " line and exit status 2.
void RunPooling(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
