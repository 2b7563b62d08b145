// Shape inference of the shape-preserving and rearranging instructions: activations and
// requantisation, reductions, block moves between space and batch, flattening, transposes,
// padding and reshapes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/all_insts.h"
#include "inst/dim_vector_edit.h"

namespace qxdk {

namespace {

// The message has to match the axis mask passed beside it: this one goes with masks that include
// N, the next with those that leave N out.
constexpr const char* kMultipleMappedNhwc = "0 or multiple dimensions are mapped to N, H, W, or C";
constexpr const char* kMultipleMappedHwc = "0 or multiple dimensions are mapped to H, W, or C";

// A dim-vector entry grown by a factor or a padding must still fit 32 bits.
uint32_t CheckedEntry(uint64_t value) {
  // Callers must widen to 64 bits before they multiply or add, or the overflow is lost before this
  // test sees it. For example, 65536 * 65536 = 4294967296 is one above the limit and is reported,
  // where 32-bit arithmetic would have given 0.
  if (value > std::numeric_limits<uint32_t>::max()) {
    QXDK_INTERNAL_ERROR(value, " causes overflow for data range uint32_t");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// ---- The copy pattern ----

void ClampInst::InferShape() { CopyInputShape(*OutputAt(), *InputAt(0)); }
void LayerNormInst::InferShape() { CopyInputShape(*OutputAt(), *InputAt(0)); }
void ReluX::InferShape() { CopyInputShape(*OutputAt(), *InputAt(0)); }
void ScaleRelu::InferShape() { CopyInputShape(*OutputAt(), *InputAt(0)); }
void ShuffleInst::InferShape() { CopyInputShape(*OutputAt(), *InputAt(0)); }

// The input shape is copied first and then C alone is cut to 1 when only the maximum is wanted:
// (1, 19, 19, 21) becomes (1, 19, 19, 1).
void SoftmaxOutputInst::InferShape() {
  Tensor& out = *OutputAt();
  CopyInputShape(out, *InputAt(0));
  if (max_value_only_ != 0) {
    const T4<uint32_t> dims = out.GetRealDim();
    out.SetRealDim(T4<uint32_t>(dims.n, dims.h, dims.w, 1));
  }
}

// Nothing is broadcast: each further input must equal input 0 in all four real dims. The
// comparison is on N, H, W and C, not on dim vectors, and the output takes its shape from input 0.
void MinMaxInst::InferShape() {
  if (GetInputNumber() < 2) {
    QXDK_INTERNAL_ERROR("Layer ", name, " should have at least 2 inputs (feature, feature, ...), but get ",
                        GetInputNumber());
  }
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("Layer ", name, " should have a output");
  const T4<uint32_t>& dims = InputAt(0)->GetRealDim();
  for (uint32_t i = 1; i < GetInputNumber(); ++i) {
    if (!(InputAt(i)->GetRealDim() == dims)) ReportErrorAndExit("Layer ", name, " inputs shape should be same");
  }
  CopyInputShape(*OutputAt(), *InputAt(0));
}

// ---- The T4 pattern ----

void RescaleInst::InferShape() { OutputAt()->SetRealDim(InputAt(0)->GetRealDim()); }

// Unlike RescaleInst, which sets the real dims alone, this also hands the input's mapper to the
// output, and does so before the dims are set.
void StepwiseFitInst::InferShape() {
  const Tensor& in = *InputAt(0);
  Tensor& out = *OutputAt(0);
  out.SetDimVectorMapper(RequireDimVectorMapper(in));
  out.SetRealDim(in.GetRealDim());
}

// The output shapes do not depend on any input: both outputs get max_box_num_ in W and 6 in C, so
// max_box_num_ must be set before inference, and the instruction needs two outputs.
void RCNNPostProcessInst::InferShape() {
  for (uint32_t i = 0; i < 2; ++i) {
    Tensor& out = *OutputAt(i);
    out.SetDefaultDimVectorMapper(2, false);
    out.SetRealDim(T4<uint32_t>(1, 1, max_box_num_, 6));
  }
}

// ---- The rewrite pattern ----

void MeanInst::InferShape() {
  const Tensor& in = *InputAt();
  const std::vector<int32_t>& mapper = RequireDimVectorMapper(in);
  std::vector<uint32_t> dims = in.GetRealDimVector();
  // Rank and mapper stay as they are, and each entry mapped to axis_ becomes 1, even when several
  // entries share that axis. With mapper {0, 1, 2, 3}, dims {2, 8, 8, 16} and axis_ 2 the result
  // is {2, 8, 1, 16}.
  for (size_t i = 0; i < dims.size(); ++i) {
    if (mapper[i] == axis_) dims[i] = 1;
  }
  SetMapperAndDimVector(*OutputAt(), mapper, std::move(dims));
}

void HeatMapPostProcessInst::InferShape() {
  const Tensor& in = *InputAt();
  const std::vector<int32_t>& mapper = RequireDimVectorMapper(in);
  std::vector<uint32_t> dims = in.GetRealDimVector();
  // Only the H slot carries a real divisor; the ones fill the other slots so that they pass. The
  // check has to precede the division in the loop.
  RequireNonZeroDivisor(T4<uint32_t>(1, fold_factor_, 1, 1));
  for (size_t i = 0; i < dims.size(); ++i) {
    // Rows are folded into channels: with a factor of 4, H 64 and C 17 become H 16 and C 68. Only
    // the product can outgrow 32 bits, so only it goes through CheckedEntry.
    if (mapper[i] == 1) dims[i] /= fold_factor_;
    if (mapper[i] == 3) dims[i] = CheckedEntry(static_cast<uint64_t>(dims[i]) * fold_factor_);
  }
  SetMapperAndDimVector(*OutputAt(), mapper, std::move(dims));
}

// Batches are spent to enlarge H and W: with a 2 x 2 block, (8, 4, 4, 3) becomes (2, 8, 8, 3).
// SpaceToBatchInst computes the inverse shape.
void BatchToSpaceInst::InferShape() {
  const Tensor& in = *InputAt();
  const T4<uint32_t> dims = in.GetRealDim();
  RequireNonZeroDivisor(T4<uint32_t>(1, block_h_, block_w_, 1));
  // The product is taken in 64 bits because it is a divisor next: a 65536 x 65536 block would wrap
  // to 0 in 32 bits, although both factors passed the zero check.
  const uint64_t block = static_cast<uint64_t>(block_h_) * block_w_;
  if (dims.n % block != 0) QXDK_INTERNAL_ERROR("BatchToSpace Input shape not match factor");
  const T4<uint32_t> expected = T4<uint32_t>::FromUint64(dims.n / block, static_cast<uint64_t>(dims.h) * block_h_,
                                                         static_cast<uint64_t>(dims.w) * block_w_, dims.c);
  EditInputShapeChecked(*OutputAt(), in, expected, kAxisN | kAxisH | kAxisW | kAxisC, kMultipleMappedNhwc);
}

void SpaceToBatchInst::InferShape() {
  const Tensor& in = *InputAt();
  const T4<uint32_t> dims = in.GetRealDim();
  RequireNonZeroDivisor(T4<uint32_t>(1, block_h_, block_w_, 1));
  // H and W must divide exactly, since the divisions below would otherwise drop the remainder and
  // lose elements. With a 2 x 2 block, (2, 8, 8, 3) gives (8, 4, 4, 3).
  if (dims.h % block_h_ != 0 || dims.w % block_w_ != 0) {
    QXDK_INTERNAL_ERROR("SpaceToBatch Input shape not match factor");
  }
  const T4<uint32_t> expected = T4<uint32_t>::FromUint64(static_cast<uint64_t>(dims.n) * block_h_ * block_w_,
                                                         dims.h / block_h_, dims.w / block_w_, dims.c);
  EditInputShapeChecked(*OutputAt(), in, expected, kAxisN | kAxisH | kAxisW | kAxisC, kMultipleMappedNhwc);
}

// ---- Patterns of their own ----

// The output keeps the input's rank and mapper: every entry mapped to N keeps its size, the last
// entry gathers the product of all the others, which become 1. The real dims are N x 1 x 1 x the
// product either way, and a reader such as a fully connected convolution then finds the mapper
// it works on (a dim vector of N and C alone is no mapper any pass can repair).
void QuantiFlattenInst::InferShape() {
  const Tensor& in = *InputAt();
  const std::vector<uint32_t>& in_dims = in.GetRealDimVector();
  const std::vector<int32_t>& in_mapper = in.attributes->real_dim_mapper;
  // The shorter of the two lengths is used, so neither vector is read past its end when mapper and
  // dims differ in length.
  const size_t rank = std::min(in_mapper.size(), in_dims.size());
  std::vector<int32_t> mapper(in_mapper.begin(), in_mapper.begin() + static_cast<std::ptrdiff_t>(rank));
  std::vector<uint32_t> dims(rank, 1);
  uint64_t product = 1;
  for (size_t i = 0; i < rank; ++i) {
    if (in_mapper[i] == 0) {
      dims[i] = in_dims[i];
    } else {
      // Checking after each factor keeps the running product within 32 bits, so the next 64-bit
      // multiplication cannot wrap. Dims {2, 7, 7, 512} with mapper {0, 1, 2, 3} give 7 * 7 * 512
      // = 25088 and the output {2, 1, 1, 25088}.
      product = CheckedEntry(product * in_dims[i]);
    }
  }
  // The rank test must come first, as back() on an empty vector is undefined. The branch is also
  // taken when the last entry is N but an earlier one is not: mapper {1, 0} with dims {5, 3} gives
  // mapper {1, 0, 3} and dims {1, 3, 5}.
  if (rank == 0 || mapper.back() == 0) {
    // Nothing but batch entries: the product (1) becomes a channel entry of its own.
    mapper.push_back(3);
    dims.push_back(static_cast<uint32_t>(product));
  } else {
    dims.back() = static_cast<uint32_t>(product);
  }
  SetMapperAndDimVector(*OutputAt(), std::move(mapper), std::move(dims));
}

void TransposeInst::InferShape() {
  const Tensor& in = *InputAt();
  const std::vector<uint32_t>& in_dims = in.GetRealDimVector();
  // perm_vector_ indexes dim-vector entries and takes precedence; perm_ is read only while
  // perm_vector_ is empty.
  const std::vector<uint32_t>& perm = perm_vector_.empty() ? perm_ : perm_vector_;
  if (perm.empty()) QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
  std::vector<uint32_t> dims;
  for (uint32_t p : perm) {
    if (p >= in_dims.size()) QXDK_INTERNAL_ERROR("Transpose permutation entry ", p, " exceeds the input rank");
    // Output entry i takes the size of input entry perm[i], while the mapper is passed on
    // unpermuted, so positions keep their axes and only sizes move. Dims {1, 8, 6, 3} with {0, 2,
    // 1, 3} give {1, 6, 8, 3}.
    dims.push_back(in_dims[p]);
  }
  SetMapperAndDimVector(*OutputAt(), in.attributes->real_dim_mapper, std::move(dims));
}

// Translates an NHWC permutation into one over the input's dim-vector entries. It reads the
// input's rank and mapper now, so the input must already be shaped, and the call must be repeated
// if either changes later.
void TransposeInst::SetPerm(const std::vector<uint32_t>& perm) {
  if (perm.size() != 4) QXDK_INTERNAL_ERROR("The input(perm) size of SetPerm() should be 4.");
  bool seen[4] = {false, false, false, false};
  for (uint32_t p : perm) {
    // The range test runs first and guards the index into seen. Four entries that are distinct and
    // at most 3 must form a complete permutation.
    if (p > 3 || seen[p]) {
      ReportErrorAndExit("Permute order of Transpose must be a non-redundant vector of 0~3(correspond to nhwc).");
    }
    seen[p] = true;
  }
  const Tensor& in = *InputAt();
  const size_t rank = in.GetRealDimVector().size();
  std::vector<uint32_t> vector;
  if (rank <= 4) {
    // The permutation restricted to the trailing `rank` axes.
    const uint32_t skipped = static_cast<uint32_t>(4 - rank);
    // Dropping the leading axes keeps the relative order of the rest. For rank 3 one axis is
    // skipped, and {0, 2, 3, 1} becomes {1, 2, 0}.
    for (uint32_t p : perm) {
      if (p >= skipped) vector.push_back(p - skipped);
    }
  } else {
    const std::vector<int32_t>& mapper = in.attributes->real_dim_mapper;
    // With more than four entries, an axis may own several, which move together in their existing
    // order. Mapper {0, 1, 1, 2, 3} with perm {0, 3, 1, 2} gives {0, 4, 1, 2, 3}.
    for (uint32_t p : perm) {
      for (size_t i = 0; i < mapper.size(); ++i) {
        if (mapper[i] == static_cast<int32_t>(p)) vector.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  perm_vector_ = std::move(vector);
  perm_ = perm;
}

void PadInst::InferShape() {
  const Tensor& in = *InputAt(0);
  Tensor& out = *OutputAt();
  out.SetDimVectorMapper(in.attributes->real_dim_mapper);
  std::vector<uint32_t> dims = in.GetRealDimVector();
  // Padding is given per dim-vector entry, not per NHWC axis, so both lists must have the input's
  // rank.
  if (pad_before_.size() != dims.size()) ReportErrorAndExit("pad before dims should equal to output dims");
  if (pad_after_.size() != pad_before_.size()) ReportErrorAndExit("pad after dims should equal to output dims");
  for (size_t i = 0; i < dims.size(); ++i) {
    // The sum starts in 64 bits so that CheckedEntry can see an overflow; 224 with 3 before and 3
    // after gives 230.
    dims[i] = CheckedEntry(static_cast<uint64_t>(dims[i]) + pad_before_[i] + pad_after_[i]);
  }
  out.SetRealDimVector(std::move(dims));
}

// The table is built on the first call and lives as long as the program, so the returned reference
// stays valid. A mode outside 0 to 12 makes at() throw std::out_of_range.
const std::string& GetLayoutConvertModeName(int32_t mode) {
  static const std::map<int32_t, std::string> kNames = {
      {0, "FROM_2x2xC_TO_1x1x4C_CONSECUTIVE"},
      {1, "FROM_2x2xC_TO_1x1x4C_CONSECUTIVE"},
      {2, "FROM_1x1x4C_TO_2x2xC_CONSECUTIVE"},
      {3, "FROM_1x1x2C_TO_1x2xC_CONSECUTIVE"},
      {4, "FROM_1x1x4C_TO_2x2xC_interleaved"},
      {5, "FROM_1x1x4C_TO_1x4xC_interleaved"},
      {6, "REINTERPRET_CAST"},
      {7, "DOUBLE_H_INTERLEAVED"},
      {8, "DOUBLE_W_INTERLEAVED"},
      {9, "NHWC_REINTERPRET_CAST"},
      {10, "CAST_TO_ANOTHER_TYPE_AND_RESHAPE_C"},
      {11, "WINDOW_PARTITION"},
      {12, "WINDOW_REVERSE"},
  };
  return kNames.at(mode);
}

void ReshapeInst::InferShape() {
  const Tensor& in = *InputAt();
  const T4<uint32_t> dims = in.GetRealDim();
  // Sizes are held in 64 bits so that the doublings and factor products below do not wrap before
  // FromUint64 receives them. N is passed through unchanged in each mode.
  uint64_t h = dims.h;
  uint64_t w = dims.w;
  uint64_t c = dims.c;
  switch (reshape_mode_) {
    // Space moves into channels: factors 2 x 2 turn (1, 8, 8, 16) into (1, 4, 4, 64).
    case 0:
      RequireNonZeroDivisor(T4<uint32_t>(1, factor_h_, factor_w_, 1));
      if (dims.h % factor_h_ != 0 || dims.w % factor_w_ != 0) QXDK_INTERNAL_ERROR();
      h = dims.h / factor_h_;
      w = dims.w / factor_w_;
      c = static_cast<uint64_t>(dims.c) * factor_h_ * factor_w_;
      break;
    // Both modes give the same shape, for example (1, 4, 4, 64) to (1, 8, 8, 16); they are told
    // apart by element order, which shape inference does not see.
    case 2:
    case 4:
      if (dims.c % 4 != 0) QXDK_INTERNAL_ERROR();
      h = 2ull * dims.h;
      w = 2ull * dims.w;
      c = dims.c / 4;
      break;
    case 7:
      h = 2ull * dims.h;
      break;
    case 8:
      w = 2ull * dims.w;
      break;
    case 5:
    case 11:
    case 12:
      ReportErrorAndExit("InferShape in Reshape(", GetLayoutConvertModeName(reshape_mode_),
                         ") Instruction should never be called.");
    default:
      QXDK_UNREACHABLE("invalid reshape mode");
  }
  const T4<uint32_t> expected = T4<uint32_t>::FromUint64(dims.n, h, w, c);
  // N is left out of the mask because no mode changes it, unlike in the batch and space moves.
  EditInputShapeChecked(*OutputAt(), in, expected, kAxisH | kAxisW | kAxisC, kMultipleMappedHwc);
}

// ---- Classes never inferred ----

void ResizeInputInst::InferShape() { QXDK_UNREACHABLE("should not come here"); }
void SetConstantInst::InferShape() { QXDK_UNREACHABLE("low level ir for internal"); }
// The matrix products are made with their output shapes: no rule derives them.
void MatrixMultiplyInst::InferShape() {
  QXDK_NOT_IMPLEMENTED("shape inference of MatrixMultiplyInst: its output is shaped where it is made");
}
void GemmInst::InferShape() {
  QXDK_NOT_IMPLEMENTED("shape inference of GemmInst: its output is shaped where it is made");
}

}  // namespace qxdk
