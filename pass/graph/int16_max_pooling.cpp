// The second-generation int16 max pooling: explicit padding, scratch buffers and strided slices.
#include "pass/graph/int16_max_pooling.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "march/v31_config.h"
#include "pass/graph/pooling_callbacks.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

// A detached root copy of `source` named `name` with `dims`.
std::shared_ptr<Tensor> DetachedCopy(Tensor& source, std::string name, const T4<uint32_t>& dims) {
  // Whatever is not reset here comes from the clone. Detaching makes the copy a root of its own,
  // and resetting the feature type keeps a copy of a model input or output from counting as one
  // itself.
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = std::move(name);
  copy->SetRealDim(dims);
  copy->ResetFeatureType();
  return copy;
}

T4<int32_t> ToSigned(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// Rewrites one selected pooling into `out`; true when something changed.
bool DecomposeOne(PassManager& pm, const std::shared_ptr<PoolingInst>& p, std::vector<std::shared_ptr<Inst>>& out) {
  bool changed = false;
  // One top and one left amount are stored; the bottom and right sides get the same, hence the
  // doubling below.
  const int32_t pt = p->padding[0];
  const int32_t pl = p->padding[1];
  const T4<uint32_t> d = p->inputs.at(0)->GetRealDim();
  const T4<uint32_t> o = p->outputs.at(0)->GetRealDim();
  // The rows and columns past the padded input that the last windows of a pooling rounded up
  // (ceil mode) take: padding too, so that they hold the int16 minimum and never win.
  const auto beyond = [](uint32_t outputs, uint32_t kernel, uint32_t stride, uint32_t padded) {
    // With 3 outputs, kernel 3 and stride 2 the last window ends at 2 * 2 + 3 = 7, so a padded
    // side of 6 lacks 1 row. The product is taken in 64 bits so that it cannot wrap, and zero
    // outputs are split off because outputs - 1 would.
    const uint64_t reach = outputs == 0 ? 0 : uint64_t{outputs - 1} * stride + kernel;
    return reach > padded ? static_cast<uint32_t>(reach - padded) : 0u;
  };
  const uint32_t bottom = beyond(o.h, p->kernel[0], p->stride[0], d.h + 2 * static_cast<uint32_t>(pt));
  const uint32_t right = beyond(o.w, p->kernel[1], p->stride[1], d.w + 2 * static_cast<uint32_t>(pl));
  if (pt != 0 || pl != 0 || bottom != 0 || right != 0) {
    std::shared_ptr<Tensor> in = p->inputs.at(0);
    const std::string tag = "(" + std::to_string(pt) + "," + std::to_string(pl) + ")_" + in->name;
    auto padded = DetachedCopy(
        *in, "PADDED" + tag,
        {d.n, d.h + 2 * static_cast<uint32_t>(pt) + bottom, d.w + 2 * static_cast<uint32_t>(pl) + right, d.c});
    auto pad = MakePadInst("PAD" + tag, in, padded);
    pad->pad_before_ = {0, static_cast<uint32_t>(pt), static_cast<uint32_t>(pl), 0};
    pad->pad_after_ = {0, static_cast<uint32_t>(pt) + bottom, static_cast<uint32_t>(pl) + right, 0};
    pad->pad_mode_ = 0;
    pad->pad_value_ = -32768;
    pad->SetOriginalInst(p.get());
    out.push_back(pad);
    // The pooling now reads the padded copy, so its own padding must drop to zero or the border
    // would be counted twice.
    p->SetFirstInput(padded);
    p->padding = {0, 0};
    changed = true;
  }
  // Read after the padding step: the input may now be the padded copy, and the sizes below have to
  // include its border.
  std::shared_ptr<Tensor> in0 = p->inputs.at(0);
  std::shared_ptr<Tensor> result = p->outputs.at(0);
  const T4<uint32_t> in_dims = in0->GetRealDim();
  const T4<uint32_t> out_dims = result->GetRealDim();
  const uint32_t kh = p->kernel[0];
  const uint32_t kw = p->kernel[1];
  const uint32_t sh = p->stride[0];
  const uint32_t sw = p->stride[1];
  const bool one_by_one = kh == 1 && kw == 1;
  const bool strided = sh > 1 || sw > 1;
  // A 1x1 window with stride 1 passes its input through, so the pooling is dropped from the new
  // list. A model output still has to be written and gets a move; otherwise the readers of the
  // result take the input directly.
  if (one_by_one && !strided) {
    if (result->IsModelOutput()) {
      auto move = MakeMoveTensorInst("MOVE_" + in0->name + "_" + result->name, in0, result);
      move->SetOriginalInst(p.get());
      out.push_back(move);
    } else {
      for (const auto& reader : pm.insts_) {
        if (reader != p) reader->ReplaceInput(result.get(), in0);
      }
    }
    return true;
  }
  if (!one_by_one) {
    // Buffers are appended as further inputs, so a pooling that already has them is left alone
    // when the pass runs again. The single series given here makes them keep `dims`.
    if (p->GetInputNumber() == 1) {
      const T4<uint32_t> dims = {in_dims.n, in_dims.h, in_dims.w, std::max(kh, kw)};
      AddPoolingScratchBuffer(pm, *p, "BUFFER_1", dims, in0->GetElementType(), {4});
      AddPoolingScratchBuffer(pm, *p, "BUFFER_2", dims, in0->GetElementType(), {4});
      changed = true;
    }
    out.push_back(p);
  }
  // The stride is split off: the pooling visits every position and a slice picks the wanted ones.
  // For a 1x1 kernel the slice alone replaces the pooling, which was not added to the list above.
  if (strided) {
    // Exclusive ends of the slice: 3 output rows at stride 2 give (3 - 1) * 2 + 1 = 5, which picks
    // rows 0, 2 and 4.
    const T4<uint32_t> last = {out_dims.n, (out_dims.h - 1) * sh + 1, (out_dims.w - 1) * sw + 1, out_dims.c};
    const std::string tag = "SLICE(" + std::to_string(sh) + "," + std::to_string(sw) + ")_";
    const T4<int32_t> step = {1, static_cast<int32_t>(sh), static_cast<int32_t>(sw), 1};
    std::shared_ptr<Tensor> source = in0;
    std::string name = tag + in0->name;
    if (!one_by_one) {
      // The size of the stride-1 result: 7 input rows under a kernel of 3 leave 5, just what the
      // slice of the example above covers.
      source = DetachedCopy(*in0, "KERNEL(" + std::to_string(kh) + "," + std::to_string(kw) + ")_" + in0->name,
                            {in_dims.n, in_dims.h - kh + 1, in_dims.w - kw + 1, in_dims.c});
      p->ReplaceOutput(result.get(), source);
      name = tag + p->name;
    }
    auto slice = MakeSliceFillInst(name, {source}, {result}, {0, 0, 0, 0}, ToSigned(last), step, {0, 0, 0, 0},
                                   ToSigned(out_dims), {1, 1, 1, 1});
    slice->SetOriginalInst(p.get());
    out.push_back(slice);
    // Set last, since the slice was built from the old stride. A later run then finds stride 1, no
    // padding and the buffers in place, and reports no change.
    p->stride = {1, 1};
    changed = true;
  }
  return changed;
}

}  // namespace

void AddPoolingScratchBuffer(PassManager& pm, Inst& pooling, const std::string& name, const T4<uint32_t>& dims,
                             uint32_t element_type, const std::vector<uint32_t>& series) {
  auto buffer = Tensor::CreateBuffer(name, element_type);
  buffer->SetDefaultDimVectorMapper(false);
  T4<uint32_t> real = dims;
  if (series.size() >= 2) {
    // The cast to a reference throws for a march of another type, so two or more series require a
    // V31Config.
    const auto& march = dynamic_cast<const V31Config&>(*pm.march_config_);
    uint32_t bits = 0;
    if (element_type <= 17 && qxrtGetElementBitSize(&bits, element_type) != 0) bits = 0;
    uint32_t largest = 0;
    for (uint32_t s : series) {
      const T4<uint32_t> block = GetLayoutBlockShape(march.GetLayoutBySeries(s, bits));
      largest = std::max(largest, dims.AlignCeil(block).reduceMultiply());
    }
    // A largest count of 1000 rounds up to 1024 and gives (1, 8, 16, 8), as 16 * 8 = 128 elements
    // fill one step of H.
    real = {1, AlignCeil(largest, 128) / 128, 16, 8};
  }
  buffer->SetRealDim(real);
  const std::vector<int8_t> shifts = pooling.inputs.at(0)->GetShifts();
  buffer->SetShift(shifts.at(0));
  // Appended at the end, so that input 0 stays the feature being pooled.
  pooling.inputs.push_back(buffer);
}

void DecomposeInt16MaxPooling(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rewritten;
  rewritten.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    auto pooling = inst->IsInt16PoolingMode() ? std::dynamic_pointer_cast<PoolingInst>(inst) : nullptr;
    if (pooling == nullptr) {
      rewritten.push_back(inst);
      continue;
    }
    if (DecomposeOne(pm, pooling, rewritten)) ++pm.num_changes_;
  }
  // The old list is replaced after the loop because DecomposeOne searches pm.insts_ for readers
  // while the new one grows.
  pm.insts_ = std::move(rewritten);
}

}  // namespace qxdk::pass
