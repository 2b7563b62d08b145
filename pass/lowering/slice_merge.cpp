// PassMergeSliceToBeforeLayer: spatial slices folded into the strides of the convolution before
// them, or fused with the slice before them.
#include "pass/lowering/slice_merge.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The mapper is checked on the root, since a tensor with a parent may hold no real dims of its own
// attributes; asking before they are set is an internal error.
const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  return tensor.GetRealDim();
}

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// The slice's window with the "whole extent" placeholders resolved against its input.
struct Window {
  T4<int32_t> begin, end, step;
};

// The normalising works on copies in `w`, so the slice keeps its placeholders, and a caller that
// wants the resolved bounds in the slice has to write them back itself.
Window WindowOf(const SliceFillInst& s) {
  Window w{s.begin_, s.end_, s.step_};
  s.NormalizeSliceParams(Dims(*s.inputs.at(0)), w.begin, w.end, w.step);
  return w;
}

// A slice that only cuts H and W of its one input, writing its whole output from the origin.
bool IsSpatialSlice(const Inst& inst) {
  const auto* s = dynamic_cast<const SliceFillInst*>(&inst);
  if (s == nullptr || s->inputs.size() != 1) return false;
  const T4<uint32_t> in = Dims(*s->inputs[0]);
  const Window w = WindowOf(*s);
  // N and C must be taken whole at step 1, because a convolution's stride can express only steps
  // in H and W. An output window with an offset or a step would leave gaps that no stride
  // reproduces.
  return w.begin.n == 0 && w.begin.c == 0 && w.end.n == static_cast<int32_t>(in.n) &&
         w.end.c == static_cast<int32_t>(in.c) && w.step.n == 1 && w.step.c == 1 &&
         s->output_begin_ == T4<int32_t>{0, 0, 0, 0} && s->output_step_ == T4<int32_t>{1, 1, 1, 1};
}

// Whether a convolution may have different strides in H and W: on the first generation only.
bool AllowsDifferentStrideHw(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

}  // namespace

void MergeSliceIntoConv(const std::shared_ptr<Inst>& conv_entry, const std::shared_ptr<Inst>& slice,
                        const HwPair<int32_t>& steps, InstList& result, PassManager& pm) {
  auto& conv = dynamic_cast<ConvInst&>(*conv_entry);
  conv.stride = {conv.stride[0] * static_cast<uint32_t>(steps[0]), conv.stride[1] * static_cast<uint32_t>(steps[1])};
  // The strides and the output are changed before the sumin is handled, because the code below
  // reads both from the convolution.
  conv.ReplaceOutputLocked(conv.outputs.at(0).get(), slice->outputs.at(0));
  if (Tensor* m = conv.GetSuminInput(); m != nullptr) {
    std::shared_ptr<Tensor> sumin = m->shared_from_this();
    std::shared_ptr<Tensor> t = sumin->Clone();
    // The sumin may have other readers, so the clone is detached before it gets new dims and a new
    // name; otherwise it would share the source's attributes.
    t->DetachFromParent();
    t->SetRealDim(Dims(*conv.outputs[0]));
    t->name = "Slice_" + sumin->name;
    t->ResetFeatureType();
    t->SetInputSource(kInputFromDdr);
    conv.SetInput(3, t);
    // The sumin is read at the convolution's new strides, as its output is written.
    auto sumin_slice =
        MakeSliceFillInst("SLICE_" + sumin->name, {sumin}, {t}, {0, 0, 0, 0}, Signed(Dims(*sumin)),
                          {1, static_cast<int32_t>(conv.stride[0]), static_cast<int32_t>(conv.stride[1]), 1},
                          {0, 0, 0, 0}, Signed(Dims(*t)), {1, 1, 1, 1});
    sumin_slice->SetOriginalInst(OriginOf(conv));
    // The new slice goes directly before the convolution, so that `t` is written before the
    // convolution reads it. This relies on the convolution being in `result` already.
    auto at = std::find(result.begin(), result.end(), conv_entry);
    result.insert(at, sumin_slice);
  }
  ++pm.num_changes_;
}

void PassMergeSliceToBeforeLayer::Run(PassManager& pm) {
  if (pm.DetermineConvKinds()) ++pm.num_changes_;
  // A slice merged in this run stays in `old` and still lists its output, which its producer now
  // writes too. A further slice reading that output therefore finds two producers and is kept in
  // this run.
  const InstList old = pm.insts_;
  InstList result;
  result.reserve(old.size());
  const MarchConfig& march = *pm.march_config_;
  for (const auto& inst : old) {
    if (inst->GetType() != SLICE_FILL || !IsSpatialSlice(*inst)) {
      result.push_back(inst);
      continue;
    }
    auto& s = static_cast<SliceFillInst&>(*inst);
    const std::shared_ptr<Tensor> u = s.inputs[0];
    InstList producers;
    size_t consumers = 0;
    for (const auto& other : old) {
      const auto& outs = other->outputs;
      if (std::find(outs.begin(), outs.end(), u) != outs.end()) producers.push_back(other);
      const auto& ins = other->inputs;
      // Instructions are counted, not uses: one that reads `u` twice adds one.
      if (std::find(ins.begin(), ins.end(), u) != ins.end()) ++consumers;
    }
    // Merging makes the producer stop writing `u`, so nothing else may need it: no second reader,
    // no second writer and no model output.
    if (producers.size() != 1 || consumers != 1 || u->IsModelOutput()) {
      result.push_back(inst);
      continue;
    }
    const std::shared_ptr<Inst>& p = producers[0];
    const Window sw = WindowOf(s);
    if (auto* conv = p->GetType() == CONV ? dynamic_cast<ConvInst*>(p.get()) : nullptr; conv != nullptr) {
      // A dilated convolution is never split in the lists this pass runs in: waiting for it
      // would never end, so its slice simply stays.
      if (sw.begin.h != 0 || sw.begin.w != 0 || conv->dilation != HwPair<uint32_t>{1, 1}) {
        // Strides sample from position 0, so a window that starts elsewhere in H or W cannot
        // become a stride.
        result.push_back(inst);
        continue;
      }
      const int32_t a = sw.step.h;
      const int32_t b = sw.step.w;
      const bool unit_kernel = conv->kernel == HwPair<uint32_t>{1, 1};
      // A 1x1 kernel takes steps of any size: stride 2 with step 3 becomes 6. A larger kernel must
      // have stride 1, a supported kind and steps up to 2; steps 2 and 1 then merge on the first
      // generation only.
      const bool merge = unit_kernel || (conv->stride == HwPair<uint32_t>{1, 1} &&
                                         march.IsConvKindSupported(static_cast<ConvKind>(conv->conv_type)) && a <= 2 &&
                                         b <= 2 && (a == b || AllowsDifferentStrideHw(march)));
      if (!merge || a < 1 || b < 1) {
        result.push_back(inst);
        continue;
      }
      // The slice is not pushed to `result`, since the convolution now writes its output.
      MergeSliceIntoConv(p, inst, {a, b}, result, pm);
      continue;
    }
    if (p->GetType() == SLICE_FILL && p->inputs.size() == 1 && IsSpatialSlice(*p)) {
      auto& ps = static_cast<SliceFillInst&>(*p);
      const Window pw = WindowOf(ps);
      const T4<uint32_t> ud = Dims(*u);
      // Positions in `u` are mapped back to the first slice's input. With a first window 1 to 9
      // step 2, `u` has 4 entries (1, 3, 5, 7); a second window 1 to 3 step 1 gives begin 1+1*2=3,
      // end 9-(4-3)*2=7 and step 2, which picks 3 and 5. `pw` was taken beforehand, so overwriting
      // the fields does not disturb the sums.
      for (uint32_t k = 0; k < 4; ++k) {
        ps.begin_.dim(k) = pw.begin.dim(k) + sw.begin.dim(k) * pw.step.dim(k);
        ps.end_.dim(k) = pw.end.dim(k) - (static_cast<int32_t>(ud.dim(k)) - sw.end.dim(k)) * pw.step.dim(k);
        ps.step_.dim(k) = pw.step.dim(k) * sw.step.dim(k);
      }
      // The first slice now writes the second one's output, so it needs that slice's output window
      // as well.
      ps.output_begin_ = s.output_begin_;
      ps.output_end_ = s.output_end_;
      ps.output_step_ = s.output_step_;
      ps.ReplaceOutput(u.get(), s.outputs.at(0));
      ps.name = "Fused_" + s.name;
      ++pm.num_changes_;
      continue;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
