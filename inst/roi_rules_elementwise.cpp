// ROI inference of the element-wise, channel and reduction instructions: ElementwiseInst,
// ElementTypeConversionInst, ChannelSumInst, ChannelMaxInst and SumInst.
#include <algorithm>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Taking the larger block on each axis gives one unit for all operands. A start on that unit also
// fits a smaller block if the smaller one divides it, and the touching rule tests the resulting
// starts.
T4<uint32_t> ElementwiseMaxOf(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return T4<uint32_t>(std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c));
}

}  // namespace

// Modes 8 to 11 take their operand regions from a prepared set, while the other modes work them
// out axis by axis from each input's root. In every case the output region closes the list.
std::vector<Roi> ElementwiseInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  if (GetInputNumber() != GetExpectedInputNumber(mode, IsLastInputEncoded())) {
    QXDK_INTERNAL_ERROR(name, ": Invalid input number");
  }
  const Roi& o = output_rois[0];
  std::vector<Roi> rois;
  if (mode == 8 || mode == 10) {
    const std::array<Roi, 5> descriptor = MakeBlockLayoutDescriptor(o);
    if (GetInputNumber() != 4) QXDK_INTERNAL_ERROR();
    // The prepared regions can reach beyond an operand, so each is cut to the root of its input.
    // The output entry is not cut and must equal the requested region.
    for (uint32_t i = 0; i < 4; ++i) rois.push_back(descriptor[i].Intersect(WholeRootRoi(*inputs[i])));
    if (!(descriptor[4] == o)) QXDK_INTERNAL_ERROR();
    rois.push_back(descriptor[4]);
    return rois;
  }
  if (mode == 9 || mode == 11) {
    const std::array<Roi, 7> config = MakeModeConfig(o);
    rois.assign(config.begin(), config.end());
    // The seven entries must match the instruction's tensors one to one, which means six inputs
    // and the output.
    if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR("Invalid Rois number");
    if (!(rois.back() == o)) QXDK_INTERNAL_ERROR();
    return rois;
  }
  for (const auto& input : inputs) {
    // Regions are in root coordinates, so the limits come from the root even when the input is a
    // child tensor.
    const T4<uint32_t> r = input->GetParentOrSelf()->GetRealDim();
    Roi roi;
    for (uint32_t d = 0; d < 4; ++d) {
      // The coordinate is clamped to the last element and the size to the extent, so a smaller
      // operand (a per-channel vector) is read whole even without broadcast flags.
      roi.coord.dim(d) = std::min(static_cast<int32_t>(r.dim(d)) - 1, o.coord.dim(d));
      // For an operand with one channel and output channels 16 to 47, the start becomes min(0, 16)
      // = 0 and the size min(1, 32) = 1. An operand of the output's shape just gets the output's
      // region.
      roi.size.dim(d) = std::min(r.dim(d), o.size.dim(d));
      // A broadcast axis is read from its start to its end, which overrides the clamped values
      // above.
      if (input->attributes->broadcast_flags.dim(d) != 0) {
        roi.coord.dim(d) = 0;
        roi.size.dim(d) = r.dim(d);
      }
    }
    rois.push_back(roi);
  }
  rois.push_back(o);
  return rois;
}

std::vector<Roi> ElementwiseInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                           const RoiInferOptions& options) const {
  // The widening below applies to the second generation only; other marches use the regions as
  // inferred.
  if (!IsSecondGenerationMarch(options.march_config)) return InferAllRoisBackward(output_rois, options);
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid output roi size of reorder inst.");
  T4<uint32_t> unit = GetOutput(0)->GetParentOrSelf()->GetAlignmentDim();
  for (const auto& input : inputs) unit = ElementwiseMaxOf(unit, input->GetAlignmentDim());
  // The output is widened before the inputs are inferred, so that their starts land on block
  // borders too. With a unit of 8 rows, rows 10 to 13 become 8 to 15. The cut to the root stops
  // the last tile from growing past the tensor.
  const Roi widened = output_rois[0].AlignOutward(unit).Intersect(WholeRootRoi(*GetOutput(0)));
  std::vector<Roi> rois = InferAllRoisBackward({widened}, options);
  if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid number of input and output ROIs");
  for (uint32_t i = 0; i < rois.size(); ++i) {
    const Tensor* t = GetInputOutput(i);
    const T4<uint32_t> block = GetLayoutBlockShape(t->GetLayout());
    // The alignment test below takes a remainder by each block size, so a zero size must be caught
    // here.
    if (block.n == 0 || block.h == 0 || block.w == 0 || block.c == 0) {
      QXDK_INTERNAL_ERROR("rhs of T4 % operation has 0 element. ", block.ToShapeString());
    }
    (void)t->GetAlignmentDim();
    // Only starts are tested. A size may end inside a block, as it does at the edge of a tensor
    // whose extent is not a multiple of the block.
    if (!rois[i].coord.IsAligned(block)) QXDK_INTERNAL_ERROR("V31 elementwise operands start_h/w/c should be 0");
  }
  return rois;
}

std::vector<Roi> ElementwiseInst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                          const RoiInferOptions& options) const {
  std::vector<Roi> rois = AlignTouchingRois(output_rois, options);
  const MarchConfig* march = options.march_config;
  if (IsFirstGenerationMarch(march)) {
    // The first generation reads four blocks of its per-channel table past the region.
    const uint32_t table = (mode == 9 || mode == 11) ? 5 : (mode == 8 || mode == 10) ? 3 : 0;
    // The table is input 5 in modes 9 and 11 and input 3 in modes 8 and 10. Index 0 can mean "no
    // table" because neither pair keeps it there. With an alignment of 16 rows the region grows by
    // 64.
    if (table != 0) rois.at(table).size.n += 4 * GetInput(table)->GetAlignmentDim().n;
  } else if (IsSecondGenerationMarch(march)) {
    const uint32_t block_c = GetLayoutBlockShape(GetOutput(0)->GetLayout(), true).c;
    for (uint32_t i = 0; i < GetInputNumber(); ++i) {
      // The channel count of feature inputs is rounded to the output's block: with block_c 32, 40
      // channels become 64. Other inputs and the output entry keep their sizes.
      if (inputs[i]->IsFeature()) rois[i].size.c = AlignCeil<uint32_t>(rois[i].size.c, block_c);
    }
  }
  return rois;
}

std::vector<Roi> ElementTypeConversionInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                                 const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  // Each element is converted in place, so input and output share one region.
  return {output_rois[0], output_rois[0]};
}

std::vector<Roi> ChannelSumInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  Roi in = output_rois.at(0);
  // Every output element sums over all channels, so the channel size becomes the input's full
  // count while n, h and w follow the output.
  in.size.c = GetInput(0)->GetRealDim().c;
  return {in, output_rois[0]};
}

std::vector<Roi> ChannelMaxInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois[0];
  const T4<uint32_t> in_dim = GetInput(0)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t> out_dim = GetOutput()->GetParentOrSelf()->GetRealDim();
  const uint32_t g = group_number;
  std::vector<Roi> rois;
  // Equal n, h and w mean that the groups lie along the channels. Otherwise the output rows are
  // divided by the group count: with 3 groups, output rows 6 to 11 need input rows 2 and 3 with
  // all channels.
  if (in_dim.n == out_dim.n && in_dim.h == out_dim.h && in_dim.w == out_dim.w) {
    QXDK_ASSERT(in_dim.c % this->group_number == 0U);
    QXDK_ASSERT(out_dim.c % this->group_number == 0U);
    const int32_t ipg = static_cast<int32_t>(in_dim.c / g);
    const int32_t opg = static_cast<int32_t>(out_dim.c / g);
    // Dividing before multiplying snaps to whole groups. With ipg 8 and opg 2, output channels 3
    // and 4 give c_start = 3 / 2 * 8 = 8 and c_end = 6 / 2 * 8 = 24, the inputs of groups 1 and 2.
    const int32_t c_start = o.coord.c / opg * ipg;
    const int32_t c_end = AlignCeil<int32_t>(o.coord.c + static_cast<int32_t>(o.size.c), opg) / opg * ipg;
    const T4<int32_t> coord(o.coord.n, o.coord.h, o.coord.w, c_start);
    rois.emplace_back(coord, T4<uint32_t>(o.size.n, o.size.h, o.size.w, static_cast<uint32_t>(c_end - c_start)));
    // The two further inputs share the first one's place in n, h and w, but each is read over its
    // own channel count.
    if (GetInputNumber() == 3) {
      QXDK_ASSERT(group_number == 1U);
      QXDK_ASSERT(return_choice == VALUE_ONLY);
      for (uint32_t i = 1; i < 3; ++i) {
        rois.emplace_back(coord, T4<uint32_t>(o.size.n, o.size.h, o.size.w, GetInput(i)->GetRealDim().c));
      }
    }
  } else {
    // The groups are stacked along h.
    rois.emplace_back(T4<int32_t>(o.coord.n, DivExactly<int32_t>(o.coord.h, g), o.coord.w, 0),
                      T4<uint32_t>(o.size.n, DivExactly<uint32_t>(o.size.h, g), o.size.w, in_dim.c));
  }
  rois.push_back(o);
  return rois;
}

std::vector<Roi> SumInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  const uint32_t a = static_cast<uint32_t>(reduce_direction);
  const uint32_t d = GetInput(0)->GetParentOrSelf()->GetRealDim().dim(a);
  Roi in = o;
  // The reduced axis is read in full, since each output element depends on all d positions along
  // it; the other axes follow the output.
  in.coord.dim(a) = 0;
  in.size.dim(a) = d;
  std::vector<Roi> rois{in};
  if (param_b == 0) {
    if (GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  } else if (param_b == 1) {
    // Reducing along axis 2 or 3 takes three inputs, and along axis 0 or 1 it takes four.
    if (GetInputNumber() + ((a == 2 || a == 3) ? 1 : 0) != 4) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> table = GetInput(1)->GetParentOrSelf()->GetRealDim();
    const T4<int32_t> at(o.coord.c, 0, 0, 0);
    if (a == 3) {
      rois.emplace_back(at, T4<uint32_t>(o.size.c, table.h, table.w, d));
    } else {
      // Here rows come in groups of 8 and each holds 8 values per reduced position. With 20 output
      // channels and d = 7 the table region has 24 rows and 56 channels.
      rois.emplace_back(at, T4<uint32_t>(AlignCeil<uint32_t>(o.size.c, 8), table.h, table.w, 8 * d));
    }
    rois.emplace_back(at, T4<uint32_t>(o.size.c, 1, 1, 1));
    // The fourth input is read over the same region as the first.
    if (GetInputNumber() == 4) rois.push_back(in);
  } else {
    QXDK_UNREACHABLE("new work mode?");
  }
  rois.push_back(o);
  if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR();
  return rois;
}

}  // namespace qxdk
