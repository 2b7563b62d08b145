// The elementwise, activation and global average pooling constructors, with the layers they
// register read back from the context.
#include "python/elementwise_builders.h"

#include <gtest/gtest.h>

#include <functional>

#include "python/model_context.h"
#include "python/pool_builders.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/elementwise_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

// Builds elementwise, activation and pooling layers in a shared context and reads back their
// class, attributes and output tensor. A test registers inputs through the Tensor helper, may
// switch the scale-quantisation scope, then calls a constructor and fetches the result with
// LayerAs or ShapeOf. The scope is global state that decides which class several constructors
// create, so it must be set before the call it is meant for. Layer names are unique: a repeated
// one is registered with a suffix. Shape expectations follow whichever rule the constructor
// applies, be it broadcasting, equal ranks, equal shapes or the first input's shape.
class ElementwiseBuildersTest : public testing_support::ContextTest {
 protected:
  void Tensor(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& type = "int8") {
    CreateTensor(name, shape, type, {}, {}, {});
  }
  static Shape ShapeOf(const std::string& name) { return LookupTensorByName(name)->shape; }
  // A layer of another class casts to null, which is reported with the layer's name. The check is
  // EXPECT because ASSERT returns without a value and works just in void functions, so the result
  // can still be null.
  template <class T>
  static std::shared_ptr<T> LayerAs(const std::string& name) {
    auto layer = std::dynamic_pointer_cast<T>(LookupLayerByName(name));
    EXPECT_NE(layer, nullptr) << name;
    return layer;
  }
};

TEST_F(ElementwiseBuildersTest, TwoOperandShapesBroadcastAndDivisionChecksRankOnly) {
  Tensor("a", {1, 4, 4, 8});
  // A rank-1 operand is lined up with the last dimension of the other one, so 8 matches the 8
  // channels of "a".
  Tensor("c8", {8});
  Tensor("b3", {1, 4, 4, 3});
  Tensor("d", {1, 1, 4, 8});
  Tensor("e", {1, 4, 1, 8});
  EXPECT_EQ(ShapeOf(CreateElementwiseAdd("a", "c8", "add1", true, "int8", "o1")), (Shape{1, 4, 4, 8}));
  // Channel counts of 8 and 3 do not broadcast, yet addition accepts them and the output has the
  // 8.
  EXPECT_EQ(ShapeOf(CreateElementwiseAdd("a", "b3", "add2", true, "int8", "o2")), (Shape{1, 4, 4, 8}));
  // Division compares the number of dimensions, 4 against 1, and refuses what addition took above.
  // The message speaks of sizes.
  EXPECT_EQ(MessageOf([] { CreateElementwiseDiv("a", "c8", "div1", true, "int8", "o3"); }),
            "the sizes of input tensors should be same.");
  EXPECT_THROW(LookupTensorByName("o3"), std::runtime_error);  // refused before the output is made
  // The ranks agree and the ones stretch in both directions: 1 against 4 gives 4 for the height
  // and 4 against 1 gives 4 for the width.
  EXPECT_EQ(ShapeOf(CreateElementwiseDiv("d", "e", "div2", false, "int16", "o4")), (Shape{1, 4, 4, 8}));
  auto div = LayerAs<qxir::ElementwiseDiv>("div2");
  EXPECT_FALSE(div->enable_rounding);
  // The rounding flag decides two fields together: false gives FLOOR, and true gives ROUND as in
  // "add1".
  EXPECT_EQ(div->round_mode, qxir::round_mode_t::FLOOR);
  EXPECT_EQ(LookupTensorByName("o4")->element_type, qxir::Tensor::INT16);
  auto add = LayerAs<qxir::ElementwiseAdd>("add1");
  EXPECT_TRUE(add->enable_rounding);
  EXPECT_EQ(add->round_mode, qxir::round_mode_t::ROUND);
  EXPECT_EQ(MessageOf([] { CreateElementwiseSub("null", "a", "sub", true, "int8", "o5"); }),
            "sub: input 0 must not be \"null\"");
}

TEST_F(ElementwiseBuildersTest, ScopeChoosesTheClass) {
  Tensor("a", {1, 2, 2, 4});
  Tensor("b", {1, 2, 2, 4});
  using Builder = std::function<std::string(const std::string&, const std::string&)>;
  struct Case {
    Builder build;
    const char* plain;
    const char* scaled;
  };
  // Two-operand addition, subtraction and multiplication switch to a scale-quantised class inside
  // the scope. Division and the five-operand addition keep their plain class in both states, hence
  // the equal names in the last two rows.
  const Case cases[] = {
      {[](auto& l, auto& o) { return CreateElementwiseAdd("a", "b", l, true, "int8", o); }, "ElementwiseAdd",
       "SELEMENTWISE_ADD"},
      {[](auto& l, auto& o) { return CreateElementwiseSub("a", "b", l, true, "int8", o); }, "ElementwiseSub",
       "SELEMENTWISE_SUB"},
      {[](auto& l, auto& o) { return CreateElementwiseMul("a", "b", l, true, "int8", o); }, "ElementwiseMul",
       "SELEMENTWISE_MUL"},
      {[](auto& l, auto& o) { return CreateElementwiseDiv("a", "b", l, true, "int8", o); }, "ElementwiseDiv",
       "ElementwiseDiv"},
      {[](auto& l, auto& o) { return CreateElementwiseAdd("a", "b", "a", "b", "a", l, true, "int8", o); },
       "ElementwiseAdd", "ElementwiseAdd"},
  };
  int k = 0;
  for (const Case& c : cases) {
    // Both scope states run for each builder. The counter advances inside this loop, so no name
    // repeats and no layer gets a suffix.
    for (bool scope : {false, true}) {
      SetSQuantiScope(scope);
      const std::string name = "L" + std::to_string(k++);
      c.build(name, name + ".out");
      EXPECT_STREQ(qxir::LayerTypeName(LookupLayerByName(name)->GetLayerType()), scope ? c.scaled : c.plain);
    }
  }
  SetSQuantiScope(true);
  CreateElementwiseSub("a", "b", "ssub", false, "int8", "ssub.out");
  auto sub = LayerAs<qxir::SElementwiseSub>("ssub");
  EXPECT_FALSE(sub->enable_rounding);
  EXPECT_EQ(sub->round_mode, qxir::round_mode_t::FLOOR);
  // The general constructor has no parameters for the shift and scale lists, so the
  // scale-quantised layer it makes starts with empty ones.
  EXPECT_TRUE(sub->output_scale.empty() && sub->accu_right_shift.empty() && sub->sumin_left_shift.empty());
}

TEST_F(ElementwiseBuildersTest, FiveOperandAdditionRequiresOneShape) {
  Tensor("a", {1, 2, 2, 4});
  Tensor("b", {1, 2, 2, 4});
  // The last size differs, 3 against 4. The five-operand form does not broadcast, so one odd
  // operand is enough for a refusal.
  Tensor("c", {1, 2, 2, 3});
  EXPECT_EQ(MessageOf([] { CreateElementwiseAdd("a", "b", "a", "b", "c", "add", true, "int8", "o"); }),
            "the sizes of input tensors should be same.");
  SetSQuantiScope(true);
  CreateElementwiseAdd("a", "b", "a", "b", "b", "add", false, "int32", "o");
  auto add = LayerAs<qxir::ElementwiseAdd>("add");
  EXPECT_EQ(add->input_tensors.size(), 5u);
  // The layer holds the same tensor object as the context, so comparing pointers is enough. Using
  // "b" three times in one call is allowed... the operands need not be distinct.
  EXPECT_EQ(add->input_tensors[4], LookupTensorByName("b"));
  EXPECT_EQ(add->round_mode, qxir::round_mode_t::FLOOR);
}

TEST_F(ElementwiseBuildersTest, ScaleQuantisedListsGoToTheLayerOfThisCall) {
  Tensor("a", {1, 2, 2, 4});
  Tensor("b", {1, 2, 2, 4});
  EXPECT_EQ(MessageOf([] { CreateSElementwiseAdd("a", "b", "s", true, "int8", "o", {}, {}, {}, {}, {}, {}); }),
            "must in squanti scope to create selementwiseadd with squanti params");
  EXPECT_EQ(MessageOf([] { CreateSElementwiseAddQ7a("a", "b", "s", true, "int8", "o", {}, {}, {}, {}, {}, {}); }),
            "must in squanti scope to create selementwiseadd with squanti params");
  // The input "missing" is not reported, so the scope is checked before any lookup.
  EXPECT_EQ(MessageOf([] { CreateSElementwiseMul("missing", "b", "s", true, "int8", "o", {}, {}, {}); }),
            "must in squanti scope to create selementwisemul with squanti params");
  SetSQuantiScope(true);
  // This takes the name "s" first, so the next call's layer is registered as "s.1". The lists must
  // reach that new layer and not the one found under the requested name.
  CreateElementwiseAdd("a", "b", "s", true, "int8", "first");
  EXPECT_EQ(CreateSElementwiseAdd("a", "b", "s", false, "int8", "second", {5}, {300, -1}, {200}, {7}, {9}, {-129}),
            "second");
  auto first = LayerAs<qxir::SElementwiseAdd>("s");
  EXPECT_TRUE(first->output_scale.empty());
  auto renamed = LayerAs<qxir::SElementwiseAdd>("s.1");
  EXPECT_EQ(renamed->output_scale, std::vector<std::int32_t>{5});
  // The shift lists keep the low 8 bits as signed values: 300 becomes 44, 200 becomes -56, and
  // -129 below becomes 127. The scale lists stay 32-bit.
  EXPECT_EQ(renamed->accu_right_shift, (qxir::ShiftVector{44, -1}));
  EXPECT_EQ(renamed->output_right_shift, qxir::ShiftVector{-56});
  // The fourth list lands in the left shifts here and leaves the input scale empty. The Q7a
  // variant below does the opposite with the same position.
  EXPECT_EQ(renamed->input_left_shift, qxir::ShiftVector{7});
  EXPECT_TRUE(renamed->input_scale.empty());
  EXPECT_EQ(renamed->sumin_scale, std::vector<std::int32_t>{9});
  EXPECT_EQ(renamed->sumin_left_shift, qxir::ShiftVector{127});
  EXPECT_EQ(renamed->round_mode, qxir::round_mode_t::FLOOR);

  CreateSElementwiseAddQ7a("a", "b", "q", true, "int8", "q.out", {1}, {2}, {3}, {4}, {5}, {6});
  auto q7a = LayerAs<qxir::SElementwiseAdd>("q");
  EXPECT_EQ(q7a->input_scale, std::vector<std::int32_t>{4});
  EXPECT_TRUE(q7a->input_left_shift.empty());

  // The value 260 is narrowed to 260 - 256 = 4, while -3 fits and is kept.
  CreateSElementwiseMul("a", "b", "m", true, "int8", "m.out", {3}, {260}, {-3});
  auto mul = LayerAs<qxir::SElementwiseMul>("m");
  EXPECT_EQ(mul->output_scale, std::vector<std::int32_t>{3});
  EXPECT_EQ(mul->accu_right_shift, qxir::ShiftVector{4});
  EXPECT_EQ(mul->output_right_shift, qxir::ShiftVector{-3});
  EXPECT_TRUE(mul->enable_rounding);
}

TEST_F(ElementwiseBuildersTest, ScaleQuantisedDivisionWithAnAbsentThirdInput) {
  Tensor("a", {1, 2, 2, 4});
  Tensor("b", {1, 1, 2, 4});
  Tensor("c", {4});
  // Ranks 4 and 1 are refused, as in plain division.
  EXPECT_EQ(MessageOf([] { CreateSElementwiseDiv("a", "c", "null", "d", "int8", "o", true, true, {}, {}, {}); }),
            "the sizes of input tensors should be same.");
  CreateSElementwiseDiv("a", "b", "null", "d", "int16", "o", true, true, {11}, {300}, {2});
  auto div = LayerAs<qxir::SElementwiseDiv>("d");
  // The absent third input keeps its slot as a null entry, so the list has three entries either
  // way.
  ASSERT_EQ(div->input_tensors.size(), 3u);
  EXPECT_EQ(div->input_tensors[2], nullptr);
  EXPECT_TRUE(div->table_param_is_str);
  EXPECT_EQ(div->accu_right_shift, qxir::ShiftVector{44});
  EXPECT_EQ(div->round_mode, qxir::round_mode_t::ROUND);
  // The second operand's height of 1 is stretched to 2.
  EXPECT_EQ(ShapeOf("o"), (Shape{1, 2, 2, 4}));
}

TEST_F(ElementwiseBuildersTest, AbsoluteValueKeepsTheInputsType) {
  Tensor("a", {1, 3, 3, 2}, "int16");
  // There is no type argument, so an int16 input gives an int16 output.
  CreateElementwiseAbs("a", "abs", false, "o");
  EXPECT_FALSE(LayerAs<qxir::ElementwiseAbs>("abs")->saturated_output);
  EXPECT_EQ(ShapeOf("o"), (Shape{1, 3, 3, 2}));
  EXPECT_EQ(LookupTensorByName("o")->element_type, qxir::Tensor::INT16);
}

TEST_F(ElementwiseBuildersTest, AttributeFreeKindsFromTheirTable) {
  Tensor("a", {1, 8, 8, 16}, "int16");
  Tensor("b", {1, 1, 1, 16}, "int16");
  using Builder = std::string (*)(const Names&, const std::string&, const std::string&);
  struct Case {
    Builder build;
    const char* type_name;
    std::size_t fewest;
    bool int8_output;
  };
  // The number is the fewest inputs accepted: 1 for the shifts and 2 for the rest. The flag marks
  // the comparisons, whose output is int8 even for int16 inputs, while the others keep the input's
  // type.
  const Case cases[] = {
      {&CreateElementwiseArithShift, "ElmentwiseArithShift", 1, false},
      {&CreateElementwiseLogicalShift, "ElmentwiseLogicalShift", 1, false},
      {&CreateElementwiseLess, "ElmentwiseLess", 2, true},
      {&CreateElementwiseGreaterOrEqual, "ElmentwiseGreaterOrEqual", 2, true},
      {&CreateElementwiseLessOrEqual, "ElmentwiseLessOrEqual", 2, true},
      {&CreateElementwiseGreater, "ElmentwiseGreater", 2, true},
      {&CreateElementwiseNotEqual, "ElmentwiseNotEqual", 2, true},
      {&CreateElementwiseEqual, "ElmentwiseEqual", 2, true},
      {&CreateElementwiseBitXor, "ElmentwiseBitXor", 2, false},
      {&CreateElementwiseBitOr, "ElmentwiseBitOr", 2, false},
      {&CreateElementwiseBitAnd, "ElmentwiseBitAnd", 2, false},
      {&CreateElementwiseMax, "ELEMENTWISE_MAX", 2, false},
      {&CreateElementwiseMin, "ELEMENTWISE_MIN", 2, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    const std::string name = "L" + std::to_string(k++);
    EXPECT_EQ(MessageOf([&] { c.build({}, name, name + ".none"); }),
              "Layer " + name + "need at least " + std::to_string(c.fewest) + " inputs");
    if (c.fewest == 2) {
      EXPECT_EQ(MessageOf([&] { c.build({"a"}, name, name + ".none"); }), "Layer " + name + "need at least 2 inputs");
      EXPECT_THROW(LookupTensorByName(name + ".none"), std::runtime_error);
    }
    // The smaller tensor comes first, so a broadcast shape would be visible. The refused calls
    // above left the layer name free, otherwise the lookup below would not find this layer under
    // it. A "null" after the first input is accepted and stored as a null slot.
    const std::string out = c.build({"b", "a", "null"}, name, name + ".out");
    const auto layer = LookupLayerByName(name);
    EXPECT_STREQ(qxir::LayerTypeName(layer->GetLayerType()), c.type_name);
    ASSERT_EQ(layer->input_tensors.size(), 3u);
    EXPECT_EQ(layer->input_tensors[2], nullptr);
    EXPECT_EQ(ShapeOf(out), (Shape{1, 1, 1, 16}));  // input 0's shape, not broadcast
    EXPECT_EQ(LookupTensorByName(out)->element_type, c.int8_output ? qxir::Tensor::INT8 : qxir::Tensor::INT16);
  }
  // One input is enough for the shifts; a "null" first input has no shape to give.
  CreateElementwiseArithShift({"a"}, "shift", "shift.out");
  EXPECT_EQ(LookupLayerByName("shift")->input_tensors.size(), 1u);
  EXPECT_EQ(ShapeOf("shift.out"), (Shape{1, 8, 8, 16}));
  EXPECT_EQ(MessageOf([] {
              CreateElementwiseEqual({"null", "a"}, "eq", "eq.out");
            }),
            "eq: input 0 must not be \"null\"");
}

TEST_F(ElementwiseBuildersTest, ActivationsAndConversion) {
  Tensor("x16", {1, 4, 4, 2}, "int16");
  Tensor("x8", {1, 4, 4, 2}, "int8");
  Tensor("u8", {1, 4, 4, 2}, "uint8");
  // The layer's name is refused before the input is looked up, since "missing" does not appear in
  // the message.
  EXPECT_EQ(MessageOf([] { CreateReluLayer("missing", "null", "int8", "r"); }),
            "Relu layer being named \\\" null \\\" is not allowed");
  CreateReluLayer("x16", "relu", "int8", "r");
  // The output type comes from the argument, so an int16 input may give an int8 result.
  EXPECT_EQ(LookupTensorByName("r")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(ShapeOf("r"), (Shape{1, 4, 4, 2}));
  EXPECT_NE(LayerAs<qxir::ReluLayer>("relu"), nullptr);

  // The conversion accepts int8 input and refuses uint8, and it does so before registering the
  // output.
  EXPECT_EQ(MessageOf([] { CreateConvertBetweenInt8AndUint8Layer("u8", "cv", "uint8", "c"); }),
            "only int8 input is supported");
  EXPECT_THROW(LookupTensorByName("c"), std::runtime_error);
  CreateConvertBetweenInt8AndUint8Layer("x8", "cv", "uint8", "c");
  EXPECT_EQ(LookupTensorByName("c")->element_type, qxir::Tensor::UINT8);

  // Empty strings mean that no bound tensors are given, so the layer has a single input and the
  // limits come from the two numbers.
  CreateClampLayer("x8", "", "", "clamp", -5, 5, "int8", "k1");
  auto clamp = LayerAs<qxir::ClampLayer>("clamp");
  EXPECT_EQ(clamp->input_tensors.size(), 1u);
  EXPECT_EQ(clamp->min_, -5);
  EXPECT_EQ(clamp->max_, 5);
  // With both bound tensors named, they become inputs 1 and 2. The numbers are stored as passed,
  // even with the minimum above the maximum.
  CreateClampLayer("x8", "x16", "u8", "clamp3", 5, -5, "int8", "k3");
  auto clamp3 = LayerAs<qxir::ClampLayer>("clamp3");
  EXPECT_EQ(clamp3->input_tensors, (std::vector<std::shared_ptr<qxir::Tensor>>{
                                       LookupTensorByName("x8"), LookupTensorByName("x16"), LookupTensorByName("u8")}));
  EXPECT_EQ(clamp3->min_, 5);
  EXPECT_EQ(clamp3->max_, -5);
  // Bound tensors come as a pair; naming one of them is refused.
  EXPECT_EQ(MessageOf([] { CreateClampLayer("x8", "x16", "", "clamp2", 0, 1, "int8", "k2"); }), "Not Support");
  EXPECT_THROW(LookupTensorByName("k2"), std::runtime_error);
  // Input 0 is looked up first.
  EXPECT_EQ(MessageOf([] { CreateClampLayer("missing", "", "x16", "clamp2", 0, 1, "int8", "k2"); }),
            "invalid tensor name missing: appear 0 times in the context");

  // The right shifts are narrowed to 8 bits, so 12 stays and 300 becomes 44.
  CreateRescale("x8", "rs", {1}, {12, 300}, "int8", "rs.out");
  EXPECT_EQ(LayerAs<qxir::Rescale>("rs")->output_right_shift, (qxir::ShiftVector{12, 44}));
}

TEST_F(ElementwiseBuildersTest, GlobalAveragePooling) {
  Tensor("x", {2, 7, 7, 512}, "int16");
  Tensor("flat", {1, 49, 512});
  // Pooling needs separate height and width, so a flattened 49 is refused before the output
  // exists.
  EXPECT_EQ(MessageOf([] { CreateGlobalAvgPoolingLayer("flat", "g", true, "int8", "g.out"); }),
            "Only support 4-dimensional input shape for GlobalAvgPoolingLayer!");
  EXPECT_THROW(LookupTensorByName("g.out"), std::runtime_error);
  CreateGlobalAvgPoolingLayer("x", "g", true, "int8", "g.out", {300}, {1}, {2});
  // Height and width collapse to 1, while the batch of 2 and the 512 channels remain.
  EXPECT_EQ(ShapeOf("g.out"), (Shape{2, 1, 1, 512}));
  EXPECT_EQ(LookupTensorByName("g.out")->element_type, qxir::Tensor::INT8);
  auto plain = LayerAs<qxir::GlobalAvgPoolingLayer>("g");
  EXPECT_EQ(plain->result_right_shift, 9u);
  EXPECT_EQ(plain->sum_right_shift, 0u);

  SetSQuantiScope(true);
  CreateGlobalAvgPoolingLayer("x", "s", true, "int16", "s.out", {300, 200, -1}, {7, 8}, {260});
  auto scaled = LayerAs<qxir::SGlobalAvgPoolingLayer>("s");
  // Inside the scope the lists reach the layer with shifts narrowed to 8 bits: 300 becomes 44, 200
  // becomes -56 and -1 stays.
  EXPECT_EQ(scaled->accu_right_shift, (qxir::ShiftVector{44, -56, -1}));
  EXPECT_EQ(scaled->output_scale, (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(scaled->output_right_shift, qxir::ShiftVector{4});
  EXPECT_TRUE(scaled->enable_rounding);
  EXPECT_EQ(LookupTensorByName("s.out")->element_type, qxir::Tensor::INT16);
  // The three lists may be left out, and the scale-quantised layer then holds empty ones.
  CreateGlobalAvgPoolingLayer("x", "e", false, "int8", "e.out");
  auto empty = LayerAs<qxir::SGlobalAvgPoolingLayer>("e");
  EXPECT_TRUE(empty->accu_right_shift.empty() && empty->output_scale.empty() && empty->output_right_shift.empty());
  EXPECT_FALSE(empty->enable_rounding);
}

TEST_F(ElementwiseBuildersTest, MaxPoolingShapes) {
  Tensor("big", {1, 112, 112, 64});
  Tensor("small", {1, 7, 7, 8});
  struct Case {
    const char* input;
    std::vector<std::int32_t> kernel, stride, padding;
    bool ceil;
    Shape shape;
  };
  // The size is (h + 2 * pad - kernel) / stride + 1, and the flag rounds the division up instead
  // of down. For 112 that is 111 / 2 = 55.5, giving 56 or 57. For 7 with a kernel of 2 it is 5 / 2
  // = 2.5, giving 3 or 4.
  const Case cases[] = {
      {"big", {3, 3}, {2, 2}, {1, 1}, false, {1, 56, 56, 64}},
      {"big", {3, 3}, {2, 2}, {1, 1}, true, {1, 57, 57, 64}},
      {"small", {2, 2}, {2, 2}, {0, 0}, false, {1, 3, 3, 8}},
      {"small", {2, 2}, {2, 2}, {0, 0}, true, {1, 4, 4, 8}},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string name = "p" + std::to_string(k++);
    EXPECT_EQ(
        ShapeOf(CreateMaxPoolingLayer(c.input, name, c.kernel, c.stride, c.padding, c.ceil, "int8", name + ".out")),
        c.shape);
  }
  auto pool = LayerAs<qxir::MaxPoolingLayer>("p0");
  // The loop leaves out the last two arguments, so these two checks pin their defaults. The next
  // call passes both as true.
  EXPECT_EQ(pool->pad_mode, qxir::MaxPoolingLayer::CONSTANT);
  EXPECT_FALSE(pool->heatmap_mode);
  CreateMaxPoolingLayer("small", "flags", {2, 2}, {2, 2}, {0, 0}, false, "int8", "flags.out", true, true);
  EXPECT_EQ(LayerAs<qxir::MaxPoolingLayer>("flags")->pad_mode, qxir::MaxPoolingLayer::BOUNDARY);
  EXPECT_TRUE(LayerAs<qxir::MaxPoolingLayer>("flags")->heatmap_mode);
  EXPECT_EQ(MessageOf([] {
              // The kernel has three sizes and the input is unregistered. The message shows that
              // list lengths are checked before the lookup.
              CreateMaxPoolingLayer("missing", "p", {3, 3, 3}, {1, 1}, {0, 0}, false, "int8", "o");
            }),
            "invalid kernel setting");
}

}  // namespace
}  // namespace qxir_helper
