// Paddings the convolution hardware cannot apply become pad instructions in front of the
// convolutions; convolutions reading one input with the same top and left padding share one.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "pass/lowering/conv_padding_needs.h"

namespace qxdk {

namespace {

// Rows and columns to add on each side. The field order matters, as GetExplicitPadding fills the
// struct by position.
struct ExplicitPadding {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  bool IsZero() const { return top == 0 && left == 0 && bottom == 0 && right == 0; }
};

// The part of the convolution's padding that the hardware cannot apply; all zero when none.
ExplicitPadding GetExplicitPadding(const MarchConfig& march, const ConvInst& conv, uint32_t pe_num) {
  // Several PEs count only for a batch of one; with a larger batch the needs are computed as for a
  // single PE.
  const bool multi_pe = conv.outputs.at(0)->GetRealDim().n == 1 && pe_num > 1;
  const pass::ConvPaddingNeeds needs = pass::GetConvPaddingNeeds(march, conv, multi_pe);
  WindowParams s;
  conv.GetWindowParams(s);
  // Sides are taken over whole or not at all: pad_top 3 and pad_left 1 with only needs_top set
  // give top 3 and zeros elsewhere.
  return {needs.needs_top ? s.pad_top : 0, needs.needs_left ? s.pad_left : 0, needs.needs_bottom ? s.pad_bottom : 0,
          needs.needs_right ? s.pad_right : 0};
}

// Zero sides are left out, so top 2 and bottom 1 give "_top2_bottom1". The suffix keeps the names
// of different paddings of one input apart.
std::string PaddingSuffix(const ExplicitPadding& r, int32_t bottom, int32_t right) {
  std::string suffix;
  if (r.top != 0) suffix += "_top" + std::to_string(r.top);
  if (r.left != 0) suffix += "_left" + std::to_string(r.left);
  if (r.bottom > 0) suffix += "_bottom" + std::to_string(bottom);
  if (r.right > 0) suffix += "_right" + std::to_string(right);
  return suffix;
}

}  // namespace

// Runs in two passes. The first merges the needs of all convolutions on each input, so that when
// the second creates a pad at the first reader, it is already large enough for the later ones.
void Compiler::PadConvLeft() {
  const MarchConfig& march = *march_config;
  std::vector<ExplicitPadding> paddings(insts.size());
  std::map<const Tensor*, std::vector<ExplicitPadding>> requirements;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i]->GetType() != CONV) continue;
    const auto& conv = dynamic_cast<const ConvInst&>(*insts[i]);
    paddings[i] = GetExplicitPadding(march, conv, options.pe_num);
    if (paddings[i].IsZero()) continue;
    std::vector<ExplicitPadding>& records = requirements[conv.inputs.at(0).get()];
    // Top and left must match exactly because they shift where the data starts, while extra rows
    // or columns at the far end do not. Needs of {2, 1, 0, 0} and {2, 1, 1, 3} therefore merge
    // into {2, 1, 1, 3}.
    auto same = std::find_if(records.begin(), records.end(), [&](const ExplicitPadding& r) {
      return r.top == paddings[i].top && r.left == paddings[i].left;
    });
    if (same == records.end()) {
      records.push_back(paddings[i]);
    } else {
      same->bottom = std::max(same->bottom, paddings[i].bottom);
      same->right = std::max(same->right, paddings[i].right);
    }
  }

  std::map<std::tuple<const Tensor*, int32_t, int32_t, int32_t, int32_t>, std::shared_ptr<Tensor>> padded_tensors;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (size_t i = 0; i < insts.size(); ++i) {
    const ExplicitPadding& p = paddings[i];
    if (insts[i]->GetType() != CONV || p.IsZero()) {
      rebuilt.push_back(insts[i]);
      continue;
    }
    auto& conv = dynamic_cast<ConvInst&>(*insts[i]);
    // Held by value, since ReplaceInputOnce below changes the convolution's input while this
    // tensor is still in use. Each convolution is visited once, so its input is still the key
    // recorded in the first pass.
    const std::shared_ptr<Tensor> input = conv.inputs.at(0);
    const std::vector<ExplicitPadding>& records = requirements.at(input.get());
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const ExplicitPadding& r) { return r.top == p.top && r.left == p.left; });
    if (found == records.end()) QXDK_UNREACHABLE("no compatible padding?");
    const ExplicitPadding& r = *found;
    // The merged record must cover this convolution's need. Negative top or left is refused
    // because both are cast to unsigned below.
    if (p.bottom > r.bottom || p.right > r.right || r.top < 0 || r.left < 0) QXDK_INTERNAL_ERROR();
    const int32_t bottom = std::max(r.bottom, 0);
    const int32_t right = std::max(r.right, 0);

    // The key uses the merged sizes, so convolutions sharing a record reach the same entry: the
    // first finds it null and builds the pad, and the others reuse the tensor.
    std::shared_ptr<Tensor>& padded = padded_tensors[{input.get(), r.top, r.left, bottom, right}];
    if (padded == nullptr) {
      const std::string suffix = PaddingSuffix(r, bottom, right);
      const T4<uint32_t> dims = input->GetRealDim();
      padded = input->Clone();
      // The padded tensor is larger than the input it was cloned from, so it must not remain a
      // view of the input's parent.
      padded->DetachFromParent();
      padded->name = "padded_" + input->name + suffix;
      // Sums are done in 64 bits to avoid mixing signed and unsigned 32-bit values. A height of 10
      // with top 2 and bottom 1 becomes 13.
      padded->SetRealDim(
          T4<uint32_t>::FromInt64(dims.n, int64_t{dims.h} + r.top + bottom, int64_t{dims.w} + r.left + right, dims.c));
      padded->ResetFeatureType();
      std::shared_ptr<PadInst> pad = MakePadInst("pad_" + input->name + suffix, input, padded);
      const std::shared_ptr<Tensor>& new_t = pad->outputs.at(0);
      QXDK_ASSERT(new_t);
      pad->pad_before_ = {0, static_cast<uint32_t>(r.top), static_cast<uint32_t>(r.left), 0};
      pad->pad_after_ = {0, static_cast<uint32_t>(bottom), static_cast<uint32_t>(right), 0};
      // The pad is attributed to the source of the first convolution that needs it, or to that
      // convolution itself if it has no original.
      pad->SetOriginalInst(conv.original_inst != nullptr ? conv.original_inst.get() : &conv);
      // Added ahead of the convolution, so the padded tensor is produced before its first reader
      // and before the later ones that share it.
      rebuilt.push_back(std::move(pad));
    }
    conv.ReplaceInputOnce(input.get(), padded);
    // The rows and columns now present in the input are taken off the convolution's own padding,
    // or they would be applied twice: 3 on top with r.top 3 leaves 0.
    conv.padding[0] -= r.top;
    conv.padding[1] -= r.left;
    rebuilt.push_back(insts[i]);
  }
  insts = std::move(rebuilt);
  // Taken after insts is replaced, so that the summary sees the new pads.
  steps_.collect_layer_summary(*this, "after_left_padding");
  completed_steps.insert(24);
}

}  // namespace qxdk
