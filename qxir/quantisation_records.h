// The quantisation records a read model must carry before any tool trusts their counts.
#pragma once

#include <memory>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::qxir {

/// Refuses a model whose layers leave out a quantisation record that their values need, or hold
/// one of a length that fits no reading of it: every integer input and output of an addition,
/// subtraction or multiplication (kinds 10, 25, 9) carries one shift or one per channel of its
/// innermost axis, and a floating-point one none, one, or one per channel; the scales and shifts
/// of a scaled rectifier (kind 34) and a rescale (kind 55) hold one value or one per channel of
/// the output (an empty rescale record is left to the model check). The first defect, in layer
/// order, raises the archive library's exception naming the layer, its kind, the tensor or the
/// field, and the count.
void CheckQuantisationRecords(const std::vector<std::shared_ptr<Layer>>& model);

}  // namespace qxdk::qxir
