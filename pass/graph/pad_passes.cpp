// Pad shaping: a pad over several direction classes cut into one pad per class, and a pad that
// continues the padding of the pad before it merged into that pad.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

PadInst* AsPad(Inst& inst) {
  if (inst.GetType() != PAD_TENSOR) return nullptr;
  auto* pad = dynamic_cast<PadInst*>(&inst);
  if (pad == nullptr) QXDK_INTERNAL_ERROR();
  return pad;
}

// The Inst a replacement links to: the replaced Inst's own origin when it has one.
Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// The split addresses the padding entries by position: N, H, W, C.
constexpr size_t kPadEntries = 4;

// `pads` with every entry outside `keep` set to 0; an empty vector stays empty.
std::vector<uint32_t> KeepEntries(const std::vector<uint32_t>& pads, std::initializer_list<size_t> keep) {
  std::vector<uint32_t> kept(pads.size(), 0);
  for (size_t i : keep) {
    if (i < pads.size()) kept[i] = pads[i];
  }
  return kept;
}

// A detached copy of `source` named `name` with `dims`, no model role and the shifts of `shifts_of`.
std::shared_ptr<Tensor> MakeIntermediate(Tensor& source, const std::string& name, const T4<uint32_t>& dims,
                                         const Tensor& shifts_of) {
  std::shared_ptr<Tensor> t = source.Clone();
  t->DetachFromParent();
  t->name = name;
  t->SetRealDim(dims);
  t->ResetFeatureType();
  // A tensor without shifts passes on none.
  std::vector<int8_t> shifts = shifts_of.GetShifts();
  if (shifts.empty()) {
    t->attributes->shifts.clear();
  } else {
    t->SetShifts(std::move(shifts));
  }
  return t;
}

// The pad `name` from `in` to `out` with the mode, value and origin of `whole` and its padding
// entries `keep`.
std::shared_ptr<PadInst> MakePart(PadInst& whole, const std::string& name, std::shared_ptr<Tensor> in,
                                  std::shared_ptr<Tensor> out, std::initializer_list<size_t> keep) {
  auto part = MakePadInst(name, std::move(in), std::move(out));
  part->pad_mode_ = whole.pad_mode_;
  part->pad_value_ = whole.pad_value_;
  part->SetOriginalInst(OriginOf(whole));
  part->pad_before_ = KeepEntries(whole.pad_before_, keep);
  part->pad_after_ = KeepEntries(whole.pad_after_, keep);
  return part;
}

void SplitPad(PadInst& pad, bool on_n, bool on_hw, bool on_c, std::vector<std::shared_ptr<Inst>>& out_list) {
  const auto usable = [](const std::vector<uint32_t>& v) { return v.empty() || v.size() == kPadEntries; };
  if (!usable(pad.pad_before_) || !usable(pad.pad_after_)) {
    QXDK_INTERNAL_ERROR("pad ", pad.name, " padded on several directions has padding vectors of ",
                        pad.pad_before_.size(), " and ", pad.pad_after_.size(), " entries; 0 or 4 expected");
  }
  const std::shared_ptr<Tensor> in = pad.inputs[0];
  const std::shared_ptr<Tensor> out = pad.outputs[0];
  const T4<uint32_t>& in_dim = in->GetRealDim();
  const T4<uint32_t>& out_dim = out->GetRealDim();
  std::shared_ptr<Tensor> mid_hw;
  std::shared_ptr<Tensor> mid_n;
  if (on_hw) {
    mid_hw =
        MakeIntermediate(*out, "pad_hw_split_output", T4<uint32_t>(out_dim.n, out_dim.h, out_dim.w, in_dim.c), *in);
  }
  if (on_n) {
    mid_n = MakeIntermediate(*in, "pad_n_split_output", T4<uint32_t>(out_dim.n, in_dim.h, in_dim.w, in_dim.c), *in);
    out_list.push_back(MakePart(pad, "N_" + pad.name, in, mid_n, {0}));
  }
  if (on_hw) {
    out_list.push_back(MakePart(pad, "HW_" + pad.name, on_n ? mid_n : in, on_c ? mid_hw : out, {1, 2}));
  }
  if (on_c) out_list.push_back(MakePart(pad, "C_" + pad.name, on_hw ? mid_hw : mid_n, out, {3}));
}

bool ReadsTensor(const Inst& inst, const Tensor* tensor) {
  for (const auto& in : inst.inputs) {
    if (in.get() == tensor) return true;
  }
  return false;
}

// The element-wise sum of two padding vectors; a missing entry counts as no padding.
std::vector<uint32_t> SumPads(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> sum(std::max(a.size(), b.size()), 0);
  for (size_t i = 0; i < sum.size(); ++i) sum[i] = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
  return sum;
}

// Whether `f`, the only reader of `e`'s output, may continue `e`'s padding inside `e`.
bool CanMerge(const PadInst& e, const PadInst& f, const std::vector<std::shared_ptr<Inst>>& insts) {
  const Tensor* between = e.OutputAt(0);
  size_t readers = 0;
  for (const auto& inst : insts) readers += ReadsTensor(*inst, between) ? 1 : 0;
  if (readers != 1) return false;
  // A model output between them must still be written: merged, nothing would write it.
  if (between->IsModelOutput()) return false;
  if (e.pad_mode_ != f.pad_mode_) return false;
  // The merged pad fills with e's value alone: constant pads must agree on it.
  if (e.pad_mode_ == 0 && e.pad_value_ != f.pad_value_) return false;
  return (e.IsPaddedOnN() && f.IsPaddedOnN()) || (e.IsPaddedOnHW() && f.IsPaddedOnHW()) ||
         (e.IsPaddedOnC() && f.IsPaddedOnC());
}

}  // namespace

void PassPreProcessPadTensor::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    PadInst* pad = AsPad(*inst);
    if (pad == nullptr) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    if (pad->GetInputNumber() != 1) {
      ReportErrorAndExit("Layer ", pad->name, " input number should equal 1, but get ", pad->GetInputNumber());
    }
    if (pad->GetOutputNumber() != 1) {
      ReportErrorAndExit("Layer ", pad->name, " output number should equal 1, but get ", pad->GetOutputNumber());
    }
    if (pad->pad_mode_ != 0 && pad->pad_mode_ != 1) QXDK_UNREACHABLE(nullptr);
    const bool on_n = pad->IsPaddedOnN();
    const bool on_hw = pad->IsPaddedOnHW();
    const bool on_c = pad->IsPaddedOnC();
    if ((on_hw && on_c) || (on_n && on_hw) || (on_n && on_c)) {
      ++pm.num_changes_;
      SplitPad(*pad, on_n, on_hw, on_c, rebuilt);
    } else {
      rebuilt.push_back(std::move(inst));
    }
  }
  pm.insts_ = std::move(rebuilt);
}

void PassMergeConsecutivePadTensor::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& cur : pm.insts_) {
    PadInst* e = rebuilt.empty() ? nullptr : AsPad(*rebuilt.back());
    PadInst* f = AsPad(*cur);
    if (e == nullptr || f == nullptr || f->InputAt(0) != e->OutputAt(0) || !CanMerge(*e, *f, pm.insts_)) {
      rebuilt.push_back(cur);
      continue;
    }
    Tensor* between = e->OutputAt(0);
    const Roi written = e->GetOutputWrittenRoi();
    if (!(written.coord == T4<int32_t>(0, 0, 0, 0) && written.size == between->GetRealDim())) {
      // e writes only a window of its output: the rest of it is not e's padding to extend.
      rebuilt.push_back(cur);
      ++pm.num_postponed_changes_;
      continue;
    }
    e->pad_before_ = SumPads(e->pad_before_, f->pad_before_);
    e->pad_after_ = SumPads(e->pad_after_, f->pad_after_);
    e->ReplaceOutput(between, f->outputs[0]);
  }
  if (rebuilt == pm.insts_) return;
  pm.insts_ = std::move(rebuilt);
  ++pm.num_changes_;
}

}  // namespace qxdk::pass
