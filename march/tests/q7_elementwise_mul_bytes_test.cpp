// Copies of the first generation's element-wise multiplies run on the SRAM byte model over
// counting data: the broadcast multiply's zero vector reaches the output's region, and every
// element of the multiply's second feature lands at the centre of its own 3 x 3 kernel in the
// weight scratch (kernel k's centre: row 4 + 9 (k / 16), byte k mod 16 of that row); no byte
// outside the written regions changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::kQ7Marches;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr uint8_t kFill = 0xA5;

class Q7ElementwiseMulBytesTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

// The address of byte `byte` of row `row` of the 8-slice group that starts at `slice`.
uint64_t GroupRowByte(const Q7Q7AConfig& config, uint32_t slice, uint32_t row, uint32_t byte) {
  return (static_cast<uint64_t>(slice + byte / 4) * config.slice_height + row) * config.slice_word + byte % 4;
}

// Where kernel `k`'s centre weight lies in a scratch placed from row 0 of `slice`.
uint64_t KernelCentre(const Q7Q7AConfig& config, uint32_t slice, uint32_t k) {
  return GroupRowByte(config, slice, 4 + 9 * (k / 16), k % 16);
}

// Every byte that changed since `before` lies in one of `regions` (own coordinates of each view).
void ExpectOnlyWritten(const SramModel& model, const std::vector<uint8_t>& before,
                       const std::vector<const Tensor*>& views, const std::string& label) {
  std::vector<uint64_t> allowed;
  for (const Tensor* view : views) {
    const std::vector<uint64_t> a = model.RegionAddresses(*view, Roi({0, 0, 0, 0}, view->GetRealDim()));
    allowed.insert(allowed.end(), a.begin(), a.end());
  }
  std::sort(allowed.begin(), allowed.end());
  const std::vector<uint64_t> changed = model.ChangedSince(before);
  EXPECT_FALSE(changed.empty()) << label;
  for (uint64_t address : changed) {
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << label << ": byte " << address;
  }
}

TEST_P(Q7ElementwiseMulBytesTest, BroadcastZeroVectorGoesToTheFirstPixelOfTheRegion) {
  const Q7Q7AConfig& c = config();
  const T4<uint32_t> dims{1, 4, 16, 20};
  std::shared_ptr<Tensor> x = MakeSramTensor("x", dims, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> factor = MakeSramTensor("f", {1, 1, 1, 20}, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> scratch = MakeSramTensor("s", {1, 18, 8, 4}, LAYOUT_NHCW_8W4C);
  scratch->SetTensorType(kTensorSramBuffer);
  std::shared_ptr<Tensor> bias = march_test::MakeTensor("b", kTensorBias, {20, 1, 1, 1}, ELEMENT_TYPE_INT32);
  std::shared_ptr<Tensor> y = MakeSramTensor("y", dims, LAYOUT_NHCW_8W4C);
  SramModel model(c, kFill);
  for (Tensor* t : {x.get(), factor.get(), scratch.get(), y.get()}) model.Place(*t);
  model.Write(*scratch, Iota(18 * 8 * 4));
  auto mul = MakeElementwiseInst("bmul", 8, {x, factor, scratch, bias}, y);
  const InstList insts = c.TransformBroadcastMul(mul);
  ASSERT_EQ(insts.size(), 4u);

  // The scratch's first pixel goes to the first pixel of the output's region.
  ASSERT_EQ(insts[0]->name, "GEN_ZERO_of_bmul");
  SramModel run = model;
  run.Run(*insts[0]);
  EXPECT_EQ(run.Read(*y, Roi({0, 0, 0, 0}, {1, 1, 1, 4})), (std::vector<int64_t>{0, 1, 2, 3}));
  ExpectOnlyWritten(run, model.bytes(), {insts[0]->outputs[0].get()}, "GEN_ZERO");
}

TEST_P(Q7ElementwiseMulBytesTest, SecondFeatureElementsLandAtTheirKernelCentres) {
  const Q7Q7AConfig& c = config();
  // AW 16, AC 8: P = 256 kernels; element (h, w, ch) is kernel 4 (h (AC / 4) AW + (ch / 4) AW + w) +
  // ch mod 4, the channel it takes in the flattened first feature.
  const T4<uint32_t> d{1, 2, 16, 8};
  const uint32_t p = 256;
  std::shared_ptr<Tensor> a = MakeSramTensor("a", d, LAYOUT_NHCW_8W4C);
  a->SetShift(0);
  std::shared_ptr<Tensor> b = MakeSramTensor("b", d, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> features = MakeSramTensor("fs", {1, 1, 16, p}, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> flat = MakeSramTensor("fl", {1, 1, 1, p}, LAYOUT_NHCW_16W16C);
  std::shared_ptr<Tensor> weights = MakeSramTensor("ws", {1, 9 * p / 16, 8, 4}, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> bias = MakeSramTensor("bias", {p, 1, 1, 1}, LAYOUT_NHWC_4N, c.conv_config.bias_element_type);
  bias->SetTensorType(kTensorBias);
  std::shared_ptr<Tensor> out = MakeSramTensor("o", d, LAYOUT_NHCW_8W4C);
  out->SetShift(0);
  SramModel model(c, kFill);
  for (Tensor* t : {a.get(), b.get(), features.get(), flat.get(), weights.get(), out.get()}) model.Place(*t);
  // The bias only needs a place: the multiply's kernel assembly does not touch it.
  bias->sram_range = SramRange(TensorBlockUnits(*bias, c), c.slice_height, 152, 1);
  bias->sram_position = SramPosition(152, 0);
  const std::vector<int64_t> values = Iota(d.reduceMultiply());
  model.Write(*b, values);
  auto mul = MakeElementwiseInst("mul", 9, {a, b, features, flat, weights, bias}, out);
  const InstList insts = c.TransformMul(mul);
  ASSERT_EQ(insts.size(), 8u);
  ASSERT_EQ(insts[4]->name, "FILL_A_of_ws");
  ASSERT_EQ(insts[5]->name, "FILL_B_of_ws");

  SramModel run = model;
  run.Run(*insts[4]);
  run.Run(*insts[5]);
  const uint32_t slice = static_cast<uint32_t>(weights->sram_position.slice_id);
  for (uint32_t h = 0; h < d.h; ++h) {
    for (uint32_t w = 0; w < d.w; ++w) {
      for (uint32_t ch = 0; ch < d.c; ++ch) {
        const uint32_t k = 4 * (h * (d.c / 4) * d.w + (ch / 4) * d.w + w) + ch % 4;
        const T4<int32_t> at(0, static_cast<int32_t>(h), static_cast<int32_t>(w), static_cast<int32_t>(ch));
        EXPECT_EQ(static_cast<int8_t>(run.bytes()[KernelCentre(c, slice, k)]), values[ElementIndex(d, at)])
            << "element " << h << ", " << w << ", " << ch << " as kernel " << k;
      }
    }
  }
  ExpectOnlyWritten(run, model.bytes(), {insts[4]->outputs[0].get(), insts[5]->outputs[0].get()}, "FILL_A and _B");
}

INSTANTIATE_TEST_SUITE_P(Q7Marches, Q7ElementwiseMulBytesTest, ::testing::ValuesIn(kQ7Marches),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
                         });

}  // namespace
}  // namespace qxdk
