// The steps of PassPreProcessChannelMax that prepare channel maxima for the march: the
// first-generation value-only fold, wide-channel grouping and output split, the class-offset
// decomposition and the second generation's index-and-value split.
#pragma once

#include <memory>

#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// First generation: every value-only channel max (one group, no class offset) becomes an
/// index-and-value channel max, a fold of W pairs into channels, a 1x1 convolution keeping the
/// values and, for W > 1, a reshape back to W. Inputs over 64 channels are reduced in chunks first.
void FoldValueOnlyChannelMax(PassManager* pm);
/// The 1x1 convolution "REMOVE_INDEX_" + in's name + "_" copying the value channels of the
/// (index, value) pairs of `in` into `out`; `wide` reads two folded columns per pixel.
std::shared_ptr<Inst> MakeRemoveIndexConv(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, bool wide);
/// On a march whose channel max cannot add a class offset itself, the offset becomes an addition
/// to channel 0 after the channel max.
void DecomposeClassOffset(PassManager* pm);
/// Second generation: an index-and-value channel max read by anything but filters becomes an
/// index channel max, a value channel max and their concatenation.
void SplitIndexAndValue(PassManager* pm);
/// First generation: a channel max over more than 64 channels runs in groups of at most 64
/// channels whose partial results a CPU post-process reduces.
void ExpandWideChannelMax(PassManager* pm);
/// First generation: an index-only or value-only channel max computes both into a two-channel
/// tensor from which a split instruction takes the asked part.
void SplitChannelMaxOutputs(PassManager* pm);

}  // namespace qxdk::pass
