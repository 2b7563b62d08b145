// Small hand-built graphs for the march configuration's tests.
#include "march/tests/march_test_graph.h"

#include <vector>

#include "common/layout_helpers.h"

namespace qxdk::march_test {

// Real dimensions stay as given and the DDR dimensions alone are rounded up, by the block of the
// same layout that is stored on the tensor.
std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                   uint32_t element_type, uint32_t layout) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = layout;
  t->attributes->ddr_dim = dims.AlignCeil(GetLayoutBlockShape(layout));
  return t;
}

std::shared_ptr<ConvInst> MakeConv(const ConvShape& s) {
  auto input = MakeFeature("in", s.input, s.input_type);
  // The weight's channels come from an integer division, so the group count should divide the
  // input channels: 16 channels in 2 groups give 8.
  const T4<uint32_t> weight_dims{s.output.c, s.kernel[0], s.kernel[1], s.input.c / s.group};
  auto weight = MakeTensor("w", kTensorWeight, weight_dims);
  // Dense values, as a weight without a chosen layout is asked whether it is sparse.
  weight->SetData(std::vector<int8_t>(weight_dims.reduceMultiply(), 1));
  auto bias = MakeTensor("b", kTensorBias, {1, 1, 1, s.output.c}, ELEMENT_TYPE_INT32);
  std::shared_ptr<Tensor> sumin;
  // With -1 the pointer stays null and the convolution is made without a sum-in; otherwise the
  // sum-in takes the output's shape.
  if (s.sumin_type >= 0) sumin = MakeFeature("sumin", s.output, static_cast<uint32_t>(s.sumin_type));
  auto output = MakeFeature("out", s.output, s.output_type);
  return MakeConvInst("conv", input, weight, bias, sumin, output, s.kernel, s.padding, s.stride, s.group);
}

}  // namespace qxdk::march_test
