// The steps of PassPreProcessDpp that run on one generation: the sort routes and the first
// generation's splitting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "inst/tensor.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Emulates the stable sort of the detection post-process on a march whose unit does not sort
/// stably by itself; does nothing where it does.
void StableSortDpp(PassManager* pm);
/// On a march whose unit sorts stably, the last stage of a sorting detection post-process becomes
/// a stage without sorting ("_nosort") followed by a stage that sorts its result ("_sort").
void SplitSortingDppStage(PassManager* pm);

/// The image-information tensors that the table encoding took off the detection post-processes
/// of one run, by Inst id.
using DppImageInfoMap = std::map<int32_t, std::shared_ptr<Tensor>>;
/// First generation: per-anchor channels padded to the unit's alignment, then one Inst per batch
/// (with its own image information), per feature input and per block of the feature.
void SplitFirstGenerationDpps(PassManager* pm, const DppImageInfoMap& image_info);

}  // namespace qxdk::pass
