// The sort routes of PassPreProcessDpp.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Emulates the stable sort of the detection post-process on a march whose unit does not sort
/// stably by itself; does nothing where it does.
void StableSortDpp(PassManager* pm);
/// On a march whose unit sorts stably, the last stage of a sorting detection post-process becomes
/// a stage without sorting ("_nosort") followed by a stage that sorts its result ("_sort").
void SplitSortingDppStage(PassManager* pm);

}  // namespace qxdk::pass
