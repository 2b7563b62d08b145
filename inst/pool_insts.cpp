// Construction of the pooling and reduction instructions.
#include "inst/pool_insts.h"

#include <cmath>

#include "common/report.h"

namespace qxdk {

namespace {

// Scales count as equal when they differ by less than the smallest positive float.
bool HasUniformScales(const Tensor& t) {
  const std::vector<float>& scales = t.attributes->scales;
  // An empty scale list passes, because the loop never runs and front() is never evaluated.
  for (float s : scales) {
    // No two distinct floats lie closer than denorm_min, so the test amounts to exact equality
    // with the first scale. The negated form also rejects a NaN difference, which a plain >=
    // comparison would let through.
    if (!(std::fabs(s - scales.front()) < std::numeric_limits<float>::denorm_min())) return false;
  }
  return true;
}

}  // namespace

// The mode is stored as given. The shift, multiplier and flag fields keep their header defaults
// (avg_shift_ 0, avg_multiplier_ 1) until someone sets them after construction.
PoolingInst::PoolingInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                         const HwPair<uint32_t>& kernel_hw, const HwPair<int32_t>& padding_hw,
                         const HwPair<uint32_t>& stride_hw, int32_t mode)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}),
      Stencil2DInst(kernel_hw, padding_hw, stride_hw),
      pooling_mode_(mode) {}

QXDK_DEFINE_INST_CLASS_BASICS(PoolingInst, POOLING)

void PoolingInst::GetWindowParams(WindowParams& params) const { FillWindowParams(*GetInput(0), *GetOutput(), params); }

MeanInst::MeanInst(std::string name, int32_t axis, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}), axis_(axis) {
  // The checks go through inputs[0] and outputs[0] because in and out were moved into the base and
  // are null by now. Both tensors therefore need their attributes and scales before the
  // instruction is built.
  if (!HasUniformScales(*inputs[0])) QXDK_INTERNAL_ERROR("mean inst: input feature should have same scales.");
  if (!HasUniformScales(*outputs[0])) QXDK_INTERNAL_ERROR("mean inst: output feature should have same scales.");
}

QXDK_DEFINE_INST_CLASS_BASICS(MeanInst, MEAN)

QXDK_DEFINE_INST_CLASS_BASICS(SumInst, SUM)

ChannelSumInst::ChannelSumInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(ChannelSumInst, CHANNELSUM)

std::shared_ptr<ChannelSumInst> MakeChannelSumInst(std::string name, std::shared_ptr<Tensor> in,
                                                   std::shared_ptr<Tensor> out) {
  return std::make_shared<ChannelSumInst>(std::move(name), std::move(in), std::move(out));
}

ChannelMaxInst::ChannelMaxInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {
  // The kind is set on the tensor at construction, so a caller sees kind 5 without first calling
  // SetOutputKind.
  outputs[0]->SetOutputKind(5);
}

QXDK_DEFINE_INST_CLASS_BASICS(ChannelMaxInst, CHANNEL_MAX)

std::shared_ptr<ChannelMaxInst> MakeChannelMaxInst(std::string name, std::shared_ptr<Tensor> in,
                                                   std::shared_ptr<Tensor> out) {
  return std::make_shared<ChannelMaxInst>(std::move(name), std::move(in), std::move(out));
}

QXDK_DEFINE_COMPARED_INST_CLASS(SplitChannelMaxOutInst, SPLIT_CHANNEL_MAX)

}  // namespace qxdk
