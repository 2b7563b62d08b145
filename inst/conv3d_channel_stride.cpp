// The per-depth channel strides of five-entry conv3d tensors: the dimension-vector stride of a
// tensor, its channel-padding test and the strides of a Conv3dInst's input and output.
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"

namespace qxdk {

// The mapper and the real dim vector must be set on the root before this call, and `stride` needs
// one entry for each mapper entry. It is stored as aligned_dim_vector, which HasChannelPadding
// then compares with the real sizes.
void Tensor::SetDimVectorStride(const std::vector<uint32_t>& stride) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector stride");
  if (attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should set real_dim_mapper first");
  if (attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should set real dim vector first");
  if (stride.size() != attributes->real_dim_mapper.size()) QXDK_INTERNAL_ERROR("Invalid real dim vector");
  attributes->aligned_dim_vector = stride;
}

// Looks for mapper entries equal to 3, the C axis. With fewer than two there is no separate depth
// and the answer is false. For mapper {0, 1, 2, 3, 3}, real dims {1, 8, 8, 3, 30} and aligned dims
// {1, 8, 8, 4, 32}, only the last entry counts: 32 against 30 gives true.
bool Tensor::HasChannelPadding() const {
  if (attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("Invalid real dim vector mapper.");
  std::vector<size_t> channel_entries;
  for (size_t i = 0; i < attributes->real_dim_mapper.size(); ++i) {
    if (attributes->real_dim_mapper[i] == 3) channel_entries.push_back(i);
  }
  if (channel_entries.size() < 2) return false;
  const Tensor& root = *GetParentOrSelf();
  const TensorAttributes& a = *root.attributes;
  if (a.real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should set real_dim_mapper first");
  if (!root.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  if (a.real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should set real dim vector first");
  // Without a stored stride the real sizes are compared with themselves, so the result is false.
  const std::vector<uint32_t>& allocated = a.aligned_dim_vector.empty() ? a.real_dim_vector : a.aligned_dim_vector;
  // The outer C-mapped entry is the depth: padding it is not channel padding.
  for (size_t k = 1; k < channel_entries.size(); ++k) {
    const size_t i = channel_entries[k];
    if (allocated.at(i) != a.real_dim_vector.at(i)) return true;
  }
  return false;
}

namespace {

// Divides the root's c, which holds depth times channels, by the depth in entry 3: dims {1, 8, 8,
// 4, 30} have c = 120 and give 30. Going through the root makes a view report the same value as
// its parent.
uint32_t DepthChannelStride(const Inst& inst, const Tensor& tensor) {
  const Tensor& root = *tensor.GetParentOrSelf();
  if (!root.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const std::vector<uint32_t>& dims = root.attributes->real_dim_vector;
  if (dims.size() != 5) QXDK_INTERNAL_ERROR(inst.name, ": Invalid real dim vector size, should be 5");
  if (root.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  return DivExactly<uint32_t>(root.GetRealDim().c, dims[3]);
}

}  // namespace

uint32_t Conv3dInst::GetInputChannelStride() const {
  const Tensor& input = *inputs.at(0);
  if (!input.IsFeature()) QXDK_INTERNAL_ERROR();
  return DepthChannelStride(*this, input);
}

uint32_t Conv3dInst::GetOutputChannelStride() const {
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR();
  return DepthChannelStride(*this, *outputs[0]);
}

}  // namespace qxdk
