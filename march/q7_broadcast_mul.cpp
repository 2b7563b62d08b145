// The first generation's element-wise broadcast multiply: a feature times one factor per channel,
// as one 3 x 3 depthwise convolution whose kernels are assembled in the scratch at run time (a
// zero fill, then each factor at its kernel's centre) and moved into the weight arrangement.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const T4<uint32_t> kBlock(1, 1, 8, 4);
// The rows from the scratch's start to the centres of its 3 x 3 kernels.
constexpr int32_t kKernelCentreRows = 4;

const T4<uint32_t>& RealDimsOf(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  return tensor.GetRealDim();
}

}  // namespace

InstList Q7Q7AConfig::TransformBroadcastMul(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != ELEMENTWISE) QXDK_INTERNAL_ERROR();
  const auto& elementwise = dynamic_cast<const ElementwiseInst&>(*inst);
  if ((elementwise.mode & ~2) != 8) QXDK_INTERNAL_ERROR();
  const uint32_t input_count = inst->GetInputNumber();
  const bool encoded = inst->IsLastInputEncoded();
  if (input_count != ElementwiseInst::GetExpectedInputNumber(8, encoded) &&
      input_count != ElementwiseInst::GetExpectedInputNumber(10, encoded)) {
    QXDK_INTERNAL_ERROR();
  }
  if (input_count != 4) QXDK_INTERNAL_ERROR();
  const std::string& name = inst->name;
  const std::shared_ptr<Tensor> feature = inst->InputAt(0)->shared_from_this();
  const std::shared_ptr<Tensor> factor = inst->InputAt(1)->shared_from_this();
  const std::shared_ptr<Tensor> scratch = inst->InputAt(2)->shared_from_this();
  const std::shared_ptr<Tensor> bias = inst->InputAt(3)->shared_from_this();
  const std::shared_ptr<Tensor> out = inst->OutputAt(0)->shared_from_this();
  const Roi roi = inst->GetOutputWrittenRoi();
  const std::array<Roi, 5> regions = MakeBlockLayoutDescriptor(roi);

  if (scratch->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
  if (RealDimsOf(*factor).w != 1) QXDK_INTERNAL_ERROR();
  const int32_t bits = static_cast<int32_t>(roi_resize_precision_bits);
  const int32_t result_type = *roi_resize_values.begin();
  const int32_t height = static_cast<int32_t>(slice_height);

  InstList result;
  AppendScratchZeroFill(*this, name, scratch, regions[2].coord, regions[2].size, out, regions[4].coord, 1 << bits,
                        result);

  // The factors, four channels per block row, go to the kernels' centres.
  if (regions[1].size.n != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> factor_aligned = factor->GetAlignedDim();
  const uint32_t groups = AlignCeil<uint32_t>(AlignCeil<uint32_t>(regions[1].size.c, 4) / 4, 4);
  const uint32_t aligned_groups = AlignCeil<uint32_t>(AlignCeil<uint32_t>(factor_aligned.c, 4) / 4, 4);
  std::shared_ptr<Tensor> factor_view = MakeSramFeatureTensor(
      "AB_of_" + name, {1, 1, 4 * factor_aligned.w, groups},
      factor->GetSramPositionOfRootCoord(*this, regions[1].coord), factor->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  factor_view->SetAlignedDim({1, factor_aligned.h, 4 * factor_aligned.w, aligned_groups});

  SramPosition centre = scratch->sram_position;
  const int32_t row = centre.slice_offset + kKernelCentreRows;
  centre.slice_id += 8 * (row / height);
  centre.slice_offset = row % height;
  std::shared_ptr<Tensor> centres =
      MakeSramFeatureTensor("A_of_" + name, {1, 1, 4, groups}, centre, scratch->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  centres->SetAlignedDim({1, 1, 72, groups});
  result.push_back(MakeRoiResizeInstFromParams("FILL_A_of_" + name, factor_view, centres, {0, 0}, {1, 4},
                                               {1 << bits, static_cast<int32_t>(factor_aligned.w) << bits},
                                               {bits, bits}, 0, result_type));

  const std::shared_ptr<Tensor> weight = MoveFeatureToWeight(*this, scratch, {regions[1].size.c, 3, 3, 1}, &result);
  std::shared_ptr<Tensor> conv_in = MakeCurrentView(*this, feature, regions[0]);
  std::shared_ptr<Tensor> conv_out = MakeCurrentView(*this, out, regions[4]);
  // The convolution counts its output channels from the region's first, and reads bias entry n
  // for channel n: a region that starts past channel 0 (one tile of a split over C) reads its
  // bias from a view that starts at the region's own first entry.
  std::shared_ptr<Tensor> conv_bias =
      regions[3].coord.n == 0 ? bias : MakeRegionClone(*this, bias->name, regions[3], bias);
  const uint32_t kernels = RealDimsOf(*weight).n;
  auto conv =
      std::make_shared<ConvInst>("DWS_of_" + name, conv_in, weight, conv_bias, nullptr, conv_out,
                                 HwPair<uint32_t>{3, 3}, HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, kernels);
  conv->conv_type = DEPTHWISE;
  result.push_back(conv);

  Inst* root = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& made : result) {
    made->SetOriginalInst(root);
    made->SetOutputWrittenRoi(made->GetOutputWrittenRoi());
  }
  return result;
}

}  // namespace qxdk
