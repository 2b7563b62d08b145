// The small per-class queries that passes, march configurations, layer groups and code generation
// ask of instructions: output kinds, in-place inputs, direction and tiling flags, pooling kinds,
// DDR-layer parts, pointwise inputs, layout freedom, validation, compute extents and block units.
#include <array>
#include <map>
#include <utility>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Q7 and Q7A are handled as one group: the in-place reorder, the extra shuffle sharing and the
// tiling flags below apply to these two only, while PadInst and SliceFillInst are refused on them.
bool IsFirstGeneration(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

bool IsKnownMarch(const MarchConfig& march) {
  return IsFirstGeneration(march) || march.march == kMarchV31 || march.march == kMarchV3E || march.march == kMarchV3S;
}

// The real extent of a tensor whose dimension mapper must be set.
const T4<uint32_t>& MappedDims(const Tensor& t) {
  // The check looks at the tensor's own mapper and comes before the read, so each query below that
  // goes through this helper reports a tensor without real dims instead of computing with its
  // extent.
  if (t.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  return t.GetRealDim();
}

// `kind` on the only output, which must be a root.
void SetOnlyOutputKind(const Inst& inst, uint32_t kind) {
  Tensor* out = inst.GetOutput();
  if (!out->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  out->SetOutputKind(kind);
}

// `kind` on output `index`: set on a root, already carried by a child (whose root another
// instruction marks).
void SetOrCheckOutputKind(const Inst& inst, uint32_t index, uint32_t kind) {
  // A child is only compared, not written, so its kind must already be in place when this runs. A
  // Conv3dInst whose child output still carries anything but 9 ends in the internal error.
  Tensor* out = inst.GetOutput(index);
  if (out->IsRoot()) {
    out->SetOutputKind(kind);
  } else if (out->attributes->output_kind != kind) {
    QXDK_INTERNAL_ERROR();
  }
}

// `kind` on output `index`, which must be a root.
void SetRootOutputKind(const Inst& inst, uint32_t index, uint32_t kind) {
  Tensor* out = inst.GetOutput(index);
  // Stricter than SetOrCheckOutputKind: a child is refused here even when it already carries the
  // right kind.
  if (!out->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  out->SetOutputKind(kind);
}

// Element-wise inputs count as pointwise when they have the output's extent.
bool SameExtentAsOutput(const Inst& inst, uint32_t input) {
  // The comparison covers all four extents, so a broadcast input does not count: 1x1x1x32 against
  // an output of 1x8x8x32 gives false. With several outputs there would be no single extent to
  // compare with, hence the check.
  if (inst.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& out = MappedDims(*inst.GetOutput(0));
  return MappedDims(*inst.GetInput(input)) == out;
}

}  // namespace

// ---- Output kinds ----

#define QXDK_CONSTANT_OUTPUT_KIND(Class, kind) \
  void Class::SetOutputKind() { SetOnlyOutputKind(*this, kind); }
// Each line defines SetOutputKind for one class. These classes need a root output; a child is an
// error, unlike for ConvInst, Conv3dInst and GatherElementsInst below.
QXDK_CONSTANT_OUTPUT_KIND(RescaleInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(GemmInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(SumInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(ScaleRelu, 1)
QXDK_CONSTANT_OUTPUT_KIND(RoiResizeInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(PoolingInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(MeanInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(ElementwiseInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(DeconvInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(CorrelationInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(ChannelSumInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(LutInst, 1)
QXDK_CONSTANT_OUTPUT_KIND(FilterInst, 8)
#undef QXDK_CONSTANT_OUTPUT_KIND

void ConvInst::SetOutputKind() { SetOrCheckOutputKind(*this, 0, 1); }
void Conv3dInst::SetOutputKind() { SetOrCheckOutputKind(*this, 0, 9); }
void GatherElementsInst::SetOutputKind() { SetOrCheckOutputKind(*this, 0, 14); }

void RCNNPostProcessInst::SetOutputKind() {
  SetRootOutputKind(*this, 0, 3);
  SetRootOutputKind(*this, 1, 3);
}

void DetectionPostProcessInst::SetOutputKind() {
  // The stable-sort kinds (4 and 6) are set by the instructions that sort the results.
  for (uint32_t i = 0; i < GetOutputNumber(); ++i) {
    // The kind is read first because an output already at 2, 4 or 6 is left alone. That keeps a
    // sort kind from being overwritten, lets a second call pass without effect, and means the root
    // requirement applies only to outputs still to be marked.
    const uint32_t kind = GetOutput(i)->attributes->output_kind;
    if (kind != 2 && kind != 4 && kind != 6) SetRootOutputKind(*this, i, 2);
  }
}

void StepwiseFitInst::SetOutputKind() { SetRootOutputKind(*this, 0, 0); }

// ---- SRAM sharing and in-place inputs ----

TensorIndexPairs ShuffleInst::GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const {
  // The pairs of the base class come first and are then adjusted in place; with a null march,
  // another march or another input count they are returned as they are.
  TensorIndexPairs pairs = Inst::GetSramSharingPairs(category, march);
  // The first generation shuffles through its five table and buffer inputs; tensor 7 is the output.
  if (march != nullptr && IsFirstGeneration(*march) && GetInputNumber() == 7) {
    // The numbers count the inputs first and the outputs after them, so with seven inputs 0 to 6
    // are inputs and 7 is the output. The pairs are valid only for that count, which is why the
    // condition above tests it.
    static const std::pair<uint32_t, uint32_t> kPairs[] = {{3, 5}, {4, 6}, {0, 2}, {0, 7}, {1, 7}};
    for (const auto& pair : kPairs) {
      SetPairSharing(category, march, &pairs, pair, {SHARING_SLICES, NON_SHARING_SLICES});
    }
  }
  return pairs;
}

// The result is an input index, or -1 when no input has to share the output's place. Only the form
// with two inputs has a fill source, at index 1.
int32_t SliceFillInst::GetMustInPlaceInputIndex(const MarchConfig&) const {
  // The fill source is written in place by the slice.
  return GetInputNumber() == 2 ? 1 : -1;
}

int32_t MatrixMultiplyInst::GetMustInPlaceInputIndex(const MarchConfig& march) const {
  // Each path that returns gives -1. The march matters only with a summand, where one outside the
  // five known marches is refused rather than answered.
  if (has_sumin_ && !IsKnownMarch(march)) {
    QXDK_NOT_IMPLEMENTED("in-place input of MatrixMultiplyInst with a summand on an unknown march");
  }
  return -1;
}

int32_t ReorderInst::GetMustInPlaceInputIndex(const MarchConfig& march) const {
  if (!IsFirstGeneration(march)) return -1;
  // The space-to-depth twins of one layout hold the same bytes in the same places.
  static const std::map<uint32_t, uint32_t> kInPlacePairs = {
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C},
  };
  // Both ends must match: LAYOUT_NHCW_8W4C to its S2D twin gives 0, while the same input to a
  // 16W16C layout, or to its own layout, gives -1. An input layout missing from the map also gives
  // -1.
  const auto it = kInPlacePairs.find(GetInput(0)->GetLayout());
  if (it == kInPlacePairs.end() || it->second != GetOutput(0)->GetLayout()) return -1;
  // Index 0 is a full answer only when the instruction has a single input and a single output.
  QXDK_ASSERT(GetInputOutputNumber() == 2U);
  return 0;
}

// ---- Direction flags and pooling kinds ----

std::array<int32_t, 4> SliceFillInst::GetDirectionFlags() const {
  // Mode 2 differs from the default only in the last flag, and mode 3 clears them all. An unlisted
  // mode takes the default flags without a report.
  switch (work_mode_) {
    case 2:
      return {0, 1, 1, 1};
    case 3:
      return {0, 0, 0, 0};
    default:
      return {0, 1, 1, 0};
  }
}

bool PoolingInst::IsGlobalPooling() const { return pooling_mode_ == 2; }

bool PoolingInst::IsInt16PoolingMode() const {
  // Both conditions are needed: an INT16 input under global pooling, mode 2, gives false.
  return GetInput(0)->GetElementType() == ELEMENT_TYPE_INT16 && pooling_mode_ == 0;
}

bool PoolingInst::IsLargeGlobalPooling() const {
  // Only the form with four inputs gets the checks below; for any other count the answer is that
  // of IsGlobalPooling.
  if (GetInputNumber() != 4) return IsGlobalPooling();
  // Four inputs: the first-generation large global average, which is lowered elsewhere.
  const Tensor& in = *GetInput(0);
  if (in.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("Q7 Pooling can only handle INT8");
  // One side above 7 is enough: 8x7 passes, 7x7 is an internal error.
  if (in.GetRealDim().h <= 7 && in.GetRealDim().w <= 7) QXDK_INTERNAL_ERROR("this kind of inst must be Q7 large GAP");
  if (pooling_mode_ != 2) QXDK_INTERNAL_ERROR();
  return false;
}

bool StepwiseFitInst::IsStepwiseFitIdentity() const { return fit_mode_ == 0; }

// ---- DDR layers ----

bool ChangeViewInst::GetViewMode() const { return view_mode != 0; }
bool ConcatSplitInst::GetViewMode() const { return view_mode != 0; }
bool ReshapeInst::GetViewMode() const { return is_ddr_layer_; }
bool ConcatYuvInst::GetViewMode() const { return true; }
bool SplitYuvInst::GetViewMode() const { return true; }

bool ChangeViewInst::IsJoining() const { return GetOutput(0)->IsModelOutput(); }
// The input count alone decides the direction: two or more inputs are joined, a single one is
// split.
bool ConcatSplitInst::IsJoining() const { return GetInputNumber() >= 2; }
bool ReshapeInst::IsJoining() const {
  // The DDR-layer requirement is placed before the constant answer, so that the question is put
  // only to a reshape that is such a layer.
  RequireDdrLayer();
  return true;
}
bool ConcatYuvInst::IsJoining() const { return true; }
bool SplitYuvInst::IsJoining() const { return false; }

T4<int32_t> ChangeViewInst::GetSmallTensorOffset(const Tensor* tensor, uint32_t) const {
  const std::vector<Tensor*> parts = GetSmallTensors();
  // Only the first small tensor is accepted, and the list is tested for being empty before front()
  // is called, which is undefined on an empty vector.
  if (parts.empty() || parts.front() != tensor) QXDK_INTERNAL_ERROR();
  return T4<int32_t>(0, 0, 0, 0);
}

T4<int32_t> ReshapeInst::GetSmallTensorOffset(const Tensor*, uint32_t) const {
  RequireDdrLayer();
  return T4<int32_t>(0, 0, 0, 0);
}

// ---- CPU-only instructions and computation ----

bool ChannelMaxPostProcessInst::IsCpuOnly() const { return true; }
bool DppStableSortInst::IsCpuOnly() const { return true; }
bool HeatMapPostProcessInst::IsCpuOnly() const { return true; }
bool SoftmaxDivSumInst::IsCpuOnly() const { return true; }

bool CheckInst::HasComputation() const { return false; }
bool NopInst::HasComputation() const { return false; }

// ---- Pointwise inputs ----

// The classes that are pointwise on every input are in small_inst_operations.cpp.

bool ConvInst::IsPointwiseStyleInput(uint32_t input) const { return static_cast<int64_t>(input) == GetSuminIndex(); }

bool ConvInst::IsPointwise(uint32_t input) const {
  // Input 0 depends on the kernel, so 1x1 is pointwise and 3x3 or 1x3 is not. The other inputs are
  // pointwise only when they are the summand.
  if (input == 0) return kernel[0] == 1 && kernel[1] == 1;
  return IsPointwiseStyleInput(input);
}

bool Conv3dInst::IsPointwiseStyleInput(uint32_t input) const {
  // The summand can only be input 3, and only if that input is a feature. The count is tested
  // first so that input 3 exists when it is asked; 255 stands for no summand and matches no
  // ordinary input index.
  const uint32_t sumin = GetInputNumber() >= 4 && GetInput(3)->IsFeature() ? 3 : 255;
  return input == sumin;
}

bool Conv3dInst::IsPointwise(uint32_t input) const {
  if (input == 0) return kernel_h_ == 1 && kernel_w_ == 1 && kernel_d_ == 1;
  return IsPointwiseStyleInput(input);
}

// Direction 3 is the one condition behind three answers of this class: pointwise here, and layout
// freedom and march support further down.
bool ConcatSplitInst::IsPointwise(uint32_t) const { return direction == 3; }

bool ElementwiseInst::IsPointwise(uint32_t input) const { return SameExtentAsOutput(*this, input); }
bool ElementwiseInst::IsPointwiseStyleInput(uint32_t input) const { return SameExtentAsOutput(*this, input); }

// ---- Layout freedom and march support ----

bool TransposeInst::IsLayoutFlexible() const {
  if (perm_.size() != 4) QXDK_INTERNAL_ERROR("Transpose nnir inst perm should be 4 dimension");
  // The last axis must stay in place: {0, 2, 1, 3} is flexible, {0, 3, 1, 2} is not. The size
  // check above keeps perm_[3] within the vector.
  return perm_[3] == 3;
}

bool ChangeViewInst::IsLayoutFlexible() const {
  switch (change_kind) {
    case 3:
    case 6:
    case 8:
      return true;
    case 7:
      if (GetInputNumber() != 1 || GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
      // Kind 7 is flexible only when the channel count changes: 1x8x8x32 to 1x8x16x16 gives true,
      // 1x8x8x32 to 1x4x16x32 gives false.
      return MappedDims(*GetInput(0)).c != MappedDims(*GetOutput(0)).c;
    default:
      return false;
  }
}

bool ConcatSplitInst::IsLayoutFlexible() const { return direction == 3; }

bool PadInst::IsLayoutFlexible() const {
  if (pad_before_.size() < 4 || pad_after_.size() < 4) QXDK_INTERNAL_ERROR();
  // Padding at either end of the last axis is enough. {0, 1, 1, 0} on both sides gives false,
  // because only entry 3 is looked at.
  return pad_before_[3] != 0 || pad_after_[3] != 0;
}

bool PadInst::IsSupportedByMarch(const MarchConfig& march) const { return !IsFirstGeneration(march); }
bool SliceFillInst::IsSupportedByMarch(const MarchConfig& march) const { return !IsFirstGeneration(march); }
bool ConcatSplitInst::IsSupportedByMarch(const MarchConfig&) const { return direction == 3; }

// ---- Validation of the YUV plane instructions ----

namespace {

// Quiet: false; strict: the unreachable-code report at the failing check.
bool FailValidation(bool report) {
  if (report) QXDK_UNREACHABLE("Instruction validation fails");
  return false;
}

}  // namespace

bool SplitYuvInst::Validate(bool report) const {
  if (GetInputNumber() != 1 || GetOutputNumber() != 1) return FailValidation(report);
  const T4<uint32_t>& in = MappedDims(*GetInput(0));
  // Height and width must be even before they are halved below, since integer division would turn
  // 5 rows into 2 and accept a plane that lacks a row.
  if (in.c != 3 || in.h % 2 != 0 || in.w % 2 != 0) return FailValidation(report);
  const T4<uint32_t>& out = MappedDims(*GetOutput(0));
  const bool y_plane = out == T4<uint32_t>(in.n, in.h, in.w, 1);
  const bool uv_plane = out == T4<uint32_t>(in.n, in.h / 2, in.w / 2, 2);
  // One instruction yields one plane. From 1x4x6x3 the output may be 1x4x6x1 or 1x2x3x2, and
  // nothing else passes.
  if (!y_plane && !uv_plane) return FailValidation(report);
  return true;
}

bool ConcatYuvInst::Validate(bool report) const {
  // The input count is tested here because input 0 is read just below, before the case of two
  // inputs is told apart.
  if (GetOutputNumber() != 1 || GetInputNumber() == 0) return FailValidation(report);
  const T4<uint32_t>& out = MappedDims(*GetOutput(0));
  const T4<uint32_t>& y = MappedDims(*GetInput(0));
  // The first input is the full-size plane of one channel in each accepted form, so it is checked
  // before the second plane is considered.
  if (y != T4<uint32_t>(out.n, out.h, out.w, 1)) return FailValidation(report);
  if (GetInputNumber() == 2) {
    if (out.c != 3 || out.h % 2 != 0 || out.w % 2 != 0) return FailValidation(report);
    if (MappedDims(*GetInput(1)) != T4<uint32_t>(out.n, out.h / 2, out.w / 2, 2)) return FailValidation(report);
  } else if (out.c != 1) {
    // A single plane can only make an output of one channel; three channels need the second input.
    return FailValidation(report);
  }
  return true;
}

// ---- Compute extents and block units ----

namespace {

// The largest 32-bit value marks an axis on which the compute extent sets no limit. It must not
// enter arithmetic such as rounding up, which would wrap.
constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

}  // namespace

T4<uint32_t> CompositeInst::GetComputeDim() const { return {kUnbounded, kUnbounded, kUnbounded, kUnbounded}; }

T4<uint32_t> DilateInst::GetComputeDim() const {
  const T4<uint32_t>& out = MappedDims(*GetOutput(0));
  // The height is reported as 1 whatever the output's height; the other three extents are the
  // output's own.
  return {out.n, 1, out.w, out.c};
}

T4<uint32_t> WarpingInst::GetComputeDim() const {
  // The extent comes from warping_cache_ and not from a tensor, so it follows whatever the cache
  // holds at the time of the call and no mapper is checked.
  return T4<uint32_t>(static_cast<uint32_t>(warping_cache_.n), static_cast<uint32_t>(warping_cache_.h),
                      static_cast<uint32_t>(warping_cache_.w), static_cast<uint32_t>(warping_cache_.c));
}

T4<uint32_t> ShuffleInst::GetComputeDim() const {
  const T4<uint32_t>& out = MappedDims(*GetOutput(0));
  return shuffle_flag_ ? out : T4<uint32_t>(out.n, out.h, out.w, 1);
}

T4<uint32_t> RoiResizeInst::GetComputeDim() const {
  const T4<uint32_t>& out = MappedDims(*GetOutput(0));
  // Only the sign of the first step matters, and zero counts as not negative, so the full height
  // is kept for it; a negative step reduces the height to 1.
  return {out.n, step_with_decimal_[0] >= 0 ? out.h : 1, out.w, out.c};
}

T4<uint32_t> FilterInst::GetComputeDim() const {
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& out = MappedDims(*GetOutput(0));
  // The channel extent is 1 in both cases; a nonzero option_d reduces the width to 1 as well.
  return option_d != 0 ? T4<uint32_t>(out.n, out.h, 1, 1) : T4<uint32_t>(out.n, out.h, out.w, 1);
}

T4<uint32_t> DetectionPostProcessInst::GetComputeDim() const {
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  return {MappedDims(*GetOutput(0)).n, 1, 1, 1};
}

T4<uint32_t> BatchToSpaceInst::GetComputeDim() const {
  if (GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& in = MappedDims(*GetInput(0));
  // The batch extent is left open and height and width come from the input; SpaceToBatchInst below
  // does the reverse, fixing the batch and leaving height and width open.
  return {kUnbounded, in.h, in.w, 1};
}

T4<uint32_t> SpaceToBatchInst::GetComputeDim() const {
  if (GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  return {MappedDims(*GetInput(0)).n, kUnbounded, kUnbounded, 1};
}

T4<uint32_t> TransposeInst::GetComputeDim() const {
  // This is a copy, not a reference as in the neighbouring methods, because n is changed below and
  // the tensor's real extent must stay as it is.
  T4<uint32_t> out = MappedDims(*GetOutput(0));
  if (perm_.empty() || perm_[0] == 0) return out;
  // N moves: it is computed in blocks of the input layout along the axis N came from.
  uint32_t from = 0;
  // The search looks for the position in perm_ that holds 0. Position 0 was ruled out above, so
  // from == 0 can mean not found, in which case the output's extent is returned unchanged.
  if (perm_.size() > 1 && perm_[1] == 0) {
    from = 1;
  } else {
    for (uint32_t i = 2; i < perm_.size() && from == 0; ++i) {
      if (perm_[i] == 0) from = i;
    }
    if (from == 0) return out;
  }
  // A permutation of more than four entries could place the 0 at position 4 or later, which has no
  // axis in the four-dimensional block shape.
  if (from > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", from);
  const uint32_t block = GetLayoutBlockShape(GetInput(0)->GetLayout()).dim(from);
  // The batch is counted in whole blocks, rounded up: with n = 20 and a block of 8 it becomes 24 /
  // 8 = 3. The other extents are kept, and the block must not be 0.
  out.n = AlignCeil<uint32_t>(out.n, block) / block;
  return out;
}

T4<uint32_t> StepwiseFitInst::GetBlockUnit() const {
  // Only mode 1 makes a unit of the whole batch by one row, column and channel; the other modes
  // keep the base class's unit.
  if (fit_mode_ != 1) return Inst::GetBlockUnit();
  return {MappedDims(*GetOutput(0)).n, 1, 1, 1};
}

T4<uint32_t> ElementwiseInst::GetBlockUnit() const {
  // Both bounds belong to the special range: modes 8, 9, 10 and 11 take the unit below, 7 and 12
  // the base class's.
  if (mode < 8 || mode > 11) return Inst::GetBlockUnit();
  return {MappedDims(*GetOutput(0)).n, 1, 1, 1};
}

T4<uint32_t> PoolingInst::GetBlockUnit() const {
  // This is the form with four inputs for which IsLargeGlobalPooling returns false; other
  // poolings, global ones included, keep the base class's unit.
  if (pooling_mode_ != 2 || GetInputNumber() != 4) return Inst::GetBlockUnit();
  return {MappedDims(*GetOutput(0)).n, 1, 1, 1};
}

// ---- First-generation tiling flags ----

std::array<int32_t, 4> StepwiseFitInst::GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t,
                                                         const MarchConfig& march) const {
  // The first generation fits at most 992 channels of the table at once.
  if (IsFirstGeneration(march) && tensor == GetInput(0) && tile.c > 992) return {0, 0, 0, 1};
  // The limit itself is allowed: a tile of 992 channels on input 0 gets no flag, one of 993 sets
  // the last.
  return {0, 0, 0, 0};
}

std::array<int32_t, 4> ReorderInst::GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t,
                                                     const MarchConfig& march) const {
  std::array<int32_t, 4> flags{0, 0, 0, 0};
  if (!IsFirstGeneration(march)) return flags;
  const Tensor* in = GetInput(0);
  const Tensor* out = GetOutput(0);
  // This test concerns the input and the next one the output, with the two layouts in opposite
  // roles, so at most one flag is set per call. The bound is exclusive: 224 channels set nothing,
  // 225 do.
  if (tensor == in && in->GetLayout() == LAYOUT_NHWC_32C && out->GetLayout() == LAYOUT_NHCW_8W4C && tile.c > 224) {
    flags[3] = 1;
  }
  // Here the bound is inclusive and on the width: a tile 64 wide already sets the flag, one 63
  // wide does not.
  if (tensor == out && out->GetLayout() == LAYOUT_NHWC_32C && in->GetLayout() == LAYOUT_NHCW_8W4C && tile.w >= 64) {
    flags[2] = 1;
  }
  return flags;
}

}  // namespace qxdk
