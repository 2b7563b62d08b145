// The small per-class operations: output kinds, the detection post-process's in-place input, the
// pointwise queries, compute extents, the filter's block unit and the YUV join's part offsets.
#include <cstring>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Output-kind tags written by the instruction core.
constexpr uint32_t kMatrixOutputKind = 1;
constexpr uint32_t kSortedDetectionOutputKind = 4;
constexpr uint32_t kChannelMaxOutputKind = 5;

void SetOnlyOutputKind(const Inst& inst, uint32_t kind) { inst.OutputAt()->SetOutputKind(kind); }

bool IsSecondGeneration(const MarchConfig* march) {
  return march != nullptr && (march->march == kMarchV31 || march->march == kMarchV3E || march->march == kMarchV3S);
}

// True when the single-PE forms of the two layouts are the 8-channel and 2-channel 4 x 4 blocks,
// in either order, and both spread their PEs along n or both along w.
bool IsWideChannelReorderPair(uint32_t a, uint32_t b) {
  const qxrt_layout_info_t* rows = LayoutTableRows();
  const uint32_t single_a = FindLayoutWithPeCount(a, 1);
  const uint32_t single_b = FindLayoutWithPeCount(b, 1);
  const bool pair = (single_a == LAYOUT_NHCW_4H4W8C && single_b == LAYOUT_NHCW_4H4W2C) ||
                    (single_a == LAYOUT_NHCW_4H4W2C && single_b == LAYOUT_NHCW_4H4W8C);
  if (!pair) return false;
  const uint32_t dir_a = rows[a].pe_dim;
  const uint32_t dir_b = rows[b].pe_dim;
  return (dir_a == 0 && dir_b == 0) || (dir_a == 2 && dir_b == 2);
}

}  // namespace

// ---- Output kinds ----

// Without a march the configuration is not a second-generation one, so the tag is always written.
void ChannelMaxInst::SetOutputKind() { SetOutputKind(nullptr); }

void ChannelMaxInst::SetOutputKind(const MarchConfig* march) {
  if (IsSecondGeneration(march) && OutputAt()->GetRealDim().c == 1) return;
  SetOnlyOutputKind(*this, kChannelMaxOutputKind);
}

void DppStableSortInst::SetOutputKind() { SetOnlyOutputKind(*this, kSortedDetectionOutputKind); }

void MatrixMultiplyInst::SetOutputKind() { SetOnlyOutputKind(*this, kMatrixOutputKind); }

// ---- In-place input ----

int32_t DetectionPostProcessInst::GetMustInPlaceInputIndex(const MarchConfig& march) const {
  if (flag_a != 0 || (march.march != kMarchQ7 && march.march != kMarchQ7A)) return -1;
  // The trailing auxiliary inputs: the first of them is written in place of input 1.
  const size_t trailing = flag_d != 0 ? 2 : (attributes.image_size_fixed ? 3 : 4);
  const Tensor* second = GetInput(1);
  if (inputs.size() < trailing) throw std::out_of_range("DetectionPostProcessInst: fewer inputs than trailing ones");
  if (inputs.at(inputs.size() - trailing).get() != second) QXDK_INTERNAL_ERROR("");
  return 1;
}

// ---- Pointwise queries ----

#define QXDK_DEFINE_POINTWISE(Class) \
  bool Class::IsPointwise(uint32_t) const { return true; }
#define QXDK_DEFINE_POINTWISE_STYLE(Class) \
  QXDK_DEFINE_POINTWISE(Class)             \
  bool Class::IsPointwiseStyleInput(uint32_t) const { return true; }

QXDK_DEFINE_POINTWISE_STYLE(ClampInst)
QXDK_DEFINE_POINTWISE_STYLE(ConvertBetweenInt8AndUint8)
QXDK_DEFINE_POINTWISE_STYLE(ConvertEndianInst)
QXDK_DEFINE_POINTWISE_STYLE(FoldInst)
QXDK_DEFINE_POINTWISE_STYLE(LutInst)
QXDK_DEFINE_POINTWISE_STYLE(MinMaxInst)
QXDK_DEFINE_POINTWISE_STYLE(MoveTensorInst)
QXDK_DEFINE_POINTWISE_STYLE(PadInst)
QXDK_DEFINE_POINTWISE_STYLE(QuantiInputInst)
QXDK_DEFINE_POINTWISE_STYLE(ReluX)
QXDK_DEFINE_POINTWISE_STYLE(ReorderInst)
QXDK_DEFINE_POINTWISE_STYLE(ScaleRelu)
QXDK_DEFINE_POINTWISE_STYLE(SoftmaxOutputInst)
QXDK_DEFINE_POINTWISE_STYLE(StepwiseFitInst)
QXDK_DEFINE_POINTWISE(ChannelMaxInst)
QXDK_DEFINE_POINTWISE(ChannelSumInst)
QXDK_DEFINE_POINTWISE(ElementTypeConversionInst)
QXDK_DEFINE_POINTWISE(ShuffleInst)

#undef QXDK_DEFINE_POINTWISE_STYLE
#undef QXDK_DEFINE_POINTWISE

// ---- Compute extents and block units ----

T4<uint32_t> FilterPostProcess::GetComputeDim() const { return {OutputAt()->GetRealDim().n, 1, 1, 1}; }

T4<uint32_t> BorderInterpolateInst::GetComputeDim() const {
  const T4<uint32_t>& dims = GetOutput(0)->GetRealDim();
  return {dims.n, dims.h / 4, dims.w, dims.c};
}

T4<uint32_t> ConvertGradientInst::GetComputeDim() const {
  const T4<uint32_t>& dims = GetOutput(0)->GetRealDim();
  return {dims.n, dims.h, dims.w, 1};
}

T4<uint32_t> ReorderInst::GetComputeDim() const {
  const Tensor& in = *GetInput(0);
  const Tensor& out = *GetOutput(0);
  T4<uint32_t> dims = out.GetRealDim();
  if (in.GetElementBitSize() == 32 && out.GetElementBitSize() == 32 &&
      IsWideChannelReorderPair(in.GetLayout(), out.GetLayout())) {
    dims.w = 1;
  }
  return dims;
}

T4<uint32_t> FilterInst::GetBlockUnit() const { return {OutputAt()->GetRealDim().n, 1, 1, 1}; }

// ---- Part offsets of the YUV join ----

T4<int32_t> ConcatYuvInst::GetSmallTensorOffset(const Tensor* tensor, uint32_t) const {
  if (tensor == GetInput(0)) QXDK_UNREACHABLE("allocate small, not big, so this function should not be called");
  QXDK_INTERNAL_ERROR("");
}

// ---- Part offset of the YUV split ----

// The split's one part starts at channel 0 of a one-channel output and at channel 1 of the
// two-channel (chroma) output.
T4<int32_t> SplitYuvInst::GetSmallTensorOffset(const Tensor* tensor, uint32_t) const {
  const std::vector<Tensor*> parts = GetSmallTensors();
  if (parts.empty() || tensor != parts[0]) QXDK_INTERNAL_ERROR("");
  switch (OutputAt(0)->GetRealDim().c) {
    case 1:
      return {0, 0, 0, 0};
    case 2:
      return {0, 0, 0, 1};
    default:
      QXDK_INTERNAL_ERROR("invalid SplitYuv");
  }
}

}  // namespace qxdk
