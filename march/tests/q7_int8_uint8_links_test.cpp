// The tensor sets of a layer group that must agree in W and C: a convolution's int8 output with
// its sum-in, an int8/uint8 conversion's data, output and buffer, sets joined through a shared
// tensor, and none on the second generation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using march_test::MakeTensor;
using Insts = std::vector<std::shared_ptr<Inst>>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Set = std::unordered_set<const Tensor*>;

const T4<uint32_t> kDims{1, 8, 8, 16};

std::shared_ptr<ConvInst> Conv(const std::shared_ptr<Tensor>& sumin, const std::shared_ptr<Tensor>& out) {
  return MakeConvInst("conv", MakeFeature("in", kDims), MakeTensor("w", kTensorWeight, {16, 1, 1, 16}),
                      MakeTensor("b", kTensorBias, {1, 1, 1, 16}, ELEMENT_TYPE_INT32), sumin, out, {1, 1}, {0, 0},
                      {1, 1}, 1);
}

// A conversion with the six inputs the conversion pass gives it: data, two weights and two
// biases, and the buffer.
std::shared_ptr<Inst> Conversion(const std::shared_ptr<Tensor>& x, const std::shared_ptr<Tensor>& out,
                                 const std::shared_ptr<Tensor>& buffer) {
  Tensors ins{x};
  for (const char* name : {"w1", "b1", "w2", "b2"}) ins.push_back(MakeTensor(name, kTensorWeight, {16, 1, 1, 16}));
  ins.push_back(buffer);
  return std::make_shared<ConvertBetweenInt8AndUint8>("convert", std::move(ins), Tensors{out});
}

TEST(ExpandInt8Uint8ConversionTest, LinksPerInstruction) {
  auto march = MakeMarchConfig(kMarchQ7A);
  auto s = MakeFeature("s", kDims);
  auto o = MakeFeature("o", kDims);
  auto wide = MakeFeature("wide", kDims, ELEMENT_TYPE_INT16);
  auto x = MakeFeature("x", kDims);
  auto y = MakeFeature("y", kDims);
  auto buffer = MakeTensor("buffer", kTensorSramBuffer, kDims);
  EXPECT_EQ(march->ExpandInt8Uint8Conversion({Conv(s, o)}), (std::vector<Set>{{s.get(), o.get()}}));
  EXPECT_TRUE(march->ExpandInt8Uint8Conversion({Conv(s, wide)}).empty()) << "an int16 output";
  EXPECT_TRUE(march->ExpandInt8Uint8Conversion({Conv(nullptr, o)}).empty()) << "no sum-in";
  EXPECT_EQ(march->ExpandInt8Uint8Conversion({Conversion(x, y, buffer)}),
            (std::vector<Set>{{x.get(), y.get(), buffer.get()}}));

  auto short_conversion = Conversion(x, y, buffer);
  short_conversion->inputs.pop_back();
  EXPECT_DEATH(march->ExpandInt8Uint8Conversion({short_conversion}),
               "internal error: Invalid ConvertBetweenInt8AndUint8 input number\n");
}

TEST(ExpandInt8Uint8ConversionTest, SetsSharingATensorBecomeOne) {
  auto march = MakeMarchConfig(kMarchQ7);
  std::vector<std::shared_ptr<Tensor>> t;
  for (int i = 0; i < 8; ++i) t.push_back(MakeFeature("t" + std::to_string(i), kDims));
  auto buffer = MakeTensor("buffer", kTensorSramBuffer, kDims);
  const Insts insts = {
      Conv(t[0], t[1]),                // begins the first set
      Conv(t[2], t[3]),                // the second
      Conv(t[4], t[5]),                // the third
      Conversion(t[6], t[3], buffer),  // joins the second
      Conv(t[5], t[1]),                // joins the third into the first
  };
  const std::vector<Set> want = {
      {t[0].get(), t[1].get(), t[4].get(), t[5].get()},
      {t[2].get(), t[3].get(), t[6].get(), buffer.get()},
  };
  EXPECT_EQ(march->ExpandInt8Uint8Conversion(insts), want);

  for (uint32_t code : {kMarchV31, kMarchV3E, kMarchV3S}) {
    EXPECT_TRUE(MakeMarchConfig(code)->ExpandInt8Uint8Conversion(insts).empty()) << code;
  }
}

}  // namespace
}  // namespace qxdk
