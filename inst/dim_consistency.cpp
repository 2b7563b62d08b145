// Dim-vector legality: which instructions work on dim vectors of any rank, whether the dim
// vectors an instruction's tensors carry agree with what it does, and the mappers it prefers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/report.h"
#include "inst/all_insts.h"
#include "inst/dim_vector_edit.h"

namespace qxdk {

namespace {

// The table is indexed by rank - 1, so the rank must be 1 to 4, which the caller has to ensure.
// Short ranks are aligned to the right: rank 2 is {2, 3}, that is W then C, and N appears only at
// rank 4.
const std::vector<int32_t>& CanonicalMapper(size_t rank) {
  static const std::vector<int32_t> kMappers[] = {{3}, {2, 3}, {1, 2, 3}, {0, 1, 2, 3}};
  return kMappers[rank - 1];
}

// Compares the first input with the first output only, entry by entry in order. An instruction
// with more tensors that matter must compare those itself, as the elementwise and slice checks
// below do.
bool MappersAgree(const Inst& inst) {
  return inst.InputAt(0)->attributes->real_dim_mapper == inst.OutputAt(0)->attributes->real_dim_mapper;
}

}  // namespace

// ---- Classes defined on dim vectors of any rank ----

bool ChangeViewInst::IsShapePreserving() const { return true; }
// Returning true makes the default CheckDimConsistency accept the instruction without looking at
// its mappers. A class with its own CheckDimConsistency further down replaces that default, so
// this answer does not exempt it from its own rules.
bool ChannelMaxInst::IsShapePreserving() const { return true; }
bool DetectionPostProcessInst::IsShapePreserving() const { return true; }
bool ElementwiseInst::IsShapePreserving() const { return true; }
bool GatherElementsInst::IsShapePreserving() const { return true; }
bool LutInst::IsShapePreserving() const { return true; }
bool MeanInst::IsShapePreserving() const { return true; }
bool MinMaxInst::IsShapePreserving() const { return true; }
bool QuantiInputInst::IsShapePreserving() const { return true; }
bool RCNNPostProcessInst::IsShapePreserving() const { return true; }
bool ReluX::IsShapePreserving() const { return true; }
bool RescaleInst::IsShapePreserving() const { return true; }
bool RoiAlignInst::IsShapePreserving() const { return true; }
bool RollInst::IsShapePreserving() const { return true; }
bool SliceFillInst::IsShapePreserving() const { return true; }
bool StepwiseFitInst::IsShapePreserving() const { return true; }
bool SumInst::IsShapePreserving() const { return true; }
bool TileInst::IsShapePreserving() const { return true; }
bool TopKInst::IsShapePreserving() const { return true; }
bool TransposeInst::IsShapePreserving() const { return true; }

// ---- The default and the overrides ----

bool Inst::CheckDimConsistency() const {
  // The default check never returns false: it either accepts the instruction or raises an internal
  // error. The overrides below use false for a layout that does not fit the instruction.
  if (IsShapePreserving()) return true;
  for (uint32_t i = 0; i < GetInputOutputNumber(); ++i) {
    const Tensor& tensor = *GetInputOutput(i);
    // Tensors that are not features may carry other mappers, such as the five-entry weight mapper
    // that Conv3d demands.
    if (!tensor.IsFeature()) continue;
    const size_t rank = tensor.GetRealDimVector().size();
    // This has to come before the lookup, because the canonical table ends at rank 4.
    if (rank >= 5) QXDK_INTERNAL_ERROR("The rank of ", GetTypeName(), " input and output should be no more than 4.");
    // Rank 0 is tested first since rank - 1 would wrap around. A rank 3 feature passes with {1, 2,
    // 3}, while {0, 2, 3} goes on to the errors below.
    if (rank != 0 && tensor.attributes->real_dim_mapper == CanonicalMapper(rank)) continue;
    switch (rank) {
      case 4:
        QXDK_INTERNAL_ERROR("Invalid dim vector mapper, the feature rank is 4, and dim vector mapper should be NHWC");
      case 3:
        QXDK_INTERNAL_ERROR("Invalid dim vector mapper, the feature rank is 3, and dim vector mapper should be HWC");
      case 2:
        QXDK_INTERNAL_ERROR("Invalid dim vector mapper, the feature rank is 2, and dim vector mapper should be WC");
      default:
        QXDK_INTERNAL_ERROR("Invalid dim vector mapper, the feature rank is 1, and dim vector mapper should be C");
    }
  }
  return true;
}

bool ChannelMaxInst::CheckDimConsistency() const {
  (void)InputAt(0)->GetRealDimVector();
  (void)OutputAt(0)->GetRealDimVector();
  // C must be exactly one dim-vector entry: {0, 1, 2, 3} passes, while {0, 1, 3, 3} counts two
  // entries on C and is refused.
  return MappersAgree(*this) && CountMapperEntries(InputAt(0)->attributes->real_dim_mapper, 3) == 1;
}

// The reduction is described twice, by a dim-vector position (reduce_dim_index) and by an axis
// (reduce_direction). The two must name the same thing, and the output must equal the input except
// for an extent of 1 on that axis.
bool SumInst::CheckDimConsistency() const {
  const Tensor& in = *InputAt(0);
  const Tensor& out = *OutputAt(0);
  (void)in.GetRealDimVector();
  (void)out.GetRealDimVector();
  if (!MappersAgree(*this)) return false;
  const std::vector<int32_t>& mapper = in.attributes->real_dim_mapper;
  if (reduce_dim_index == std::numeric_limits<int32_t>::max()) ReportErrorAndExit("dim value shouldn't be INT32_MAX");
  // The position is checked against the mapper before it is used as an index. The negative test
  // comes first, so the cast to an unsigned size is only made on a value of zero or more.
  if (reduce_dim_index < 0 || static_cast<size_t>(reduce_dim_index) >= mapper.size()) {
    ReportErrorAndExit("direction index should not larger than the size of the dimension");
  }
  // Position and axis disagree. With mapper {0, 1, 2, 3}, position 1 fits only reduce_direction 1.
  if (mapper[reduce_dim_index] != reduce_direction) return false;
  if (reduce_direction < 0 || reduce_direction > 3) {
    QXDK_INTERNAL_ERROR("invalid index for direction ", reduce_direction);
  }
  const auto axis = static_cast<uint32_t>(reduce_direction);
  // With reduce_direction 1, an input of 2, 8, 8, 16 needs an output of 2, 1, 8, 16: this line
  // compares N, W and C, and the next one requires H to be 1.
  if (!T4<uint32_t>::EqualExceptDirection(in.GetRealDim(), axis, out.GetRealDim())) return false;
  if (out.GetRealDim().dim(axis) != 1) return false;
  // If two entries folded into the axis, reducing one position would not be the same as reducing
  // the whole axis.
  return CountMapperEntries(mapper, reduce_direction) == 1;
}

bool TileInst::CheckDimConsistency() const {
  const Tensor& in = *InputAt(0);
  const Tensor& out = *OutputAt(0);
  const std::vector<uint32_t>& in_dims = in.GetRealDimVector();
  const std::vector<uint32_t>& out_dims = out.GetRealDimVector();
  // The size test also keeps the four-entry loop below within both dim vectors.
  if (!MappersAgree(*this) || in_dims.size() != 4 || out_dims.size() != 4) return false;
  int32_t position = -1;
  for (size_t p = 0; p < 4; ++p) {
    // The tiled entry is found by comparing sizes: {1, 4, 8, 16} to {1, 4, 24, 16} gives position
    // 2.
    if (in_dims[p] != out_dims[p]) position = static_cast<int32_t>(p);
  }
  // A tile of one copy repeats nothing: any agreeing mappers lay it out, and its lowering
  // bypasses or copies it.
  if (position == -1) return true;
  const std::vector<int32_t>& mapper = in.attributes->real_dim_mapper;
  const int32_t axis = mapper[position];
  if (axis < 0 || axis > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", axis);
  // The entry must make up the full extent of its axis, on the input here and on the output next.
  // An entry of 8 on an axis of extent 16 shares that axis with another entry.
  if (in_dims[position] != in.GetRealDim().dim(axis)) return false;
  if (out_dims[position] != out.GetRealDim().dim(axis)) return false;
  // Even a second entry of size 1 on the same axis, which the extent tests let through, is
  // refused.
  return CountMapperEntries(mapper, axis) == 1;
}

bool MeanInst::CheckDimConsistency() const {
  if (!MappersAgree(*this)) return false;
  const std::vector<int32_t>& mapper = InputAt(0)->attributes->real_dim_mapper;
  // The largest uint32_t value stands for no recorded position. The mean is then judged by axis_
  // alone, through the count at the end.
  if (dim_index_ != std::numeric_limits<uint32_t>::max()) {
    if (dim_index_ >= mapper.size()) {
      ReportErrorAndExit("direction index should not larger than the size of the dimension");
    }
    if (mapper[dim_index_] != axis_) return false;
  }
  return CountMapperEntries(mapper, axis_) == 1;
}

// Rank 4 is a minimum, so a five-entry input is accepted when the mappers agree, but a rank 3
// input is refused.
bool RollInst::CheckDimConsistency() const { return MappersAgree(*this) && InputAt()->GetRealDimVector().size() >= 4; }

namespace {

// TopK and GatherElements run along dim-vector entry `axis`, which must be the only entry of
// its own axis.
bool AxisEntryIsCanonical(const Inst& inst, uint32_t axis) {
  // These tests come first because the axis is used below as an index into the mapper.
  if (!MappersAgree(inst) || inst.InputAt(0)->GetRealDimVector().size() < 4 || axis > 3) return false;
  const std::vector<int32_t>& mapper = inst.InputAt(0)->attributes->real_dim_mapper;
  const auto code = static_cast<int32_t>(axis);
  // The axis number serves as both position and axis code. With {0, 0, 1, 2, 3}, axis 3 fails
  // because entry 3 is W, and axis 0 fails because N has two entries.
  return mapper[axis] == code && CountMapperEntries(mapper, code) == 1;
}

}  // namespace

bool TopKInst::CheckDimConsistency() const { return AxisEntryIsCanonical(*this, axis_); }
bool GatherElementsInst::CheckDimConsistency() const { return AxisEntryIsCanonical(*this, axis_); }

bool TransposeInst::CheckDimConsistency() const {
  // An empty permutation is answered with false, whereas one of any other wrong length is an
  // internal error.
  if (perm_.empty()) return false;
  // Mapper entries from 0 to 3 index the permutation below, so it needs four elements.
  if (perm_.size() != 4) QXDK_INTERNAL_ERROR("Transpose perm size should be 4.");
  if (GetInputNumber() != 1) return false;
  // perm[mapper entry] over the input's entries: every value must form one run.
  std::vector<uint32_t> sequence;
  for (int32_t entry : InputAt(0)->attributes->real_dim_mapper) {
    if (entry < 0 || entry > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", entry);
    // With perm {0, 3, 1, 2}, mapper {0, 1, 1, 2, 3} gives 0, 3, 3, 1, 2, where equal values are
    // adjacent, so it passes. Mapper {0, 1, 2, 1} gives 0, 3, 1, 3 and fails, because the 3 comes
    // back after a break.
    sequence.push_back(perm_[entry]);
  }
  for (size_t i = 1; i < sequence.size(); ++i) {
    if (sequence[i] == sequence[i - 1]) continue;
    // Only the part before i is searched. A value that differs from its neighbour but was seen
    // earlier starts a second run.
    if (std::find(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(i), sequence[i]) !=
        sequence.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

bool SliceFillInst::CheckDimConsistency() const {
  const Tensor& out = *OutputAt(0);
  if (!slice_dims_.empty()) {
    constexpr const char* kTooMany = "Do not support slice directions more than 3 in one layer!";
    if (slice_dims_.size() > 3) ReportErrorAndExit(kTooMany);
    // The segments are counted in increasing order; a repeated entry is a broken slice.
    std::vector<uint32_t> sliced = slice_dims_;
    // Sorting works on a copy, so slice_dims_ keeps its order. The duplicate search sees
    // neighbours only and the count below walks upwards, so both depend on it.
    std::sort(sliced.begin(), sliced.end());
    if (std::adjacent_find(sliced.begin(), sliced.end()) != sliced.end()) {
      QXDK_INTERNAL_ERROR("slice dims of ", name, " should not repeat");
    }
    const size_t rank = out.GetRealDimVector().size();
    // Each sliced entry is a segment, and each unbroken run of unsliced entries between them is
    // another. At rank 5, slicing {0, 1} gives 3 segments, but slicing {1, 3} gives 5 and is
    // rejected.
    uint32_t segments = 0;
    size_t next = 0;
    for (uint32_t dim : sliced) {
      if (dim > next) ++segments;  // the unsliced run before it
      ++segments;
      // next is the first entry not yet counted, so a gap before the following sliced entry, or
      // after the last one, shows up as one more run.
      next = static_cast<size_t>(dim) + 1;
    }
    if (next < rank) ++segments;
    if (segments > 4) ReportErrorAndExit(kTooMany);
    const std::vector<int32_t>& in_mapper = InputAt(0)->attributes->real_dim_mapper;
    for (uint32_t dim : slice_dims_) {
      if (dim >= in_mapper.size()) QXDK_INTERNAL_ERROR("slice dim should less than input mapper' size.");
      // A sliced entry must have its axis to itself, otherwise a range of that entry is not one
      // range of the axis.
      if (CountMapperEntries(in_mapper, in_mapper[dim]) != 1) return false;
    }
  }
  const std::vector<int32_t>& out_mapper = out.attributes->real_dim_mapper;
  for (const auto& in : inputs) {
    const std::vector<int32_t>& in_mapper = in->attributes->real_dim_mapper;
    if (in_mapper == out_mapper) continue;
    // Differing mappers can only be compared entry by entry, which needs dim vectors of the same
    // rank on both sides.
    if (!in->IsRoot() || !out.IsRoot() || in->GetRealDimVector().size() != out.GetRealDimVector().size() ||
        in_mapper.size() != out_mapper.size()) {
      QXDK_INTERNAL_ERROR("The input and output of SliceInst should have the same rank");
    }
    const std::vector<uint32_t>& in_dims = in->GetRealDimVector();
    const std::vector<uint32_t>& out_dims = out.GetRealDimVector();
    for (size_t i = 0; i < in_mapper.size(); ++i) {
      // A differing axis code is tolerated where either side has size 1. Mappers {0, 1, 2, 3} and
      // {0, 1, 1, 3} are compatible when entry 2 has size 1, but not when it is 5 on both sides.
      if (in_mapper[i] != out_mapper[i] && in_dims[i] != 1 && out_dims[i] != 1) return false;
    }
    return true;
  }
  return true;
}

bool GemmInst::CheckDimConsistency() const {
  const T4<uint32_t>& a = InputAt(0)->GetRealDim();
  const T4<uint32_t>& b = InputAt(1)->GetRealDim();
  // The second operand may use N for its batch but not H. The preferred mappers below follow this
  // by never placing an entry of b on H.
  if (b.h != 1) return false;
  // The third input must have exactly the output's extent; it is not broadcast.
  if (GetInputNumber() == 3 && !(InputAt(2)->GetRealDim() == OutputAt(0)->GetRealDim())) return false;
  // Batches of 8 and 8 or 8 and 1 are accepted, while 8 and 4 are not.
  return a.n == b.n || a.n == 1 || b.n == 1;
}

// The largest accepted N extent is 65535.
bool StepwiseFitInst::CheckDimConsistency() const { return InputAt(0)->GetRealDim().n < 65536; }

bool Conv3dInst::CheckDimConsistency() const {
  if (!InputAt(0)->IsFeature()) QXDK_INTERNAL_ERROR();
  const Tensor& weight = *InputAt(1);
  if (!weight.IsWeight() && !weight.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  const std::vector<int32_t> kFolded = {0, 1, 2, 3, 3};
  // A wrong weight mapper is an internal error, while the same mismatch on the feature input only
  // returns false.
  if (weight.attributes->real_dim_mapper != kFolded) {
    QXDK_INTERNAL_ERROR("Conv3d weight dim vector mapper should be set NHWCC in qxir");
  }
  // A five-entry feature that is not folded yet (depth and channels onto C) still has to be.
  return InputAt(0)->attributes->real_dim_mapper == kFolded;
}

bool ElementwiseInst::CheckDimConsistency() const {
  const Tensor& out = *OutputAt();
  const std::vector<uint32_t>& out_dims = out.GetRealDimVector();
  const std::vector<int32_t>& out_mapper = out.attributes->real_dim_mapper;
  // Only the operands are compared with the output, so inputs beyond that count do not affect the
  // result.
  const auto operands = static_cast<uint32_t>(GetOperandNumber());
  for (uint32_t i = 0; i < operands; ++i) {
    const Tensor& in = *InputAt(i);
    // Equal ranks also let the loops below use one index for the output and each operand.
    if (in.GetRealDimVector().size() != out_dims.size() || in.attributes->real_dim_mapper != out_mapper) return false;
  }
  // Within one run of entries folding into the same axis, an operand may not match on some
  // entries and broadcast on others.
  size_t run_begin = 0;
  // Walks the mapper one run at a time: {0, 1, 1, 3} is visited as entry 0, entries 1 and 2, then
  // entry 3.
  while (run_begin < out_mapper.size()) {
    size_t run_end = run_begin;
    while (run_end < out_mapper.size() && out_mapper[run_end] == out_mapper[run_begin]) ++run_end;
    bool matching = false;
    bool broadcasting = false;
    for (size_t n = run_begin; n < run_end && n < out_dims.size(); ++n) {
      // An output entry of size 1 does not tell matching from broadcasting.
      if (out_dims[n] == 1) continue;
      for (uint32_t i = 0; i < operands; ++i) {
        (InputAt(i)->GetRealDimVector()[n] == out_dims[n] ? matching : broadcasting) = true;
      }
    }
    if (matching && broadcasting) return false;
    run_begin = run_end;
  }
  return true;
}

// ---- Preferred mappers ----

std::vector<std::vector<int32_t>> Inst::GetPreferredDimVectorMappers() const { return {}; }

// Proposes one mapper per input and then one for the output. The last two entries become the
// matrix on W and C, and the batch entries before them are spread over N and H by comparing a and
// b from right to left.
std::vector<std::vector<int32_t>> GemmInst::GetPreferredDimVectorMappers() const {
  if (GetInputNumber() != 2 && GetInputNumber() != 3) {
    QXDK_INTERNAL_ERROR("Invalid gemm input number, should be 2 or 3");
  }
  const Tensor& a_tensor = *InputAt(0);
  const Tensor& b_tensor = *InputAt(1);
  if (!a_tensor.IsRoot() || !b_tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const std::vector<uint32_t>& a = a_tensor.GetRealDimVector();
  const std::vector<uint32_t>& b = b_tensor.GetRealDimVector();
  if (a.size() < 2 || b.size() < 2) {
    QXDK_INTERNAL_ERROR("Invalid shape rank, for matmul the rank size should not less than 2");
  }
  // Each entry starts on N, so a batch entry that the walk does not move stays folded there.
  std::vector<int32_t> ma(a.size(), 0);
  std::vector<int32_t> mb(b.size(), 0);
  ma[a.size() - 2] = 2;
  ma[a.size() - 1] = 3;
  mb[b.size() - 2] = 2;
  mb[b.size() - 1] = 3;
  auto all_ones_before = [](const std::vector<uint32_t>& dims, size_t end) {
    return std::all_of(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(end),
                       [](uint32_t d) { return d == 1; });
  };
  // i and j count the batch entries still to visit, which lines the two shapes up at their right
  // ends even when the ranks differ.
  size_t i = a.size() - 2;
  size_t j = b.size() - 2;
  bool matched = false;
  while (i > 0 || j > 0) {
    if (i == 0) {
      --j;
      if (!matched) ma[0] = 1;
      matched = false;
    } else if (j == 0) {
      --i;
      if (!matched) ma[i] = 1;
      matched = false;
    } else {
      const uint32_t av = a[i - 1];
      const uint32_t bv = b[j - 1];
      --i;
      --j;
      if (av != 1 && bv != 1) {
        if (av != bv) QXDK_INTERNAL_ERROR("Invalid bmm shape");
        matched = true;
      } else if (av == 1 && bv != 1) {
        // A size 1 entry of a meets a larger one of b, so whatever a has left must be 1 too.
        // Batches {2, 1} and {2, 7} fail here, because a still has the 2.
        if (!all_ones_before(a, i)) QXDK_INTERNAL_ERROR("Unsupported broadcast for bmm");
        matched = true;
      } else if (av != 1) {
        if (matched) {
          if (!all_ones_before(b, j)) QXDK_INTERNAL_ERROR("Unsupported broadcast for bmm");
        } else {
          // An entry that only a has, met before any match, moves to H so that N stays comparable.
          // For batches {2, 5} and {2, 1}, the 5 goes to H and the 2 stays on N, giving a {0, 1,
          // 2, 3} and b {0, 0, 2, 3}.
          ma[i] = 1;
        }
      } else if (!matched) {
        ma[i] = 1;
        matched = false;
      }
    }
  }
  const bool a_batch_ones = all_ones_before(a, a.size() - 2);
  const bool b_batch_ones = all_ones_before(b, b.size() - 2);
  // The output follows b only when the batch comes from b alone; otherwise it is laid out like a.
  const std::vector<int32_t>& out = a_batch_ones && !b_batch_ones ? mb : ma;
  std::vector<std::vector<int32_t>> result = {ma, mb};
  if (GetInputNumber() == 3) result.push_back(ma);
  result.push_back(out);
  return result;
}

std::vector<std::vector<int32_t>> StepwiseFitInst::GetPreferredDimVectorMappers() const {
  const Tensor& in = *InputAt(0);
  const std::vector<int32_t>& mapper = in.attributes->real_dim_mapper;
  // Refolding needs at least five entries, since it works by moving the ones in the middle off N.
  if (mapper.size() >= 5 && in.GetRealDim().n > 65536) {
    RequireDimVectorMapper(in);
    if (!in.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
    // The first entry goes to N, the last two to W and C, and the rest to H. Dims {300, 300, 4, 8,
    // 16} under {0, 0, 1, 2, 3} have N 90000; refolded as {0, 1, 1, 2, 3}, N is 300 and H is 1200.
    std::vector<int32_t> folded(mapper.size(), 1);
    folded.front() = 0;
    folded[mapper.size() - 2] = 2;
    folded[mapper.size() - 1] = 3;
    return {folded, folded};
  }
  // In other cases the current mappers are returned as they are.
  return {mapper, OutputAt(0)->attributes->real_dim_mapper};
}

}  // namespace qxdk
