// Parameter initialisation: the random generators, the default shifts of the first pass and the
// fills of the second.
#include "python/init_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "python/conv_builders.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shift = std::vector<std::int32_t>;

// These tests build small graphs, either through the layer constructors or by registering layers
// directly, and run InitParam on a Model of them with a target name and a mode. Results are read
// back by tensor or layer name from the context that the constructors, the Model and the lookups
// share. Because of that shared state, a test that reuses a name calls CleanUpContext first.
// Errors raised as exceptions are compared by message, while those that end the process are
// checked with EXPECT_EXIT. TearDown removes the environment variable that one test sets, so it
// cannot affect tests that run later in the same process.
class InitParamTest : public testing_support::ContextTest {
 protected:
  void TearDown() override {
    unsetenv("FUSA_COMP_EN");
    ContextTest::TearDown();
  }
};

std::shared_ptr<qxir::Layer> LayerOf(const std::string& name) { return LookupLayerByName(name); }

TEST(RandomGeneratorTest, ClampsAndZeroMode) {
  // Zero mode wins over the range: the result is 0 although the bounds are 20 and 24.
  EXPECT_EQ(RandomInt32List(3, 20, 24, true, false, 21.0, 2.0, 8), (Shift{0, 0, 0}));
  // The upper bound passed is 131, yet no value may exceed 127, the largest int8. The loop checks
  // bounds rather than exact values because the draws are random.
  for (std::int32_t v : RandomInt32List(50, 125, 131, false, false, 128.0, 1.0, 8)) {
    EXPECT_GE(v, 125);
    EXPECT_LE(v, 127);
  }
  // Here even the lower bound, 130, lies above 127. The lower bound then decides, so the three
  // values are exactly 130.
  EXPECT_EQ(RandomInt32List(3, 130, 136, false, false, 133.0, 1.0, 8), (Shift{130, 130, 130}));
  // With the "same" flag one draw is repeated for the whole list. Comparing with the first element
  // keeps the check independent of the value drawn.
  const auto same = RandomInt32List(4, -128, 127, false, true, 0, 8.0, 8);
  EXPECT_EQ(same, Shift(4, same[0]));
  // The generator's state is saved so that a draw can be detected even when the returned list is
  // empty.
  const std::int64_t before = InitParamRandomState();
  RandomInt32List(0, 0, 1, false, true, 0, 1.0, 8);  // one sample even for no values
  EXPECT_NE(InitParamRandomState(), before);
  // The element count is the product of the dimensions: 2 * 0 * 3 gives no values, while an empty
  // shape gives the empty product, 1.
  EXPECT_TRUE(RandomInt8Fill({2, 0, 3}, false, 8.0).empty());
  EXPECT_EQ(RandomInt8Fill({}, true, 8.0).size(), 1u);
}

// Registers an 8x8 input of shift 2 and a 3x3 convolution with a bias, and returns the output's
// name, which a Model takes. The tensor names derive from the layer name (".w", ".b", ".out"), so
// the tests can look them up.
std::string Conv(const std::string& input, const std::string& name, int filters, std::int32_t channels,
                 const std::string& weight_type = "int8") {
  CreateTensor(input, {1, 8, 8, channels}, "int8", {}, {2}, {});
  return CreateConvolutionLayer(input, name, filters, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, false, "null", "int8",
                                name + ".out", weight_type, name + ".w", {}, name + ".b", {}, false);
}

TEST_F(InitParamTest, ConvolutionShiftRanges) {
  Model model({Conv("x", "conv", 32, 64)});
  model.InitParam("doraq", "rand");
  const auto weight = LookupTensorByName("conv.w");
  // There is one shift per filter. The size is asserted first because the loop below would pass
  // without checking anything on an empty list.
  ASSERT_EQ(weight->shift.size(), 32u);
  for (std::int32_t s : weight->shift) {  // e = 2 + 9 - 6 = 5
    EXPECT_GE(s, 5);
    EXPECT_LE(s, 11);
  }
  const auto bias = LookupTensorByName("conv.b");
  ASSERT_EQ(bias->shift.size(), 32u);
  // 5 - 6 is negative and max holds it at 0, so the lower bound stays at 2 instead of dropping to
  // 1.
  for (std::int32_t s : bias->shift) {  // g = 2 + max(0, 5 - 6) = 2
    EXPECT_GE(s, 2);
    EXPECT_LE(s, 8);
  }
  // The data vector counts bytes, so 32 int32 bias values take 128.
  EXPECT_EQ(bias->data.size(), 32u * 4);
  EXPECT_EQ(LookupTensorByName("x")->shift, Shift{2});  // kept
  // The output was given no shift and receives the default of 4, not the input's 2.
  EXPECT_EQ(LookupTensorByName("conv.out")->shift, Shift{4});
}

TEST_F(InitParamTest, GroupsOfSixteenUnderFusa) {
  // The variable has to be in place before InitParam runs, since it changes how the filters are
  // filled.
  setenv("FUSA_COMP_EN", "1", 1);
  Model model({Conv("x", "conv", 40, 8)});
  model.InitParam("velna", "rand");
  const auto weight = LookupTensorByName("conv.w");
  const auto bias = LookupTensorByName("conv.b");
  // One filter holds 72 int8 values, so filter f starts at offset f * 72 in the weight data.
  const std::size_t per_filter = 3 * 3 * 8;
  // These pointers are taken after InitParam because they point into the tensors' own storage,
  // which the fill may reallocate.
  const auto* w = weight->GetData<std::int8_t>();
  const auto* b = bias->GetData<std::int32_t>();
  // Filters 1 and 15 are the second and the last of the first group of sixteen. They must repeat
  // filter 0 in weights, weight shift, bias shift and bias value.
  for (int f : {1, 15}) {
    EXPECT_EQ(std::vector<std::int8_t>(w, w + per_filter),
              std::vector<std::int8_t>(w + f * per_filter, w + (f + 1) * per_filter));
    EXPECT_EQ(weight->shift[f], weight->shift[0]);
    EXPECT_EQ(bias->shift[f], bias->shift[0]);
    EXPECT_EQ(b[f], b[0]);
  }
  for (int f : {17, 31}) EXPECT_EQ(weight->shift[f], weight->shift[16]);
  // Forty filters make groups 0 to 15, 16 to 31 and 32 to 39. The last group has just eight
  // members and still shares one shift.
  for (int f : {33, 39}) EXPECT_EQ(weight->shift[f], weight->shift[32]);
  EXPECT_EQ(weight->data.size(), 40 * per_filter);
  // Filter 16 opens a new group with its own draw, so its 72 values differ from those of filter 0.
  EXPECT_NE(std::vector<std::int8_t>(w, w + per_filter),
            std::vector<std::int8_t>(w + 16 * per_filter, w + 17 * per_filter));
}

TEST_F(InitParamTest, ModesAndDefaultShifts) {
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {}, {});
  auto in = LookupTensorByName("x");
  auto out = GetOrCreateTensor("y", {1, 4, 4, 8}, qxir::Tensor::INT8);
  RegisterLayerInContext(
      std::make_shared<qxir::ReluLayer>("relu", std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out}));
  Model model({"y"});
  // The mode is matched exactly, including case, so "Rand" is refused like an empty mode.
  EXPECT_EQ(MessageOf([&] { model.InitParam("doraq", "Rand"); }),
            "init param of qxir model only support \"zero\" and \"rand\" mode");
  EXPECT_EQ(MessageOf([&] { model.InitParam("doraq", ""); }),
            "init param of qxir model only support \"zero\" and \"rand\" mode");
  // The mode is checked before any shift is assigned: after two refused calls the input still has
  // none.
  EXPECT_TRUE(in->shift.empty());
  model.InitParam("doraq", "zero");
  EXPECT_EQ(in->shift, Shift{4});
  EXPECT_EQ(out->shift, Shift{4});  // a copy of its input's
}

TEST_F(InitParamTest, ShiftlessConstantOfASumTakesTheFeaturesShift) {
  // A plain sum or difference of a feature and a constant given without a shift: the constant and
  // the result count in the feature's units. A constant with its own shift keeps it, and the
  // result takes the default.
  struct Case {
    const char* name;
    bool subtract;
    bool constant_first;
    Shift constant_shift;
    Shift want_constant, want_out;
  };
  // The feature's shift is 3, which differs from the default of 4, so the expected values show
  // which of the two was used.
  const Case cases[] = {
      {"difference, constant first", true, true, {}, {3}, {3}},
      {"sum, constant second", false, false, {}, {3}, {3}},
      {"constant with its shift", true, true, {1}, {1}, {4}},
  };
  for (const Case& c : cases) {
    // Each case registers the names x, k, y and op again, so the context must be emptied first.
    CleanUpContext();
    CreateTensor("x", {1, 2, 2, 4}, "int8", {}, {3}, {});
    auto x = LookupTensorByName("x");
    auto k = GetOrCreateTensor("k", {1, 2, 2, 4}, qxir::Tensor::INT8);
    // The 16 values fill the 1x2x2x4 shape and make k a constant rather than a computed feature.
    AssignIntData(k, std::vector<std::int32_t>(16, -1));
    k->shift = c.constant_shift;
    auto out = GetOrCreateTensor("y", {1, 2, 2, 4}, qxir::Tensor::INT8);
    const std::vector<TensorPtr> inputs =
        c.constant_first ? std::vector<TensorPtr>{k, x} : std::vector<TensorPtr>{x, k};
    std::shared_ptr<qxir::Layer> layer;
    if (c.subtract) {
      layer = std::make_shared<qxir::ElementwiseSub>("op", inputs, std::vector<TensorPtr>{out});
    } else {
      layer = std::make_shared<qxir::ElementwiseAdd>("op", inputs, std::vector<TensorPtr>{out});
    }
    RegisterLayerInContext(layer);
    Model model({"y"});
    model.InitParam("doraq", "zero");
    EXPECT_EQ(x->shift, Shift{3}) << c.name;
    EXPECT_EQ(k->shift, c.want_constant) << c.name;
    EXPECT_EQ(out->shift, c.want_out) << c.name;
  }
}

TEST_F(InitParamTest, ConcatShiftUnification) {
  struct Case {
    const char* name;
    Shift a, b;
    bool fails;
    Shift want;
  };
  // Just the first shift values are compared: {3} and {3, 5} agree and both become {3}, while 3
  // against 4 is an error.
  const Case cases[] = {
      {"same first value", {3}, {3, 5}, false, {3}},
      {"different", {3}, {4}, true, {}},
      {"none", {}, {}, false, {4}},
  };
  for (const Case& c : cases) {
    CleanUpContext();
    auto a = GetOrCreateTensor("a", {1, 2, 2, 4}, qxir::Tensor::INT8);
    auto b = GetOrCreateTensor("b", {1, 2, 2, 4}, qxir::Tensor::INT8);
    auto out = GetOrCreateTensor("out", {1, 2, 2, 8}, qxir::Tensor::INT8);
    a->shift = c.a;
    b->shift = c.b;
    RegisterLayerInContext(
        std::make_shared<qxir::ConcatLayer>("concat", std::vector<TensorPtr>{a, b}, std::vector<TensorPtr>{out}));
    Model model;
    // The layer is named by hand instead of through the model's outputs, so a and b are not model
    // inputs. The shift of 4 in the last case therefore comes from handling the concat itself.
    model.layer_names = {"concat"};
    if (c.fails) {
      EXPECT_EQ(MessageOf([&] { model.InitParam("doraq", "zero"); }), "concat tensor has different shift") << c.name;
      continue;
    }
    model.InitParam("doraq", "zero");
    EXPECT_EQ(a->shift, c.want) << c.name;
    EXPECT_EQ(b->shift, c.want) << c.name;
    EXPECT_EQ(out->shift, c.want) << c.name;
  }
  CleanUpContext();
  auto out = GetOrCreateTensor("out", {1}, qxir::Tensor::INT8);
  RegisterLayerInContext(
      std::make_shared<qxir::ConcatLayer>("empty", std::vector<TensorPtr>{}, std::vector<TensorPtr>{out}));
  Model model;
  model.layer_names = {"empty"};
  // With no inputs there is no first shift to take, which surfaces as std::out_of_range rather
  // than as a message about shifts.
  EXPECT_THROW(model.InitParam("doraq", "zero"), std::out_of_range);
}

// A layer of a kind that parameter initialisation does not know.
class TnxConvolutionDouble : public qxir::Layer {
 public:
  using Layer::Layer;
  // The type reported here is what InitParam goes by, and its name appears in the error text.
  layer_type_t GetLayerType() const override { return TnxConvolution; }
};

TEST_F(InitParamTest, UnsupportedKindsEndTheProcess) {
  auto in = GetOrCreateTensor("x", {1, 2, 2, 4}, qxir::Tensor::INT8);
  auto out = GetOrCreateTensor("y", {1, 2, 2, 4}, qxir::Tensor::INT8);
  RegisterLayerInContext(
      std::make_shared<TnxConvolutionDouble>("tnx", std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out}));
  Model model({"y"});
  EXPECT_EXIT(model.InitParam("doraq", "zero"), testing::ExitedWithCode(2),
              "ERROR: init param of layer type \"TnxConvolution\" has not yet supported");
  // EXPECT_EXIT runs its statement in a child process, so this process still holds the first graph
  // and must drop it before "x" is registered again.
  CleanUpContext();
  // The constructor accepts int32 weights. The refusal comes later, from InitParam.
  Conv("x", "conv", 4, 4, "int32");
  Model conv({"conv.out"});
  EXPECT_EXIT(conv.InitParam("doraq", "zero"), testing::ExitedWithCode(2),
              "ERROR: conv weight only support int8 or int16.");
}

TEST_F(InitParamTest, DeconvolutionWeightsAndBiasCount) {
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {0}, {});
  const std::string out = CreateDeconvolutionLayer("x", "d", 16, {3, 3}, {2, 2}, {1, 1}, {1, 1}, 1, true, false, "null",
                                                   "int8", "d.out", "int16", "d.w", {}, "d.b", {}, false);
  Model model({out});
  model.InitParam("doraq", "rand");
  const auto weight = LookupTensorByName("d.w");
  EXPECT_EQ(weight->data.size(), 8u * 3 * 3 * 16 * 2);  // int16 values
  // Shifts are also counted by the 16 filters, not by the 8 input channels.
  EXPECT_EQ(weight->shift.size(), 16u);
  EXPECT_EQ(LookupTensorByName("d.b")->data.size(), 16u * 4);  // one per filter, not per input channel
  EXPECT_EQ(LookupTensorByName("d.b")->shift.size(), 16u);
  CleanUpContext();
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {0}, {});
  CreateDeconvolutionLayer("x", "d", 16, {3, 3}, {2, 2}, {1, 1}, {1, 1}, 1, false, false, "null", "int8", "d.out",
                           "int32", "d.w", {}, "", {}, false);
  Model bad({"d.out"});
  EXPECT_EXIT(bad.InitParam("doraq", "zero"), testing::ExitedWithCode(2),
              "ERROR: deconv weight only support int8 or int16.");
}

TEST_F(InitParamTest, ScaleQuantisedConvolutionInZeroMode) {
  // The scope must be on before the constructor runs: inside it the same call registers an
  // SConvolutionLayer, which the cast below relies on.
  SetSQuantiScope(true);
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {}, {});
  CreateConvolutionLayer("x", "s", 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, false, "null", "int8", "s.out", "int8",
                         "s.w", {}, "s.b", {}, false);
  Model model({"s.out"});
  model.InitParam("velna2", "zero");
  auto layer = std::dynamic_pointer_cast<qxir::SConvolutionLayer>(LayerOf("s"));
  // Scale and right shift get one zero for each of the eight filters.
  EXPECT_EQ(layer->output_scale, std::vector<std::int32_t>(8, 0));
  EXPECT_EQ(layer->output_right_shift, std::vector<std::int8_t>(8, 0));
  EXPECT_EQ(LookupTensorByName("s.w")->shift, Shift(8, 0));
  EXPECT_EQ(LookupTensorByName("x")->shift, Shift{0});  // inside the scope
}

TEST_F(InitParamTest, MissingInputShiftRaisesNamingTheLayer) {
  // The input is registered without a shift on purpose. In a model that listed it as an input,
  // InitParam would give it the default.
  CreateTensor("x", {1, 8, 8, 4}, "int8", {}, {}, {});
  const std::string out = CreateConvolutionLayer("x", "conv", 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, false, false,
                                                 "null", "int8", "o", "int8", "w", {}, "", {}, false);
  Model model;
  model.layer_names = {"conv"};  // its input is no model input: no shift is set for it
  EXPECT_EQ(MessageOf([&] { model.InitParam("doraq", "zero"); }), "conv: input 0 has no shift");
}

}  // namespace
}  // namespace qxir_helper
