// The preparation of three-dimensional convolutions for the second generation, which runs each as
// a series of two-dimensional convolutions over depth windows of its depth-major channels.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// For every CONV3D of `insts`: records its five-entry output shape in the output's description,
/// replaces the output by its channel-padded form (each depth slice rounded up to the output's
/// channel alignment), and packs the weight by depth window. Readers of a padded tensor that can
/// work on it pass the padded form on to their output; the others read a dense conversion of it,
/// placed in front of them. Rewrites `insts` as a whole.
void PreProcessConv3d(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk::pass
