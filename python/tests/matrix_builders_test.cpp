// The matrix-multiply, channel-shuffle, gather and scatter constructors, with the layers and
// tensors they register read back from the context.
#include "python/matrix_builders.h"

#include <gtest/gtest.h>

#include "python/gather_builders.h"
#include "python/init_param.h"
#include "python/model_context.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

// These tests cover the constructors for matrix multiply, channel shuffle, gather and scatter by
// registering operands, calling a constructor and reading the new layers and tensors from the
// shared context. Many cases are about the output shape derived from the operands, the axis or a
// given output shape. The refusal cases also pin down the order of the checks, through the message
// that appears first and through what is already registered or drawn at that point. Some errors
// are exceptions, others end the process and are run in a child process.
class MatrixBuildersTest : public testing_support::BuilderTest {
 protected:
  // Fixes the alpha of 1 and beta of 0 and names the output after the layer. Being static, it can
  // be called from lambdas that capture nothing.
  static std::string Gemm(const Names& inputs, const std::string& name, bool ta = false, bool tb = false,
                          bool first = false, bool second = false, const Shape& out_shape = {}) {
    return CreateGemmLayer(inputs, name, 1, 0, ta, tb, first, second, out_shape, "int8", name + ".out");
  }
};

TEST_F(MatrixBuildersTest, GemmShapes) {
  struct Case {
    std::vector<std::int32_t> a, b;
    bool ta, tb;
    Shape shape;
  };
  // Transposed operands swap their last two dimensions before the inner sizes are matched: {3, 2}
  // becomes 2x3 and, times 3x4, gives {2, 4}. The leading dimension is the larger of the two, with
  // a missing one counting as 1: 1 and 7 give 7, 0 and none give 1, 3 and 4 give 4.
  const Case cases[] = {
      {{2, 3}, {3, 4}, false, false, {2, 4}},       {{3, 2}, {3, 4}, true, false, {2, 4}},
      {{2, 3}, {4, 3}, false, true, {2, 4}},        {{3, 2}, {4, 3}, true, true, {2, 4}},
      {{5, 2, 3}, {3, 4}, false, false, {5, 2, 4}}, {{1, 2, 3}, {7, 3, 4}, false, false, {7, 2, 4}},
      {{0, 2, 3}, {3, 4}, false, false, {1, 2, 4}}, {{3, 2, 3}, {4, 3, 4}, false, false, {4, 2, 4}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "g" + std::to_string(n++);
    T(name + ".a", c.a);
    T(name + ".b", c.b);
    EXPECT_EQ(ShapeOf(Gemm({name + ".a", name + ".b"}, name, c.ta, c.tb)), c.shape) << name;
  }
  // Numbering starts at 0, so "g3" is the fourth case, the one with both operands transposed.
  auto layer = LayerAs<qxir::GemmLayer>("g3");
  EXPECT_TRUE(layer->is_transa_ && layer->is_transb_);
  EXPECT_EQ(layer->alpha_, 1);
  EXPECT_EQ(layer->input_tensors.size(), 2u);
  // The "_literal" tensor is made also without a literal flag, of the second operand's shape.
  EXPECT_EQ(ShapeOf("g3_literal"), (Shape{4, 3}));
}

TEST_F(MatrixBuildersTest, GemmRefusals) {
  T("a", {2, 3});
  T("b5", {5, 4});
  T("f", {2, 8, 6});
  T("one", {3});
  EXPECT_EQ(MessageOf([] { Gemm({}, "mm"); }), "Matrix Multiply layer needs at least 1 inputs, but mm, has 0 input.");
  // The literal flags are checked before names are looked up. Otherwise the unknown tensor
  // "missing" would be reported instead.
  EXPECT_EQ(MessageOf([] { Gemm({"missing"}, "mm", false, false, true, true); }),
            "MatMul inputs should not be both literal");
  // Without a literal flag a second operand is required, and its absence shows before the
  // "_literal" tensor is made.
  EXPECT_THROW(Gemm({"a"}, "mm"), std::out_of_range);
  EXPECT_THROW(LookupTensorByName("mm_literal"), std::runtime_error);
  // The inner sizes do not match: a has 3 columns and b5 has 5 rows.
  EXPECT_EQ(MessageOf([] { Gemm({"a", "b5"}, "mm"); }), "Invalid shape");
  EXPECT_NO_THROW(LookupTensorByName("mm_literal"));  // made before the check, and kept
  // The literal cannot bridge different leading dimensions: the feature has 2 and the requested
  // output 3.
  EXPECT_EQ(MessageOf([] {
              Gemm({"f"}, "lit", false, false, true, false, {3, 5, 6});
            }),
            "Broadcast is unsupported if the matmul input tensor is literal");
  // Fewer than two dimensions with a literal: refused before the literal's shape is read.
  EXPECT_EQ(MessageOf([] { Gemm({"one"}, "l1", false, false, false, true, {3}); }), "Invalid shape");
  EXPECT_EQ(MessageOf([] { Gemm({"f"}, "l2", false, false, true, false, {6}); }), "Invalid shape");
  EXPECT_THROW(LookupTensorByName("l1_literal"), std::runtime_error);
  // A reduction length of 0 has no shift: refused before anything is drawn.
  T("empty", {2, 0, 6});
  // The state of the random generator is saved to prove that the refused call took no sample from
  // it.
  const std::int64_t state = InitParamRandomState();
  EXPECT_EQ(MessageOf([] { Gemm({"empty"}, "l3", false, false, true, false, {2, 5, 6}); }), "Invalid shape");
  EXPECT_EQ(InitParamRandomState(), state);
  T("float", {2, 8, 6}, "float32");
  // An unsuitable element type ends the process with code 1 instead of throwing, so it needs an
  // exit test.
  EXPECT_EXIT(Gemm({"float"}, "l4", false, false, true, false, {2, 5, 6}), ::testing::ExitedWithCode(1),
              "unsupported model: Matmul only support input is int16 or int8 tensor\n");
}

TEST_F(MatrixBuildersTest, GemmLiteralOperands) {
  T("f", {2, 8, 6});
  // The output shape is padded with a leading 1 to four dimensions.
  EXPECT_EQ(ShapeOf(Gemm({"f"}, "first", false, false, true, false, {2, 5, 6})), (Shape{1, 2, 5, 6}));
  auto layer = LayerAs<qxir::GemmLayer>("first");
  ASSERT_EQ(layer->input_tensors.size(), 2u);
  const TensorPtr literal = layer->input_tensors[0];
  EXPECT_EQ(literal->name, "first_literal");
  // As first operand, the literal takes its 5 rows from the output and its 8 columns from the
  // feature's rows, since 5x8 times 8x6 gives 5x6. That makes 40 int8 values, one byte each.
  EXPECT_EQ(literal->shape, (Shape{1, 1, 5, 8}));
  EXPECT_EQ(literal->data.size(), 40u);
  ASSERT_EQ(literal->shift.size(), 1u);
  EXPECT_GE(literal->shift[0], 0);  // K = 8: lo = 0
  EXPECT_LE(literal->shift[0], 6);

  T("wide", {1, 100}, "int16");
  Gemm({"wide"}, "k100", false, true, false, true, {1, 7});
  auto second = LayerAs<qxir::GemmLayer>("k100");
  // The second operand is marked as transposed, so the 100x7 matrix that the product needs is
  // stored as 7x100. Its type follows the int16 feature, hence 700 values in 1400 bytes.
  EXPECT_EQ(second->input_tensors[1]->shape, (Shape{1, 1, 7, 100}));
  EXPECT_EQ(second->input_tensors[1]->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(second->input_tensors[1]->data.size(), 1400u);
  T("long", {1, 4096});
  // The shift is drawn at random, so one sample would say little about the bounds. Twenty layers
  // are made, each with its own name because they share the context.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "k4096." + std::to_string(i);
    Gemm({"long"}, name, false, false, false, true, {1, 2});
    const std::int32_t shift = LookupTensorByName(name + "_literal")->shift.at(0);
    // With a reduction length of 4096 the range is 6 to 12, against 0 to 6 for a length of 8: the
    // lower bound grows with the length.
    EXPECT_GE(shift, 6);
    EXPECT_LE(shift, 12);
  }
}

TEST_F(MatrixBuildersTest, ScaleQuantisedGemmTakesTheGemmsPlace) {
  T("a", {2, 3});
  T("b", {3, 4});
  // Both successful calls pass the same layer name, "sg", and differ just in the output.
  auto sgemm = [](const std::string& output) {
    return CreateSGemmLayer({"a", "b"}, "sg", 2, 3, false, false, false, false, {}, "int8", {5}, {300}, {-1}, true,
                            output);
  };
  EXPECT_EQ(MessageOf([&] { sgemm("o"); }), "must in squanti scope to create sgemm with squanti params");
  // The scope is checked before anything is made, so the refused call leaves no literal tensor.
  EXPECT_THROW(LookupTensorByName("sg_literal"), std::runtime_error);
  SetSQuantiScope(true);
  T("c", {2, 3});
  // Replacing the Gemm layer edits the list of readers of "a". This unrelated reader must still be
  // there afterwards.
  CreateChannelShuffle("a", "reader", {}, "r");  // another reader of "a"
  EXPECT_EQ(sgemm("o1"), "o1");
  ::testing::internal::CaptureStderr();
  // The name "sg" is taken by now, so this layer is registered as "sg.1". Standard error is
  // captured around the call and discarded to keep the test log quiet.
  EXPECT_EQ(sgemm("o2"), "o2");
  ::testing::internal::GetCapturedStderr();
  auto first = LayerAs<qxir::SGemmLayer>("sg");
  auto second = LayerAs<qxir::SGemmLayer>("sg.1");
  EXPECT_EQ(first->output_tensors[0], LookupTensorByName("o1"));
  EXPECT_EQ(second->output_tensors[0], LookupTensorByName("o2"));
  EXPECT_EQ(second->alpha_, 2);
  EXPECT_EQ(second->beta_, 3);
  EXPECT_EQ(second->output_scale_, std::vector<std::int32_t>{5});
  // The accumulator shift is narrowed to 8 bits: 300 - 256 = 44.
  EXPECT_EQ(second->accu_right_shift_, qxir::ShiftVector{44});
  EXPECT_EQ(second->output_right_shift_, qxir::ShiftVector{-1});
  EXPECT_TRUE(second->enable_rounding_);
  // The output's producer must be the scale-quantised layer itself, not the Gemm layer whose place
  // it took.
  EXPECT_EQ(Context().producers.at(LookupTensorByName("o2")), second);
  const auto& readers = Context().consumers.at(LookupTensorByName("a"));
  EXPECT_EQ(readers.size(), 3u);  // reader, sg, sg.1
  EXPECT_EQ(readers.at("reader"), LookupLayerByName("reader"));
  EXPECT_EQ(readers.at("sg.1"), second);
  EXPECT_EQ(Context().layers.size(), 3u);  // no Gemm layer is left
}

TEST_F(MatrixBuildersTest, ChannelShuffleTakesAnyIndexList) {
  T("x", {1, 4, 4, 8}, "int16");
  // The list is stored without being compared with the eight channels: it has nine entries, one of
  // them 9. The output shape comes from the input alone.
  CreateChannelShuffle("x", "s", {7, 6, 5, 4, 3, 2, 1, 0, 9}, "o");
  EXPECT_EQ(LayerAs<qxir::ShuffleLayer>("s")->shuffle_index.size(), 9u);
  EXPECT_EQ(ShapeOf("o"), (Shape{1, 4, 4, 8}));
  EXPECT_EQ(LookupTensorByName("o")->element_type, qxir::Tensor::INT16);
  CreateChannelShuffle("x", "e", {}, "o2");
  EXPECT_TRUE(LayerAs<qxir::ShuffleLayer>("e")->shuffle_index.empty());
}

TEST_F(MatrixBuildersTest, GatherDefaults) {
  T("pts", {1, 12000, 4});
  // The call gives 32 before 12000, while the feature shape below has them the other way round.
  // The trailing 4 is the last dimension of "pts".
  const auto names = CreateGatherLayer("pts", "g", {0.2f, 0.2f, 4}, {0, -40, -3, 70, 40, 1}, 32, 12000, "f", "c");
  EXPECT_EQ(names, (Names{"f", "c"}));
  auto layer = LayerAs<qxir::GatherLayer>("g");
  // These three settings are not passed in the call, so the values checked here are the
  // constructor's defaults.
  EXPECT_TRUE(layer->norm_range.empty());
  EXPECT_EQ(layer->norm_dims, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_TRUE(layer->use_max);
  EXPECT_EQ(ShapeOf("f"), (Shape{1, 12000, 32, 4}));
  EXPECT_EQ(ShapeOf("c"), (Shape{12000, 4}));
}

TEST_F(MatrixBuildersTest, OnnxGather) {
  T("d", {2, 3, 4}, "int16");
  T("i5", {5}, "int32");
  T("i56", {5, 6});
  T("i567", {5, 6, 7});
  // The dimension at the axis is replaced by the whole shape of the indices: {2, 3, 4} at axis 1
  // with {5} gives {2, 5, 4}, and with {5, 6} gives {2, 5, 6, 4}.
  EXPECT_EQ(ShapeOf(CreateOnnxGatherLayer("d", "i5", "g1", 1, "o1")), (Shape{2, 5, 4}));
  EXPECT_EQ(LayerAs<qxir::OnnxGatherLayer>("g1")->axis_, 1u);
  EXPECT_EQ(LookupTensorByName("o1")->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(ShapeOf(CreateOnnxGatherLayer("d", "i56", "g2", 1, "o2")), (Shape{2, 5, 6, 4}));
  // Three index dimensions would give 3 - 1 + 3 = 5 dimensions, one above the limit of 4.
  EXPECT_EXIT(CreateOnnxGatherLayer("d", "i567", "g", 1, "o"), ::testing::ExitedWithCode(2),
              "ERROR: Output tensor dim size should be less than or equal to 4, but got 5\n");
  // The axis counts from 0, so 2 is the last valid one for a rank-3 input.
  EXPECT_EXIT(CreateOnnxGatherLayer("d", "i5", "g", 3, "o"), ::testing::ExitedWithCode(2),
              "ERROR: axis should be less than input0 tensor dim, but got 3\n");

  // This overload takes the layer name before the indices and creates the indices tensor from a
  // shape and values. The three int32 values occupy 12 bytes.
  CreateOnnxGatherLayer("d", "g3", "idx", {3}, {0, 2, 1}, 0, "o3");
  const TensorPtr idx = LookupTensorByName("idx");
  EXPECT_EQ(idx->element_type, qxir::Tensor::INT32);
  EXPECT_EQ(idx->data.size(), 12u);
  EXPECT_EQ(idx->GetData<std::int32_t>()[1], 2);
  EXPECT_EQ(ShapeOf("o3"), (Shape{3, 3, 4}));
  // When no values are given, the new indices tensor is filled with zeros.
  CreateOnnxGatherLayer("d", "g4", "zeros", {3}, {}, 0, "o4");
  EXPECT_EQ(LookupTensorByName("zeros")->data, std::vector<std::int8_t>(12, 0));
  // A registered indices tensor gives its own shape to both the rank and the output.
  CreateOnnxGatherLayer("d", "g5", "i56", {9}, {}, 2, "o5");
  EXPECT_EQ(ShapeOf("o5"), (Shape{2, 3, 5, 6}));
}

TEST_F(MatrixBuildersTest, GatherElementsAndScatter) {
  T("d", {4, 5});
  T("i39", {3, 9});
  T("i46", {4, 6});
  T("i234", {2, 3, 4});
  // The output takes the shape of the indices. Along the axis they may be longer than the input,
  // here 9 against 5, while the other dimension must fit, here 3 against 4.
  EXPECT_EQ(ShapeOf(CreateGatherElementsLayer("d", "i39", "ge", 1, "o")), (Shape{3, 9}));
  EXPECT_EQ(LayerAs<qxir::GatherElementsLayer>("ge")->axis_, 1u);
  // With axis 0 it is dimension 1 that must fit, and 6 exceeds 5.
  EXPECT_EXIT(CreateGatherElementsLayer("d", "i46", "L", 0, "x"), ::testing::ExitedWithCode(2),
              "ERROR: the indices' shape should less or equal than the input' shapeL\n");
  // Indices of rank 3 do not match an input of rank 2, which is reported separately from a size
  // that does not fit.
  EXPECT_EXIT(CreateGatherElementsLayer("d", "i234", "L", 0, "x"), ::testing::ExitedWithCode(2),
              "ERROR: the shape of indices and input should be the sameL\n");
  EXPECT_EXIT(CreateGatherElementsLayer("d", "i39", "L", 2, "x"), ::testing::ExitedWithCode(2),
              "ERROR: axis should be less than input0 tensor dim, but got 2\n");

  T("feat", {12000, 64});
  T("coords", {12000, 4}, "int32");
  T("flat", {64});
  // The requested shape has its channels second and the registered one has them last: {1, 64, 200,
  // 176} becomes {1, 200, 176, 64}.
  EXPECT_EQ(ShapeOf(CreateScatterLayer("feat", "coords", {1, 64, 200, 176}, "sc", "so")), (Shape{1, 200, 176, 64}));
  // The element type follows the features, not the int32 coordinates.
  EXPECT_EQ(LookupTensorByName("so")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(LookupLayerByName("sc")->input_tensors.size(), 2u);
  // An output shape of the wrong rank raises an exception, whereas a feature tensor with fewer
  // than two dimensions, tested next, ends the process.
  EXPECT_EQ(MessageOf([] {
              CreateScatterLayer("feat", "coords", {1, 200, 176}, "sc2", "so2");
            }),
            "Only 4-dimensional output supported for ScatterLayer!");
  EXPECT_EXIT(CreateScatterLayer("flat", "coords", {1, 1, 1, 1}, "sc3", "so3"), ::testing::ExitedWithCode(2),
              "ERROR: Input tensor dim size should be greater than or equal to 2, but got 1\n");
}

}  // namespace
}  // namespace qxir_helper
