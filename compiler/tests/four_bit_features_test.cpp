// Four-bit features: shared casts, pass-through reuse, int4 weights and 4-bit model outputs.
#include <gtest/gtest.h>

#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "inst/tensor_data.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

using testing::KindInst;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t type, const T4<uint32_t>& dims = {1, 4, 4, 8}) {
  auto t = Tensor::CreateFeature(name, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

std::shared_ptr<Inst> Kind(int32_t type, const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                           std::shared_ptr<Tensor> out) {
  return std::make_shared<KindInst>(type, name, std::move(in), std::vector<std::shared_ptr<Tensor>>{std::move(out)});
}

// A first-generation march whose convolutions read and write 4-bit features directly.
class Int4ConvMarch : public Q7Q7AConfig {
 public:
  Int4ConvMarch() : Q7Q7AConfig(true) {}
  bool SupportsInt4FeatureInput(const Inst&) const override { return true; }
  bool SupportsInt4Output(const Inst&) const override { return true; }
};

struct FourBitFixture {
  explicit FourBitFixture(std::vector<std::shared_ptr<Inst>> insts) {
    compiler = MakeRecordingCompiler(OptionsFor(kMarchQ7A), std::move(insts), log);
    compiler->march_config = std::make_unique<Int4ConvMarch>();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& inst : compiler->insts) names.push_back(inst->name);
    return names;
  }
  std::vector<std::string> log;
  std::unique_ptr<Compiler> compiler;
};

TEST(FourBitFeaturesTest, ReadersOfOneInt4TensorShareOneCast) {
  auto x = Feature("x", ELEMENT_TYPE_INT4);
  x->SetFeatureType(kFeatureModelInput);
  auto a_out = Feature("a_out", ELEMENT_TYPE_INT8);
  auto b_out = Feature("b_out", ELEMENT_TYPE_INT8);
  a_out->SetAsModelOutput();
  b_out->SetAsModelOutput();
  auto a = Kind(ELEMENTWISE, "a", {x}, a_out);
  auto b = Kind(ELEMENTWISE, "b", {x}, b_out);
  FourBitFixture f({a, b});
  f.compiler->RequireTensorForms();
  ASSERT_EQ(f.compiler->insts.size(), 3u);
  const Inst& cast = *f.compiler->insts[0];
  EXPECT_EQ(cast.inputs.at(0), x);
  const std::shared_ptr<Tensor> x8 = cast.outputs.at(0);
  EXPECT_EQ(x8->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(f.compiler->insts[1], a);
  EXPECT_EQ(f.compiler->insts[2], b);
  EXPECT_EQ(a->inputs.at(0), x8);
  EXPECT_EQ(b->inputs.at(0), x8);
  EXPECT_EQ(cast.original_inst, a) << "the cast stands for its first reader";
}

TEST(FourBitFeaturesTest, PoolingOutputIsReusedAsInt8) {
  auto x = Feature("x", ELEMENT_TYPE_INT4);
  x->SetFeatureType(kFeatureModelInput);
  auto p = Feature("p", ELEMENT_TYPE_INT4);
  auto y = Feature("y", ELEMENT_TYPE_INT8);
  y->SetAsModelOutput();
  auto pool = Kind(POOLING, "pool", {x}, p);
  auto add = Kind(ELEMENTWISE, "add", {p}, y);
  FourBitFixture f({pool, add});
  f.compiler->RequireTensorForms();
  // The cast back to int4 after the pooling has no reader left and is dropped.
  ASSERT_EQ(f.compiler->insts.size(), 3u);
  EXPECT_EQ(f.compiler->insts[1], pool);
  EXPECT_EQ(f.compiler->insts[2], add);
  const std::shared_ptr<Tensor> p8 = pool->outputs.at(0);
  EXPECT_EQ(p8->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(add->inputs.at(0), p8) << "the reader reuses the pooling's int8 output";
  EXPECT_EQ(pool->inputs.at(0)->GetElementType(), ELEMENT_TYPE_INT8);
}

TEST(FourBitFeaturesTest, ConvolutionReadingInt4GetsInt4WeightsWithEvenChannels) {
  auto x = Feature("x", ELEMENT_TYPE_INT4, {1, 4, 4, 3});
  x->SetFeatureType(kFeatureModelInput);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({2, 1, 1, 3});
  weight->SetData(std::vector<int8_t>{1, -2, 3, -8, 7, 0});
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({2});
  auto out = Feature("out", ELEMENT_TYPE_INT8, {1, 4, 4, 2});
  out->SetAsModelOutput();
  auto conv = MakeInst<ConvInst>("conv", x, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                                 HwPair<uint32_t>{1, 1}, 1);
  FourBitFixture f({conv});
  f.compiler->RequireTensorForms();
  ASSERT_EQ(f.compiler->insts.size(), 1u) << "the convolution reads the int4 feature itself";
  EXPECT_EQ(conv->inputs.at(0), x);
  EXPECT_EQ(weight->GetElementType(), ELEMENT_TYPE_INT4);
  EXPECT_EQ(weight->GetRealDim(), (T4<uint32_t>{2, 1, 1, 4}));
  std::vector<int8_t> values;
  for (const int4& v : weight->GetData<int4>()) values.push_back(v.value);
  EXPECT_EQ(values, (std::vector<int8_t>{1, -2, 3, 0, -8, 7, 0, 0}));
  EXPECT_TRUE(weight->GetData<int8_t>().empty());
}

TEST(FourBitFeaturesDeathTest, WeightOutsideFourBits) {
  auto x = Feature("x", ELEMENT_TYPE_INT4, {1, 4, 4, 2});
  x->SetFeatureType(kFeatureModelInput);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, 1, 1, 2});
  weight->SetData(std::vector<int8_t>{7, 8});
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({1});
  auto out = Feature("out", ELEMENT_TYPE_INT8, {1, 4, 4, 1});
  out->SetAsModelOutput();
  auto conv = MakeInst<ConvInst>("conv", x, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                                 HwPair<uint32_t>{1, 1}, 1);
  FourBitFixture f({conv});
  EXPECT_DEATH(f.compiler->RequireTensorForms(), "invalid weight for 4-bit feature: 8\n");
}

TEST(FourBitFeaturesTest, FourBitModelOutputIsDeliveredAsInt8) {
  auto x = Feature("x", ELEMENT_TYPE_INT8);
  x->SetFeatureType(kFeatureModelInput);
  auto y = Feature("y", ELEMENT_TYPE_INT4);
  y->SetAsModelOutput();
  y->SetOutputIndex(3);
  auto reshape = Kind(RESHAPE, "reshape", {x}, y);
  FourBitFixture f({reshape});
  f.compiler->RequireTensorForms();
  std::shared_ptr<Tensor> delivered;
  for (const auto& inst : f.compiler->insts) {
    for (const auto& out : inst->outputs) {
      if (out->IsModelOutput()) delivered = out;
    }
  }
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(delivered->name, "y");
  EXPECT_EQ(delivered->GetOutputIndex(), 3);
  EXPECT_FALSE(y->IsModelOutput());
  EXPECT_EQ(reshape->outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT8) << "the reshape itself writes int8";
}

TEST(FourBitFeaturesTest, ModelWithoutFourBitTensorsIsUnchanged) {
  auto insts = testing::MakeChain({ELEMENTWISE, ELEMENTWISE});
  insts.back()->outputs[0]->SetAsModelOutput();
  FourBitFixture f(insts);
  f.compiler->RequireTensorForms();
  EXPECT_EQ(f.compiler->insts, insts);
}

}  // namespace
}  // namespace qxdk
