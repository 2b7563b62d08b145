// ConcatSplitInst's shapes: inference of the joined or cut tensors, the consistency of their dim
// vectors, the offset of a part inside the large tensor and the SRAM sharing of the parts.
#include <cstdint>
#include <limits>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/dim_vector_edit.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/support_rules.h"

namespace qxdk {

namespace {

// Turns the signed `direction` into an index for T4::dim. 0 to 3 stand for N, H, W and C in that
// order, as the "NHWC"[axis] lookup in the split refusal shows. Any other value stops here, before
// it can index past the four entries.
uint32_t Axis(int32_t direction) {
  if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
  return static_cast<uint32_t>(direction);
}

// The output takes `mapper`, the input's dim vector, then `dims` through ResetRealDim.
void ShapePart(Tensor& out, const std::vector<int32_t>& mapper, const Tensor& in, const T4<uint32_t>& dims) {
  out.SetDimVectorMapper(mapper);
  out.SetRealDimVector(in.GetRealDimVector());
  out.ResetRealDim(dims);
}

}  // namespace

bool ConcatSplitInst::IsShapePreserving() const { return true; }

// The operand counts choose the form: several inputs and one output are joined, one input and
// several outputs are cut, and one to one passes the shape through. Other counts, such as two
// inputs with two outputs, reach the internal error at the end. Outputs are shaped from the
// inputs, so the inputs' dims must be known before the call.
void ConcatSplitInst::InferShape() {
  std::vector<int32_t> mapper;
  // Inputs that carry a mapper must all carry the same one, and it becomes the outputs' mapper.
  // Inputs without one are skipped, so the sequence empty, M, M yields M; if none has one,
  // `mapper` stays empty.
  for (const auto& in : inputs) {
    const std::vector<int32_t>& own = in->attributes->real_dim_mapper;
    if (own.empty()) continue;
    if (mapper.empty()) {
      mapper = own;
    } else if (own != mapper) {
      ReportErrorAndExit("Layer \"", name, "\" has different input dimension");
    }
  }
  // An output may already have a mapper, but only the one found above. When no input supplied one,
  // `mapper` is empty and a mapper already present on an output is an error.
  for (const auto& out : outputs) {
    const std::vector<int32_t>& own = out->attributes->real_dim_mapper;
    if (!own.empty() && own != mapper) QXDK_INTERNAL_ERROR("Invalid RealDim Mapper of ", out->name);
  }
  const uint32_t in_count = GetInputNumber();
  const uint32_t out_count = GetOutputNumber();
  if (in_count >= 2 && out_count == 1) {
    const uint32_t axis = Axis(direction);
    const Tensor& first = *InputAt(0);
    // A copy, because its axis entry is replaced by the joined extent below. Until then it is the
    // reference that each input must match on the other three axes.
    T4<uint32_t> dims = first.GetRealDim();
    uint64_t joined = 0;
    for (const auto& in : inputs) {
      const T4<uint32_t>& own = in->GetRealDim();
      if (!T4<uint32_t>::EqualExceptDirection(dims, axis, own)) {
        RefuseByRule(SupportRuleId::kConcatInputSizes, "Concat layer \"", name, "\" has different input size, ",
                     first.name, " is ", dims.ToShapeString(), ", but ", in->name, " is ", own.ToShapeString());
      }
      // Summed in 64 bits so that the range check below sees the true total before it is narrowed.
      // Axis extents 3, 5 and 8 give an output extent of 16.
      joined += own.dim(axis);
    }
    if (joined > std::numeric_limits<uint32_t>::max())
      QXDK_INTERNAL_ERROR(joined, " causes overflow for data range uint32_t");
    dims.dim(axis) = static_cast<uint32_t>(joined);
    ShapePart(*OutputAt(0), mapper, first, dims);
    return;
  }
  if (in_count == 1 && out_count == 1) {
    const Tensor& in = *InputAt(0);
    ShapePart(*OutputAt(0), mapper, in, in.GetRealDim());
    return;
  }
  if (in_count == 1 && out_count >= 2) {
    const Tensor& in = *InputAt(0);
    RequireDimVectorMapper(in);
    if (split_size_.empty()) QXDK_INTERNAL_ERROR("split_size should not be empty");
    if (split_size_.size() != out_count) QXDK_INTERNAL_ERROR("this should not happen");
    const uint32_t axis = Axis(direction);
    const T4<uint32_t> dims = in.GetRealDim();
    int64_t total = 0;
    for (int32_t size : split_size_) total += size;
    // Sizes that add up to 0 request an equal cut: extent 12 over 3 outputs gives 4 each, while
    // extent 13 is refused. The result is written back into split_size_, so a later call takes
    // those values as explicit sizes and does not divide again.
    if (total == 0) {
      const uint32_t extent = dims.dim(axis);
      if (extent % out_count != 0) {
        RefuseByRule(SupportRuleId::kSplitParts, "Layer: ", name, " input dim ", dims.ToShapeString(),
                     " can not split ", "NHWC"[axis], " to ", out_count, " parts.");
      }
      for (int32_t& size : split_size_) size = static_cast<int32_t>(extent / out_count);
    }
    for (uint32_t i = 0; i < out_count; ++i) {
      // Catches a zero among explicit sizes, such as {4, 0, 8}, and also the zeros that an equal
      // cut of an empty extent produces.
      if (split_size_[i] == 0)
        QXDK_INTERNAL_ERROR("each size of the specific dim of the output should be larger than zero");
      ShapePart(*OutputAt(i), mapper, in, dims.Replace(axis, split_size_[i]));
    }
    return;
  }
  QXDK_INTERNAL_ERROR("concat/split layer has ", in_count, " inputs and ", out_count,
                      " outputs. can not determine layer type.");
}

// Works on the entries of the dim vectors, not on the four folded dims. Size mismatches end in
// ReportErrorAndExit; the result is false only for the mapper conditions at the end, which apply
// when `dim_index` was given.
bool ConcatSplitInst::CheckDimConsistency() const {
  const Tensor& first_out = *OutputAt(0);
  const std::vector<int32_t>& out_mapper = first_out.attributes->real_dim_mapper;
  size_t joined = 0;
  // With -1 the entry is looked up: the first one mapped to `direction` is taken. Mapper {0, 1, 2,
  // 3, 3} with direction 3 gives entry 3, not 4.
  if (dim_index == -1) {
    while (joined < out_mapper.size() && out_mapper[joined] != direction) ++joined;
  } else {
    // Negative values other than -1 become the largest size_t, so the range check below rejects
    // them along with indices that are too large.
    joined = dim_index < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(dim_index);
  }
  if (joined >= out_mapper.size())
    ReportErrorAndExit("direction index should not larger than the size of the dimension");

  // The entry at `p` of a part's dim vector; a part shorter than the large tensor never agrees.
  auto entry = [](const std::vector<uint32_t>& dims, size_t p) -> uint64_t {
    return p < dims.size() ? dims[p] : std::numeric_limits<uint64_t>::max();
  };
  // From here on one set of checks serves both forms: `large` is the uncut tensor and `parts` are
  // the pieces, whichever side of the instruction they are on.
  const bool split = GetInputNumber() < 2;
  const std::vector<uint32_t>& large = split ? InputAt(0)->GetRealDimVector() : first_out.GetRealDimVector();
  const auto& parts = split ? outputs : inputs;
  for (size_t p = 0; p < large.size(); ++p) {
    if (p == joined) continue;
    for (const auto& part : parts) {
      if (entry(part->GetRealDimVector(), p) == large[p]) continue;
      ReportErrorAndExit(split ? "the input's size should equal to the output's size in the non split direction"
                               : "input's size should equal to the output's size in the non concat direction");
    }
  }
  uint64_t sum = 0;
  for (const auto& part : parts) {
    const uint64_t size = entry(part->GetRealDimVector(), joined);
    // The sentinel for a missing entry must not be added to, since the sum would wrap round to a
    // plausible size. It replaces the sum instead and ends the loop.
    sum = size == std::numeric_limits<uint64_t>::max() ? size : sum + size;
    if (sum == std::numeric_limits<uint64_t>::max()) break;
  }
  if (sum != entry(large, joined)) {
    ReportErrorAndExit(split ? "sum of the outputs' size should equal to the input's size in the split direction"
                             : "sum of the inputs' size should equal to the output's size in the concat direction");
  }
  // An entry found by lookup needs no mapper checks. An explicit `dim_index` does: the inputs must
  // share the output's mapper, and the entry must be the only one mapped to `direction`. Mapper
  // {0, 1, 2, 3} with direction 3 and index 3 passes, while {0, 1, 2, 3, 3} fails for index 3 and
  // 4 alike.
  if (dim_index == -1) return true;
  for (const auto& in : inputs) {
    if (in->attributes->real_dim_mapper != out_mapper) return false;
  }
  return out_mapper[joined] == direction && CountMapperEntries(out_mapper, direction) == 1;
}

// `tensor` and `index` must name the same part, an input when joining and an output when
// splitting; a mismatch is an internal error. Only the component along the joined axis can be
// nonzero in the result.
T4<int32_t> ConcatSplitInst::GetSmallTensorOffset(const Tensor* tensor, uint32_t index) const {
  const uint32_t axis = Axis(direction);
  int64_t offset = 0;
  if (GetInputNumber() >= 2) {
    if (index >= GetInputNumber()) QXDK_INTERNAL_ERROR("Invalid index, has exceed the inputs size");
    if (InputAt(index) != tensor) QXDK_INTERNAL_ERROR("Invalid small tensor pointer");
    const Tensor* small_feature = tensor;
    QXDK_ASSERT(small_feature->IsFeature());
    for (uint32_t i = 0; i < index; ++i) {
      const Tensor* input = InputAt(i);
      QXDK_ASSERT(input->IsFeature());
      // A unit of 1 packs the parts tightly. With aligned parts each preceding extent is rounded
      // up first: extents 5 and 7 put the third part at 12 when packed, but at 8 + 8 = 16 with a
      // unit of 4.
      uint32_t unit = 1;
      if (aligned_parts) {
        if (view_mode != 0) {
          unit = input->attributes->min_loadstore_alignment.dim(axis);
        } else {
          const T4<uint32_t> block = GetLayoutBlockShape(input->GetLayout());
          if (!input->GetMinAlignment().IsAligned(block)) FailTensorAlignmentDim(*input);
          unit = block.dim(axis);
        }
      }
      // A preceding input counts with the extent of its parent, because the whole parent takes up
      // room even if the input is a smaller view of it.
      offset += AlignCeil<uint32_t>(input->GetParentOrSelf()->GetRealDim().dim(axis), unit);
    }
    // The sum gives the start of this part's parent; the view's own offset inside that parent
    // comes on top.
    offset += tensor->root_offset.dim(axis);
  } else {
    bool is_output = false;
    for (const auto& out : outputs) is_output = is_output || out.get() == tensor;
    if (!is_output) QXDK_INTERNAL_ERROR("Invalid small tensor pointer");
    if (index >= GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid index, has exceed the outputs size");
    if (OutputAt(index) != tensor) QXDK_INTERNAL_ERROR("Invalid small tensor pointer");
    // The largest int32_t marks `fixed_offset` as not set. Any other value overrides the sum of
    // the preceding outputs, whatever `index` is.
    if (fixed_offset != std::numeric_limits<int32_t>::max()) {
      offset = fixed_offset;
    } else {
      for (uint32_t i = 0; i < index; ++i) offset += OutputAt(i)->GetRealDim().dim(axis);
    }
  }
  T4<int32_t> result(0, 0, 0, 0);
  result.dim(axis) = static_cast<int32_t>(offset);
  return result;
}

TensorIndexPairs ConcatSplitInst::GetSramSharingPairs(sram_sharing_category_t category,
                                                      const MarchConfig* march) const {
  TensorIndexPairs results = Inst::GetSramSharingPairs(category, march);
  if (view_mode != 0) return results;
  // The parts are the inputs of a concatenation and the outputs of a split.
  const bool joining = GetInputNumber() >= 2;
  // Operands are numbered with the inputs first and the outputs after them. A split into three
  // therefore has its parts at 1 to 3 and visits the pairs (1,2), (1,3) and (2,3); SRAM buffers
  // are left out of the pairs.
  const uint32_t first = joining ? 0 : GetInputNumber();
  const uint32_t last = joining ? GetInputNumber() : GetInputNumber() + GetOutputNumber();
  for (uint32_t a = first; a < last; ++a) {
    if (GetInputOutput(a)->IsSramBuffer()) continue;
    for (uint32_t b = a + 1; b < last; ++b) {
      if (GetInputOutput(b)->IsSramBuffer()) continue;
      SetPairSharing(category, march, &results, {a, b}, {SHARING_SLICES, NON_SHARING_SLICES});
    }
  }
  return results;
}

}  // namespace qxdk
