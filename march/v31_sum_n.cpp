// The second generation's lowering of sums over the batch axis: the hardware sums channels, so
// the batch is read as the channels of views over the same SRAM and summed by one channel sum.
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"
#include "march/v31_pseudo_views.h"

namespace qxdk {
namespace {

constexpr uint32_t kOrderNhwc = 0;
constexpr uint32_t kOrderCnhw = 6;

}  // namespace

std::shared_ptr<Tensor> MakeSumNPseudoTensor(const V31Config& config, Tensor& tensor, const Roi& roi) {
  std::shared_ptr<Tensor> view = tensor.CreateChild(roi);
  view->DetachFromParent();
  view->name = "pseudo_" + tensor.name;

  const T4<uint32_t> block = tensor.GetAlignmentDim();
  if (GetLayoutOrderType(tensor.GetLayout()) != kOrderNhwc) QXDK_INTERNAL_ERROR();
  const uint32_t all_w = config.GetLayoutBySeries(V31Config::L_ALL_W, tensor.GetElementBitSize());
  const T4<uint32_t> b = GetLayoutBlockShape(all_w);
  const T4<uint32_t> count = roi.size.DivCeil(block);
  const T4<uint32_t> aligned_count = tensor.GetAlignedDim().DivExactly(block);

  // The axes turn by one place: h, w, c and n counts become n, h, w and c.
  view->ResetRealDim(T4<uint32_t>(b.n * count.h, b.h * count.w, b.w * count.c, b.c * count.n));
  // A layer group's alignment block is in the tensor's own blocks and axes: kept as it is, a
  // block of (1, 2, 16, 8) would stretch the view's region over 2 rows and 8 channels of blocks
  // that are 128 or 256 columns wide, and the window would run round its ring several times. The
  // view takes as many of its own blocks, along the turned axes.
  if (view->alignment_override.reduceMultiply() != 0) {
    const T4<uint32_t> blocks = view->alignment_override.DivCeil(block);
    view->alignment_override = T4<uint32_t>(b.n * blocks.h, b.h * blocks.w, b.w * blocks.c, b.c * blocks.n);
  }
  const T4<uint32_t> aligned(b.n * aligned_count.h, b.h * aligned_count.w, b.w * aligned_count.c,
                             b.c * aligned_count.n);
  view->SetAlignedDim(aligned);
  view->SetDdrDim(aligned);

  SetViewAlignments(*view, b);
  TensorAttributes& a = *view->attributes;
  a.layout = FindLayoutWithOrder(all_w, kOrderCnhw, /*required=*/true);
  a.stage_flags[kLayoutDetermined] = true;
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);

  view->sram_range = tensor.sram_range;
  view->sram_position = tensor.GetSramPositionOfCoordEx(config, roi.coord, /*in_root_space=*/true);
  return view;
}

std::vector<std::shared_ptr<Inst>> TransformSumN(const V31Config& config, const std::shared_ptr<Inst>& inst) {
  const auto& sum = dynamic_cast<const SumInst&>(*inst);
  if (sum.reduce_direction != 0) QXDK_INTERNAL_ERROR("Only SumN can get in here");
  const Roi written = sum.GetOutputWrittenRoi();
  const std::vector<Roi> rois = sum.InferInputRoisBackward({written});
  if (sum.GetInputNumber() != 1 || sum.GetOutputNumber() != 1) {
    QXDK_INTERNAL_ERROR("Sum inst should have a input and a output");
  }
  Tensor& in = *sum.inputs[0];
  Tensor& out = *sum.outputs[0];
  if (in.GetElementBitSize() != out.GetElementBitSize()) {
    QXDK_INTERNAL_ERROR("TransformSumN only handle the case where output bit size and input bit size are same");
  }
  const std::shared_ptr<Tensor> pin = MakeSumNPseudoTensor(config, in, rois.at(0));
  const std::shared_ptr<Tensor> pout = MakeSumNPseudoTensor(config, out, written);
  if (pin->attributes->real_dim_mapper.empty() || pout->attributes->real_dim_mapper.empty()) {
    FailRealDimNotSetInV31Config();
  }
  const T4<uint32_t>& pin_dims = pin->GetRealDim();
  const T4<uint32_t>& pout_dims = pout->GetRealDim();
  if (pin_dims.n != pout_dims.n || pin_dims.h != pout_dims.h || pin_dims.w != pout_dims.w) {
    QXDK_INTERNAL_ERROR("ChannelSum input and output should have the same shape except c");
  }

  std::shared_ptr<ChannelSumInst> channel_sum = MakeChannelSumInst("Pseudo_channel_sum_" + sum.name, pin, pout);
  channel_sum->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
  channel_sum->param = static_cast<uint32_t>(sum.right_shift);
  channel_sum->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), pout_dims));
  return {channel_sum};
}

}  // namespace qxdk
