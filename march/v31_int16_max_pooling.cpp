// The second generation's lowering of int16 max poolings into channel maxima: for every channel the
// pooling writes, the kh row-shifted copies of the channel's input plane are stacked as the
// channels of the first buffer and reduced into the second (the maximum over each window's
// rows), then the kw column-shifted copies of that result are stacked in the first buffer and
// reduced straight into the output (the maximum over the window's columns). The preparation of
// the pooling has left it stride 1, no padding and the two buffers as inputs 1 and 2.
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The dynamic-N mark of the stacks: set by the lowering, not by the batch fixing.
constexpr int32_t kStackDynamicNIndex = -2;

void SetDynamicNIndex(Tensor& tensor, int32_t index) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("dynamic n index should be set from root");
  tensor.attributes->batch_mark = index;
}

// The shift of channel `c` of `tensor`, kept by its root for every channel.
int8_t ChannelShift(const Tensor& tensor, int32_t c) {
  return tensor.GetParentOrSelf()->GetShifts().at(static_cast<size_t>(c));
}

// A root copy of the buffer `buffer` of `dims` in the all-W layout, at the buffer's own place,
// holding values of one channel at `shift`.
std::shared_ptr<Tensor> MakeStack(const V31Config& config, Tensor& buffer, const T4<uint32_t>& dims, int8_t shift) {
  std::shared_ptr<Tensor> stack = buffer.Clone();
  stack->DetachFromParent();
  stack->ResetRealDim(dims);
  stack->SetShift(shift);
  stack->SetTensorType(kTensorFeature);
  SetDynamicNIndex(*stack, kStackDynamicNIndex);
  SetTensorLayoutForSeries(config, *stack, V31Config::L_ALL_W);
  return stack;
}

// Gives `view`, a view of a fake root in the all-W layout of `x`'s series, the geometry of one
// channel plane of `x`. In the same order as the fake root the view takes x's aligned extent. In
// another order the view is one channel deep and walks the images, rows and column blocks by x's
// own steps: with the channel planes in front of H (a model input the march keeps as it came) the
// rows of one channel lie one after another and only the images are further apart; with the
// channels inside each column block (a map the march keeps in N, H, W, C order) every row and
// column block of one channel is a whole run of x's channels further on.
void SetPlaneGeometry(const V31Config& config, const Tensor& x, Tensor& view) {
  const T4<uint32_t> aligned = x.GetAlignedDim();
  if (GetLayoutOrderType(x.GetLayout()) == GetLayoutOrderType(view.GetLayout())) {
    view.SetAlignedDim(aligned);
    return;
  }
  view.SetAlignedDim(T4<uint32_t>(aligned.n, aligned.h, aligned.w, 1));
  const T4<uint32_t> want = x.GetSramByteSteps(config);
  const T4<uint32_t> have = view.GetSramByteSteps(config);
  for (uint32_t d = 0; d < 3; ++d) {
    if (have.dim(d) == 0 || want.dim(d) % have.dim(d) != 0) {
      QXDK_INTERNAL_ERROR("the channel planes of ", x.name, " in layout ", x.GetLayout(),
                          " cannot be walked as rows of layout ", view.GetLayout());
    }
  }
  view.sram_step = T4<uint32_t>(want.n / have.n, want.h / have.h, want.w / have.w, 1);
}

std::shared_ptr<ChannelMaxInst> MakeChannelMax(const std::string& name, const std::shared_ptr<Tensor>& in,
                                               const std::shared_ptr<Tensor>& out) {
  auto max = MakeChannelMaxInst(name, in, out);
  max->return_choice = ChannelMaxInst::VALUE_ONLY;
  max->class_offset = 0;
  max->group_number = 1;
  max->channel_per_group = in->GetRealDim().c;
  return max;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformInt16MaxPooling(const V31Config& config,
                                                                       const std::shared_ptr<Inst>& inst) {
  if (!inst->IsInt16PoolingMode()) QXDK_INTERNAL_ERROR();
  const auto& pooling = dynamic_cast<const PoolingInst&>(*inst);
  Tensor& x = *inst->InputAt(0);
  Tensor& b1 = *inst->InputAt(1);
  Tensor& b2 = *inst->InputAt(2);
  Tensor& y = *inst->OutputAt();
  Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();

  const Roi written = inst->GetOutputWrittenRoi();
  const T4<int32_t> in_coord = inst->InferInputRoisBackward({written}).at(0).coord;
  const uint32_t kh = pooling.kernel[0];
  const uint32_t kw = pooling.kernel[1];
  const T4<uint32_t>& d = written.size;
  const uint32_t wx = d.w + kw - 1;
  const T4<uint32_t> plane(d.n, d.h, wx, 1);
  const T4<int32_t> unit(1, 1, 1, 1);
  const T4<int32_t> zero(0, 0, 0, 0);

  InstList result;
  for (uint32_t i = 0; i < d.c; ++i) {
    const int32_t c = written.coord.c + static_cast<int32_t>(i);
    const int8_t in_shift = ChannelShift(x, c);

    // The kh row-shifted planes of channel c, each copied into one channel of the row stack
    // through a fake root whose two views stand at the input's and the stack's storage.
    std::shared_ptr<Tensor> rows = MakeStack(config, b1, T4<uint32_t>(d.n, d.h, wx, kh), in_shift);
    for (uint32_t k = 0; k < kh; ++k) {
      std::shared_ptr<Tensor> fake = Tensor::CreateFeature("FAKE_TENSOR", ELEMENT_TYPE_INT16);
      fake->SetDimVectorMapper({0, 1, 2, 3});
      fake->SetRealDimVector({plane.n, plane.h, plane.w, plane.c});
      SetDynamicNIndex(*fake, x.GetParentOrSelf()->attributes->batch_mark);
      SetTensorLayoutForSeries(config, *fake, L_ALL_W);

      const T4<int32_t> source_coord(in_coord.n, in_coord.h + static_cast<int32_t>(k), in_coord.w, c);
      std::shared_ptr<Tensor> source = fake->Clone();
      SetPlaneGeometry(config, x, *source);
      source->sram_range = x.sram_range;
      source->sram_position = x.GetSramPositionOfCoordEx(config, source_coord, true);
      std::shared_ptr<Tensor> target = fake->Clone();
      target->SetAlignedDim(rows->GetAlignedDim());
      target->sram_range = rows->sram_range;
      target->sram_position =
          rows->GetSramPositionOfCoordEx(config, T4<int32_t>(0, 0, 0, static_cast<int32_t>(k)), true);

      auto fetch = MakeFetchRoiInst("STACK_H_" + std::to_string(k), source, target);
      fetch->SetOutputWrittenRoi(Roi(zero, plane));
      fetch->SetOriginalInst(origin);
      result.push_back(std::move(fetch));
    }

    // The maximum over each window's rows, for every input column the output needs.
    std::shared_ptr<Tensor> row_max = MakeStack(config, b2, plane, in_shift);
    auto h_max = MakeChannelMax("CHANNELMAX_H_" + std::to_string(c), rows, row_max);
    h_max->SetOriginalInst(origin);
    result.push_back(std::move(h_max));

    // The kw column-shifted copies of the row maxima: each copy takes the first dw stored
    // columns, then the stored columns move down by one.
    std::shared_ptr<Tensor> columns = MakeStack(config, b1, T4<uint32_t>(d.n, d.h, d.w, kw), in_shift);
    for (uint32_t j = 0; j < kw; ++j) {
      const auto jc = static_cast<int32_t>(j);
      auto stack =
          MakeSliceFillInst("STACK_W_" + std::to_string(j), {row_max}, {columns}, zero, T4<int32_t>(d.n, d.h, d.w, 1),
                            unit, T4<int32_t>(0, 0, 0, jc), T4<int32_t>(d.n, d.h, d.w, jc + 1), unit);
      stack->work_mode_ = 5;
      stack->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, jc), T4<uint32_t>(d.n, d.h, d.w, 1)));
      stack->SetOriginalInst(origin);
      result.push_back(std::move(stack));
      if (j + 1 == kw) break;

      // Both views stand at the row maxima's origin with offsets one column apart, so the fetch
      // between them moves the stored columns down by one.
      std::shared_ptr<Tensor> from =
          row_max->CreateChild(Roi(T4<int32_t>(0, 0, jc, 0), T4<uint32_t>(d.n, d.h, wx - j, 1)));
      std::shared_ptr<Tensor> to =
          row_max->CreateChild(Roi(T4<int32_t>(0, 0, jc + 1, 0), T4<uint32_t>(d.n, d.h, wx - j - 1, 1)));
      for (Tensor* view : {from.get(), to.get()}) {
        view->sram_range = b2.sram_range;
        view->sram_position = b2.sram_position;
        view->SetAlignedDim(row_max->GetAlignedDim());
      }
      auto move = MakeFetchRoiInst("MOVE_" + std::to_string(j + 1), from, to);
      move->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, jc + 1, 0), T4<uint32_t>(d.n, d.h, wx - j - 1, 1)));
      result.push_back(std::move(move));
    }

    // The maximum over each window's columns, straight into channel c of the output.
    std::shared_ptr<Tensor> out_plane = y.Clone();
    out_plane->DetachFromParent();
    out_plane->ResetRealDim(T4<uint32_t>(d.n, d.h, d.w, 1));
    out_plane->SetShift(ChannelShift(y, c));
    out_plane->SetAlignedDim(y.GetAlignedDim());
    out_plane->ResetFeatureType();
    out_plane->sram_range = y.sram_range;
    out_plane->sram_position =
        y.GetSramPositionOfCoordEx(config, T4<int32_t>(written.coord.n, written.coord.h, written.coord.w, c), true);
    auto w_max = MakeChannelMax("CHANNELMAX_W_" + std::to_string(c), columns, out_plane);
    w_max->SetOriginalInst(origin);
    result.push_back(std::move(w_max));
  }
  return result;
}

}  // namespace qxdk
