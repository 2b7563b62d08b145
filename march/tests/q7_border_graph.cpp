// The border interpolations of the border lowering tests, with their inputs placed in SRAM.
#include "march/tests/q7_border_graph.h"

#include <string>

#include "inst/tensor.h"
#include "march/tests/march_test_graph.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk::march_test {

// Builds the selection weights and the complete border interpolation that the lowering tests start
// from. A weight has a single 1 in each row of 16: with order {0, 3, 2, 1}, output channel 5 lies
// in the group from 4 and takes input 4 + 3 = 7. MakeBorderGraph places the features in the
// caller's model, and its tensors and instruction share the same objects, so a change through one
// shows in the other.
std::vector<int8_t> BorderSelectionWeight(const uint32_t (&order)[4]) {
  std::vector<int8_t> w(16 * 16, 0);
  for (uint32_t o = 0; o < 16; ++o) w[o * 16 + o / 4 * 4 + order[o % 4]] = 1;
  return w;
}

BorderGraph MakeBorderGraph(testing::SramModel& model, const T4<uint32_t>& x_dims,
                            const std::vector<uint32_t>& paddings) {
  // A 6x16 input with paddings {8, 2, 8, 2} gives 10 rows and 32 columns. A list of fewer than
  // four paddings throws here.
  const T4<uint32_t> y_dims(x_dims.n, x_dims.h + paddings.at(1) + paddings.at(3),
                            paddings.at(0) + x_dims.w + paddings.at(2), x_dims.c);
  const auto feature = [&](const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
    std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, LAYOUT_NHCW_8W4C);
    t->SetShift(shift);
    model.Place(*t);
    return t;
  };
  const auto weight = [](const std::string& name, const uint32_t(&order)[4]) {
    std::shared_ptr<Tensor> w = MakeTensor(name, kTensorWeight, {16, 1, 1, 16});
    w->SetData(BorderSelectionWeight(order));
    return w;
  };
  BorderGraph g;
  BorderInterpolateTensors& s = g.tensors;
  s.x = feature("X", x_dims, 2);
  s.left_weight = weight("Weight_for_border_interpolate_left", kLeftOrder);
  s.bias = MakeTensor("Bias_for_border_interpolate", kTensorBias, {16, 1, 1, 1}, ELEMENT_TYPE_INT32);
  s.bias->SetData(std::vector<int32_t>(16, 0));
  s.right_weight = weight("Weight_for_border_interpolate_right", kRightOrder);
  // Both buffers have as many rows as Y, because the mirrored border rows pass through them too.
  s.b1 = feature("Buffer_left_for_border_interpolate_X", {y_dims.n, y_dims.h, 8, y_dims.c}, 2);
  s.b2 = feature("Buffer_left_for_border_interpolate_X", {y_dims.n, y_dims.h, 16, y_dims.c}, 2);
  s.y = feature("Y", y_dims, 3);
  g.inst = std::make_shared<BorderInterpolateInst>(
      "border_interpolate",
      std::vector<std::shared_ptr<Tensor>>{s.x, s.left_weight, s.bias, s.right_weight, s.b1, s.b2},
      std::vector<std::shared_ptr<Tensor>>{s.y});
  g.inst->values = paddings;
  return g;
}

}  // namespace qxdk::march_test
