// ROI inference of the table, polynomial, channel post-process, filter and conversion
// instructions: LutInst, LinearPolynomial, SplitChannelMaxOutInst, FilterInst, FilterPostProcess,
// DilateInst, ConvertEndianInst, ConvertBetweenInt8AndUint8, ChannelMaxPostProcessInst, and the
// touching rule of ChannelMaxInst.
#include <algorithm>
#include <vector>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"

namespace qxdk {
namespace {

// Every channel of `channels` at the output's position: the filters read whole anchors.
Roi AllChannelsAt(const Roi& o, uint32_t channels) {
  // The c start is forced to 0 and the c extent replaced, while n, h and w pass through. An output
  // region of 6 channels at h 4 over an 18-channel input becomes all 18 channels at h 4.
  return Roi(T4<int32_t>(o.coord.n, o.coord.h, o.coord.w, 0), T4<uint32_t>(o.size.n, o.size.h, o.size.w, channels));
}

// AllChannelsAt reads the full input depth whatever part of c is asked for, so a region with fewer
// channels than the output has no matching smaller input and is refused.
void CheckWholeChannels(const Roi& o, const Tensor& output) {
  if (o.size.c != output.GetRealDim().c)
    QXDK_INTERNAL_ERROR("For filter instruction, we should not split the channel.");
}

}  // namespace

// The feature is read at the output's own position. Which table entry is used depends on the data,
// not on the position, so each further input is needed whole even for a small piece. With three
// inputs the list is o, table, table, o: inputs in order, then the output.
std::vector<Roi> LutInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  std::vector<Roi> rois{o};
  for (uint32_t i = 1; i < GetInputNumber(); ++i) rois.push_back(WholeRootRoi(*inputs[i]));
  rois.push_back(o);
  return rois;
}

std::vector<Roi> LutInst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                  const RoiInferOptions& options) const {
  // Goes straight to the shared alignment step, passing the output regions and options on
  // unchanged.
  return AlignTouchingRois(output_rois, options);
}

std::vector<Roi> LinearPolynomial::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                        const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  // Regions are compared by start and size against the root of the output, so a full-size view of
  // a larger root is refused too unless it covers that root. The zero starts used below rely on
  // this test.
  const Roi& o = output_rois[0];
  // The coefficients are laid out for the whole output: the instruction is never split.
  if (!(o == WholeRootRoi(*GetOutput()))) QXDK_INTERNAL_ERROR();
  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<uint32_t> weight = GetInput(1)->GetRealDim();
  const T4<uint32_t> bias = GetInput(2)->GetRealDim();
  // Weight and bias hold one entry along n per output channel, so their n extent comes from
  // o.size.c and the rest from their own dims. For an output of (1, 1, 8, 16) and an input with 32
  // channels, the input region is (1, 1, 8, 32) and the weight's n is 16.
  return {Roi(zero, T4<uint32_t>(o.size.n, o.size.h, o.size.w, GetInput(0)->GetRealDim().c)),
          Roi(zero, T4<uint32_t>(o.size.c, weight.h, weight.w, weight.c)),
          Roi(zero, T4<uint32_t>(o.size.c, bias.h, bias.w, bias.c)), o};
}

std::vector<Roi> LinearPolynomial::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of LinearPolynomial");
}

std::vector<Roi> SplitChannelMaxOutInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                              const RoiInferOptions&) const {
  // The region count must match the outputs before the first is read. That region must be one
  // channel deep, since the input region is built by replacing its c extent with 2 and keeping its
  // start.
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  if (o.size.c != 1) QXDK_INTERNAL_ERROR("Layer ", name, " input channel number should be 1");
  // The value and its index: two channels per output position.
  Roi in = o;
  in.size.c = 2;
  // Inputs 1 and 2 are not indexed by output position, so they are requested whole for any piece.
  return {in, WholeTensorRoi(*GetInput(1)), WholeTensorRoi(*GetInput(2)), o};
}

std::vector<Roi> FilterInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  // Mode 0 reads a single feature. The other modes read two features at the same n, h and w, each
  // with its own channel count, so the two depths may differ.
  if (multi_input_mode == 0) {
    CheckWholeChannels(o, *GetOutput());
    return {AllChannelsAt(o, GetInput(0)->GetRealDim().c), o};
  }
  const Roi first = AllChannelsAt(o, GetInput(0)->GetRealDim().c);
  const Roi second = AllChannelsAt(o, GetInput(1)->GetRealDim().c);
  if (GetInputNumber() == 2) return {first, second, o};
  // The optional third input has no position in common with the output and is taken whole, from
  // its root. Input counts other than 2 and 3 end in the error below.
  if (GetInputNumber() == 3) return {first, second, WholeRootRoi(*GetInput(2)), o};
  ReportErrorAndExit("number");
}

std::vector<Roi> FilterPostProcess::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  // Same rule as the single-input form of FilterInst: full channels in the output region, full
  // input depth at the same n, h and w.
  CheckWholeChannels(o, *GetOutput());
  return {AllChannelsAt(o, GetInput(0)->GetRealDim().c), o};
}

std::vector<Roi> DilateInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  // An empty list is the standard out-of-range exception, not a read before its start.
  const Roi& last = output_rois.at(output_rois.empty() ? 0 : output_rois.size() - 1);
  // The last region of the list serves as both input and output region. Given three regions, the
  // third is returned twice and the first two are ignored.
  return {last, last};
}

std::vector<Roi> DilateInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of DilateInst");
}

std::vector<Roi> ConvertEndianInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  // Conversion keeps positions, so input 0 and the output share one region, while inputs 1 and 2
  // are needed whole for any piece.
  return {o, WholeTensorRoi(*GetInput(1)), WholeTensorRoi(*GetInput(2)), o};
}

std::vector<Roi> ConvertEndianInst::InferMathRoiForward(const std::vector<Roi>& input_rois,
                                                        const RoiInferOptions&) const {
  if (input_rois.size() != GetInputNumber()) QXDK_INTERNAL_ERROR("Invalid number of input roi");
  // Only input 0 decides the output region; the regions of the other inputs are counted but not
  // used.
  return {input_rois[0]};
}

std::vector<Roi> ConvertBetweenInt8AndUint8::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                                  const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  // The one-input form maps each element in place and returns before the count checks, which
  // belong to the six-input form.
  if (GetInputNumber() == 1) return {o, o};
  if (GetInputNumber() != 6) QXDK_INTERNAL_ERROR("Should have 6 inputs");
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("invalid number of output ROIs");
  std::vector<Roi> rois{o};
  // Inputs 1 to 4 are taken whole. Input 5 and the output then follow the region of input 0, which
  // makes seven entries: six inputs and one output. The final size check holds the list to that
  // layout.
  for (uint32_t i = 1; i <= 4; ++i) rois.push_back(WholeTensorRoi(*GetInput(i)));
  rois.push_back(o);
  rois.push_back(o);
  if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid number of input and output ROIs");
  return rois;
}

std::vector<Roi> ConvertBetweenInt8AndUint8::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                                      const RoiInferOptions& options) const {
  // No widening takes place: the aligned rule calls this one and this one calls the math rule,
  // which ignores the options. All three backward rules therefore give the same regions, and a
  // change to the math rule changes them all.
  return InferMathRoiBackward(output_rois, options);
}

std::vector<Roi> ConvertBetweenInt8AndUint8::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                                     const RoiInferOptions& options) const {
  return InferTouchingRoiBackward(output_rois, options);
}

std::vector<Roi> ConvertBetweenInt8AndUint8::InferMathRoiForward(const std::vector<Roi>&,
                                                                 const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of ConvertBetweenInt8AndUint8");
}

std::vector<Roi> ChannelMaxPostProcessInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                                 const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  // The whole input is returned whatever is asked, so only a region equal to the whole output is
  // accepted.
  if (!(o == WholeTensorRoi(*GetOutput()))) {
    QXDK_INTERNAL_ERROR("Channelmax post process is a cpu layer, we should not split this layer.");
  }
  return {WholeTensorRoi(*GetInput(0)), o};
}

std::vector<Roi> ChannelMaxInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                          const RoiInferOptions& options) const {
  if (GetInputNumber() != 3) {
    // With its groups laid out along h, each row of the input gives one output row per group, so
    // a piece of the output touches whole runs of group_number rows.
    const T4<uint32_t> in = GetInput(0)->GetParentOrSelf()->GetRealDim();
    const T4<uint32_t> out = GetOutput()->GetParentOrSelf()->GetRealDim();
    // Equal n, h and w on both roots mean the groups are not laid out along h. Such a case, a
    // group_number of 0 or 1, or a list without exactly one region goes to the general rule
    // unwidened.
    const bool stacked = in.n != out.n || in.h != out.h || in.w != out.w;
    if (!stacked || group_number <= 1 || output_rois.size() != 1) return InferAllRoisBackward(output_rois, options);
    // With group_number 4, output rows 5 to 8 widen to rows 4 to 11, which is two whole runs. The
    // intersection keeps the widened region inside the output's root.
    const T4<uint32_t> unit(1, group_number, 1, 1);
    const Roi widened = output_rois[0].AlignOutward(unit).Intersect(WholeRootRoi(*GetOutput()));
    return InferAllRoisBackward({widened}, options);
  }
  // The reordering form reads and writes whole blocks of both layouts.
  const T4<uint32_t> in_block = GetInput(0)->GetParentOrSelf()->GetAlignmentDim();
  const T4<uint32_t> out_block = GetOutput()->GetParentOrSelf()->GetAlignmentDim();
  // The larger block extent per axis covers both layouts as long as the smaller divides it. Blocks
  // of h 2, w 16 and h 8, w 8 give a unit of h 8, w 16.
  const T4<uint32_t> unit(1, std::max(in_block.h, out_block.h), std::max(in_block.w, out_block.w), 1);
  // Widening can run past the end of the tensor, so the region is clipped to the root. With a unit
  // of 8 and 12 rows, rows 5 to 10 widen to 0 to 15 and are cut to 0 to 11. The end may thus fall
  // inside a block, which is why only starts are tested below.
  const Roi widened = output_rois.at(0).AlignOutward(unit).Intersect(WholeRootRoi(*GetOutput()));
  std::vector<Roi> rois = InferAllRoisBackward({widened}, options);
  // Accepts any multiple of the unit, not just 0: with a unit h of 8, a start of 16 passes and 12
  // fails. The test is made on the inferred list, since the backward rule may move a start that
  // was aligned in the widened region.
  auto starts_on_unit = [&](const Roi& r) {
    return r.coord.h % static_cast<int32_t>(unit.h) == 0 && r.coord.w % static_cast<int32_t>(unit.w) == 0;
  };
  if (!starts_on_unit(rois.at(0))) QXDK_INTERNAL_ERROR("V31 reorder input start_h and start_w should be 0");
  if (!starts_on_unit(rois.at(1))) QXDK_INTERNAL_ERROR("V31 reorder output start_h and start_w should be 0");
  if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid number of input and output ROIs");
  return rois;
}

}  // namespace qxdk
