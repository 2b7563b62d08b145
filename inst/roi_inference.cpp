// ROI inference of Inst: the checking wrappers, the defaults of the touching, aligned and
// alignment-unit operations, the ROI of one tensor, BloatRoisToAlignment, and the small operand
// helpers that the passes and the layer groups share with them.
#include "inst/roi_inference.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/sram_regions.h"
#include "inst/stencil2d_inst.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Position of `tensor` among the inputs, then the outputs (first match); the unreachable report
// when the Inst does not use it.
uint32_t IndexOfTensor(const Inst& inst, const Tensor* tensor) {
  // Inputs are searched first, so a tensor that is both input and output resolves to its input
  // position. The result indexes ROI vectors laid out inputs first: with two inputs, the first
  // output is 2.
  for (uint32_t i = 0; i < inst.GetInputNumber(); ++i) {
    if (inst.inputs[i].get() == tensor) return i;
  }
  for (uint32_t j = 0; j < inst.GetOutputNumber(); ++j) {
    if (inst.outputs[j].get() == tensor) return inst.GetInputNumber() + j;
  }
  QXDK_UNREACHABLE("tensor in the argument is not one of input or output tensor of the instruction");
}

void CheckOutputRoiCount(const Inst& inst, const std::vector<Roi>& output_rois) {
  if (output_rois.size() != inst.GetOutputNumber()) QXDK_INTERNAL_ERROR("invalid number of output ROIs");
}

void CheckFullRoiCount(const Inst& inst, const std::vector<Roi>& rois, const char* message) {
  if (rois.size() != inst.GetInputOutputNumber()) QXDK_INTERNAL_ERROR(message);
}

// A w alignment of 0 (a tensor whose alignment is not set yet) puts no constraint on the start.
uint32_t UsableAlignment(uint32_t alignment) { return alignment == 0 ? 1 : alignment; }

// Every non-empty region that starts at or after column 0 starts on its tensor's w alignment.
bool PassesAlignmentTest(const Inst& inst, const std::vector<Roi>& rois, const std::vector<uint32_t>& w_alignment) {
  QXDK_ASSERT(rois.size() == inst.GetInputOutputNumber());
  for (size_t i = 0; i < rois.size(); ++i) {
    const Roi& r = rois[i];
    // Negative starts must be skipped before the cast, which would turn them into huge unsigned
    // values. Only the start is tested, not the width: with an alignment of 16, a start of 32
    // passes and 40 fails.
    if (r.Empty() || r.coord.w < 0) continue;
    // The divisor must not be 0; BloatRoisToAlignment ensures this by passing each alignment
    // through UsableAlignment.
    if (static_cast<uint32_t>(r.coord.w) % w_alignment[i] != 0) return false;
  }
  return true;
}

}  // namespace

Roi WholeTensorRoi(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

// The region is in the coordinates of the parent, or of the tensor itself if it has none.
// AlignTouchingRois clips against this one, GetClippedInputRoi against the tensor's own extent.
Roi WholeRootRoi(const Tensor& tensor) { return WholeTensorRoi(*tensor.GetParentOrSelf()); }

// A null march belongs to neither generation, so a false result here does not imply that the other
// test is true.
bool IsFirstGenerationMarch(const MarchConfig* march) {
  return march != nullptr && (march->march == kMarchQ7 || march->march == kMarchQ7A);
}

bool IsSecondGenerationMarch(const MarchConfig* march) {
  return march != nullptr && (march->march == kMarchV31 || march->march == kMarchV3E || march->march == kMarchV3S);
}

// ---- Wrappers ----

std::vector<Roi> Inst::InferInputRoisBackward(const std::vector<Roi>& output_rois) const {
  const int32_t type = GetType();
  // A store has no output to infer from, so the caller passes the stored region itself and gets it
  // back as the region of the input.
  if (type == STORE) {
    if (!outputs.empty()) QXDK_INTERNAL_ERROR("store instruction should have no output");
    if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("store allow infer with ROI, although no output");
    return output_rois;
  }
  // These three types may be given a number of ROIs that differs from their output count; their
  // own math rule has to cope with that.
  if (output_rois.size() != GetOutputNumber() && type != RCNN_POST_PROCESS && type != GATHER && type != TOP_K) {
    QXDK_INTERNAL_ERROR("invalid number of output ROIs");
  }
  // This overload takes no options, so the split comes from the instruction's own fields and
  // march_config stays null. A math rule reached from here must therefore accept a null march.
  RoiInferOptions options;
  options.split_count = split_count;
  options.split_index = split_index;
  return InferMathRoiBackward(output_rois, options);
}

// Innermost of the checked layers: InferAlignedRoiBackward calls AlignTouchingRois, which calls
// InferTouchingRoiBackward, which by default calls this, which runs the math rule. A class can
// override one layer and still use those beneath it, and the count checks catch an override that
// returns the wrong number of regions.
std::vector<Roi> Inst::InferAllRoisBackward(const std::vector<Roi>& output_rois, const RoiInferOptions& options) const {
  CheckOutputRoiCount(*this, output_rois);
  std::vector<Roi> rois = InferMathRoiBackward(output_rois, options);
  CheckFullRoiCount(*this, rois, "invalid number of input and output ROIs");
  return rois;
}

std::vector<Roi> Inst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                const RoiInferOptions& options) const {
  CheckOutputRoiCount(*this, output_rois);
  std::vector<Roi> rois = InferAllRoisBackward(output_rois, options);
  CheckFullRoiCount(*this, rois, "invalid number of input and output ROIs");
  return rois;
}

std::vector<Roi> Inst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                               const RoiInferOptions& options) const {
  // Enlargement belongs to BloatRoisToAlignment, which clears this flag before it calls here.
  // Passing the flag on unchanged ends in this error.
  if (options.bloat_to_alignment) {
    QXDK_INTERNAL_ERROR("aligned ROI must be obtained by calling <InferTouchingRoiBackward>");
  }
  CheckOutputRoiCount(*this, output_rois);
  std::vector<Roi> rois = AlignTouchingRois(output_rois, options);
  CheckFullRoiCount(*this, rois, "invalid number of input and output ROIs");
  return rois;
}

std::vector<Roi> Inst::AlignTouchingRois(const std::vector<Roi>& output_rois, const RoiInferOptions& options) const {
  CheckOutputRoiCount(*this, output_rois);
  std::vector<Roi> rois = InferTouchingRoiBackward(output_rois, options);
  CheckFullRoiCount(*this, rois, "invalid number of input and output ROIs");
  for (uint32_t i = 0; i < rois.size(); ++i) {
    // Empty regions are kept as they are and not intersected.
    if (rois[i].Empty()) continue;
    // A window with padding can reach outside the tensor: columns -1 to 8 on a root 8 wide are cut
    // to 0 to 7. The index works for both calls because regions and GetInputOutput share the
    // inputs-then-outputs order.
    rois[i] = rois[i].Intersect(WholeRootRoi(*GetInputOutput(i)));
  }
  return rois;
}

// The result is an alignment, not a region. The override wins only when the product of its four
// entries is non-zero, so a single 0 in it falls back to the SRAM layout alignment. The march is
// not used.
T4<uint32_t> Inst::GetTensorRoi(const MarchConfig*, const Tensor* tensor) const {
  if (!HasTensor(tensor)) QXDK_INTERNAL_ERROR();
  if (tensor->alignment_override.reduceMultiply() != 0) return tensor->alignment_override;
  return tensor->attributes->min_sram_layout_alignment;
}

// ---- The ROI of one tensor ----

Roi Inst::InferTensorRoi(const Tensor* tensor) const {
  // One inference yields the regions of all tensors, so the whole vector is kept in the memo and
  // later queries for any tensor of this instruction only pick their entry.
  if (const std::vector<Roi>* known = SramRoiMemo::FindTouched(*this)) return known->at(IndexOfTensor(*this, tensor));
  const std::vector<Roi> rois = InferInputRoisBackward({GetOutputWrittenRoi()});
  SramRoiMemo::KeepTouched(*this, rois);
  return rois.at(IndexOfTensor(*this, tensor));
}

Roi Inst::GetClippedInputRoi(const Tensor* tensor) const {
  // Conversion comes before clipping, because the inferred region is in the parent's coordinates
  // while WholeTensorRoi is in the tensor's own.
  return tensor->RoiFromParent(InferTensorRoi(tensor)).Intersect(WholeTensorRoi(*tensor));
}

// Tells how far the read region starts after the inferred, unclipped one, both in the tensor's own
// coordinates. If the inferred region starts at w -1 and the read one at 0, the w offset is 1.
T4<int32_t> Inst::GetInputRoiOffset(const Tensor* tensor) const {
  const Roi read = GetInputRoiForTensor(tensor);
  const Roi inferred = tensor->RoiFromParent(InferTensorRoi(tensor));
  return read.coord - inferred.coord;
}

Roi Inst::GetAlignedTensorRoi(const Tensor* tensor, const MarchConfig* march) const {
  // An unused tensor yields a default Roi here, whereas InferTensorRoi ends in the unreachable
  // report for one.
  if (!HasTensor(tensor)) return Roi();
  if (GetType() == STORE) return GetOutputWrittenRoi();
  std::vector<const Inst*> to_infer;
  if (GetType() == BUNDLE) {
    for (const auto& inner : inner_insts) to_infer.push_back(inner.get());
  } else {
    to_infer.push_back(this);
  }
  const Roi written = GetOutputWrittenRoi();
  std::vector<Roi> joined;
  for (const Inst* j : to_infer) {
    // Each inner instruction brings its own split. bloat_to_alignment stays false, so
    // BloatRoisToAlignment takes its short path and does not widen anything.
    RoiInferOptions options;
    options.march_config = march;
    options.split_count = j->split_count;
    options.split_index = j->split_index;
    // Passing a single region requires the instruction to have exactly one output; the count check
    // at the start of BloatRoisToAlignment reports anything else.
    const std::vector<Roi> rois = BloatRoisToAlignment(*j, {written}, options);
    joined.insert(joined.end(), rois.begin(), rois.end());
  }
  return joined.at(IndexOfTensor(*this, tensor));
}

// ---- Operand helpers ----

Tensor* Inst::FindLastKind3Input() const {
  // The index is tested before it is decremented, so the unsigned counter stops cleanly at 0 and
  // an empty input list is never indexed. Of several padded inputs, the last one is returned.
  for (size_t i = inputs.size(); i-- > 0;) {
    if (inputs[i]->GetTensorType() == kTensorPadded) return inputs[i].get();
  }
  return nullptr;
}

Tensor* Inst::FindLastKind45Input() const {
  // A convolution itself is found by a comparison of types, for less than the cast.
  const auto* conv =
      typeid(*this) == typeid(ConvInst) ? static_cast<const ConvInst*>(this) : dynamic_cast<const ConvInst*>(this);
  // The exact type test misses classes derived from ConvInst, and the cast then finds them. Null
  // means either not a convolution or a convolution without a table.
  return conv == nullptr ? nullptr : conv->LookupTableInput();
}

Tensor* ConvInst::LookupTableInput() const {
  // A literal input alone does not make a lookup table: without lut_attr the answer is null
  // whatever the inputs are. With it, the last literal input is taken.
  if (lut_attr == nullptr) return nullptr;
  for (size_t i = inputs.size(); i-- > 0;) {
    if (inputs[i]->IsLiteral()) return inputs[i].get();
  }
  return nullptr;
}

// Only the first matching operand changes; a second use of the same tensor keeps the old one, and
// if nothing matches the inputs are left alone without a report.
void Inst::ReplaceInputOnce(const Tensor* old, std::shared_ptr<Tensor> new_t) {
  QXDK_ASSERT(new_t);
  for (auto& input : inputs) {
    if (input.get() == old) {
      // The move empties new_t, so the loop must end here; going on could store null in a later
      // match.
      input = std::move(new_t);
      return;
    }
  }
}

// The caller states which selector it believes is set, and a mismatch is an error, so a selector
// chosen elsewhere is not overwritten unnoticed.
void ConvInst::SetConvSelectorToAny(conv_selector_t expected) {
  if (conv_selector != expected) {
    QXDK_INTERNAL_ERROR(name, " old conv selector (", GetConvSelectorName(conv_selector),
                        ") is not allowed when setting to ", "CONV_ANY", ", old should be ",
                        GetConvSelectorName(expected), " but get ", GetConvSelectorName(conv_selector));
  }
  conv_selector = CONV_ANY;
}

void PrintChildRoiNotAligned(const std::string& tensor_name, const T4<int32_t>& coord, const T4<uint32_t>& alignment) {
  std::cerr << tensor_name << " child ROI coord " << coord.ToShapeString() << " is not aligned to "
            << alignment.ToShapeString();
}

// ---- Enlargement to the w alignment ----

std::vector<Roi> BloatRoisToAlignment(const Inst& inst, const std::vector<Roi>& output_rois,
                                      const RoiInferOptions& options) {
  if (output_rois.size() != inst.GetOutputNumber()) {
    QXDK_INTERNAL_ERROR("invalid number of output ROIs. ", inst.GetTypeName(), " ", output_rois.size(), " vs ",
                        inst.GetOutputNumber());
  }
  const uint32_t count = inst.GetInputOutputNumber();
  // Without the flag no widening is tried, and the regions may come back unaligned.
  if (!options.bloat_to_alignment) {
    std::vector<Roi> rois = inst.InferAlignedRoiBackward(output_rois, options);
    CheckFullRoiCount(inst, rois, "invalid number of input and output ROIs");
    return rois;
  }
  std::vector<uint32_t> w_alignment(count);
  for (uint32_t i = 0; i < count; ++i) w_alignment[i] = UsableAlignment(inst.GetInputOutput(i)->GetMinAlignment().w);

  // The copy keeps march and split but clears the bloat flag, which the default
  // InferAlignedRoiBackward rejects.
  RoiInferOptions aligned_options = options;
  aligned_options.align_touching = true;
  aligned_options.bloat_to_alignment = false;
  const std::vector<Roi> first = inst.InferAlignedRoiBackward(output_rois, aligned_options);
  CheckFullRoiCount(inst, first, "invalid input and output ROIs");
  // Widening makes the instruction compute extra columns, so it is skipped when the plain regions
  // already start aligned.
  if (PassesAlignmentTest(inst, first, w_alignment)) return first;

  const auto* stencil = dynamic_cast<const Stencil2DInst*>(&inst);
  const int32_t pad_w = stencil == nullptr ? 0 : stencil->padding[1];
  if (inst.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Roi output = output_rois[0];
  // Outputs follow inputs in w_alignment, and there is exactly one output here, so the last entry
  // is its alignment.
  const uint32_t output_alignment = w_alignment.back();
  // The start moves down to the alignment and the width grows by the same amount, so the right
  // edge stays put. With an alignment of 16, a region at 20 of width 10 becomes start 16, width
  // 14, still ending at 30.
  int64_t start = AlignDown(output.coord.w, output_alignment);
  int64_t width = static_cast<int64_t>(output.coord.w) + output.size.w - start;
  QXDK_ASSERT(width >= 0);

  std::vector<Roi> rois;
  // An output region that starts before column 0 is not widened; rois stays empty and the end of
  // the function decides.
  if (start >= 0) {
    // The leftmost feature column the original request needs, with halo columns before the tensor
    // counted as 0. A widened region must not start after it.
    const int32_t first_input_start = std::max(first[0].coord.w, 0);
    while (true) {
      Roi widened = output;
      widened.coord.w = static_cast<int32_t>(start);
      widened.size.w = static_cast<uint32_t>(width);
      rois = inst.InferAlignedRoiBackward({widened}, aligned_options);
      CheckFullRoiCount(inst, rois, "invalid input and output ROIs");
      // The feature's left padding columns are produced by the hardware, not read: a region that
      // starts inside the tensor starts pw columns later. A region narrower than pw (the last
      // output columns, whose windows reach past the tensor's end) is all left halo and has no
      // such start: the output is widened further.
      const int32_t s = rois[0].coord.w;
      bool covers = true;
      if (s > 0) {
        // With a left padding of 1, a region at 15 of width 18 becomes 16 of width 17. With a
        // padding of 2, a width of 1 gives -1, which is why the subtraction is signed.
        const int64_t shrunk = static_cast<int64_t>(rois[0].size.w) - pad_w;
        if (shrunk < 0) {
          covers = false;
          rois.clear();
        } else {
          rois[0].coord.w = s + pad_w;
          rois[0].size.w = static_cast<uint32_t>(shrunk);
          covers = rois[0].coord.w <= first_input_start;
        }
      }
      if (covers && PassesAlignmentTest(inst, rois, w_alignment)) break;
      // Start and width change by the same step, which again keeps the right edge. The step is at
      // least 1, so start eventually falls below 0 and the loop ends.
      width += output_alignment;
      start -= output_alignment;
      if (start < 0) break;
    }
  }
  // The empty test has to come first, because PassesAlignmentTest asserts one region per tensor.
  if (!rois.empty() && PassesAlignmentTest(inst, rois, w_alignment)) return rois;
  const int32_t type = inst.GetType();
  // For these types an empty vector means that no aligned regions were found, so callers must
  // check for it before indexing. Other types end in the error below.
  if (type == CORRELATION || type == TRANSPOSE || type == SLICE_FILL || type == MATRIX_MULTIPLY) return {};
  QXDK_INTERNAL_ERROR("bloating cannot make ROIs align?");
}

}  // namespace qxdk
