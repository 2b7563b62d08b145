// The reshape, slice, split, space-batch, crop, transpose, tile and roll builders, with the
// layers and tensors they register read back from the context.
#include "python/shape_builders.h"

#include <gtest/gtest.h>

#include <climits>

#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using Ints = std::vector<std::int32_t>;
using UInts = std::vector<std::uint32_t>;

// Builds tensors by name, runs a layer builder on them, then looks up the output tensor and the
// layer by name to check shapes, element types and stored parameters. Refusals show up in three
// ways, each with its own check: a raised message read by MessageOf, a report written to the error
// stream and then raised, read by WrittenMessageOf, and a process exit with code 2, matched by
// EXPECT_EXIT. After raised refusals the tests also check that the output name stayed
// unregistered, so a failed call leaves no half-built tensor behind.
class ShapeBuildersTest : public testing_support::BuilderTest {
 protected:
  // The message of a report that is written to the error stream and then raised.
  static std::string WrittenMessageOf(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    // The body has to run between the start of the capture and its collection; MessageOf catches
    // what it raises, so the capture is always closed again.
    const std::string message = MessageOf(body);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // A substring search, so whatever the report puts before ", in <>" is left open, while the
    // message and the closing line must match exactly. EXPECT is used because a gtest ASSERT can't
    // stand in a function that returns a value.
    EXPECT_NE(written.find(", in <>, internal error: " + message + "\nPlease contact QXDK team\n"), std::string::npos)
        << written;
    // Returned so that the caller compares the whole raised text; the check above only proves that
    // the same text was written as well.
    return message;
  }
};

// One accepted call per mode, then the cases that differ in rank or in an output tensor that
// already exists.
TEST_F(ShapeBuildersTest, ReshapeModes) {
  T("a", {1, 4, 6, 3});
  T("b", {1, 2, 3, 12}, "int16");
  T("c", {2, 3, 4, 5});
  T("w", {2, 8, 8, 16});
  T("v", {8, 4, 4, 16});
  struct Case {
    std::string input, mode;
    // `requested` is the output shape the caller asks for, and the modes that work it out from the
    // input leave it empty. `factor` holds the two scale factors.
    Ints requested, factor;
    Shape shape;
    // The number the layer must store for the mode's name.
    std::int32_t code;
  };
  // The stacking modes divide height and width by the factors and multiply the channels: {1, 4, 6,
  // 3} with {2, 3} gives 4/2 = 2, 6/3 = 2 and 3*2*3 = 18. The upscale modes go the other way: 12
  // channels over 2*2 leave 3. For the cast, -1 becomes 120 / (1*10*3) = 4. Window partition cuts
  // 8 x 8 into four 4 x 4 windows, so the first dimension grows from 2 to 8, and the reverse
  // brings it back.
  const Case cases[] = {
      {"a", "stack_neighbor", {}, {2, 2}, {1, 2, 3, 12}, 0},
      {"a", "stack_neighbor_interleaved", {}, {2, 3}, {1, 2, 2, 18}, 6},
      {"b", "reorder_upscale_unfold", {}, {2, 2}, {1, 4, 6, 3}, 2},
      {"b", "reorder_upscale_consecutive", {}, {258, 2}, {1, 4, 6, 3}, 1},  // 258 acts as 2
      {"c", "nhwc_reinterpret_cast", {1, -1, 10, 3}, {0, 0}, {1, 4, 10, 3}, 3},
      {"c", "nhwc_reinterpret_cast", {1, 2, 3, 4}, {1, 1}, {1, 2, 3, 4}, 3},  // no -1: taken as given
      {"w", "window_partition", {8, 4, 4, 16}, {2, 2}, {8, 4, 4, 16}, 4},
      {"v", "window_reverse", {2, 8, 8, 16}, {2, 2}, {2, 8, 8, 16}, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "r" + std::to_string(n++);
    // Layer and output tensor get the same name, which works because the two are looked up
    // separately.
    EXPECT_EQ(ShapeOf(CreateReshapeLayer(c.input, name, c.mode, c.requested, name, c.factor)), c.shape) << name;
    auto layer = LayerAs<qxir::ReshapeLayer>(name);
    EXPECT_EQ(layer->mode, c.code) << name;
    // The layer's own output_shape stays empty even when a shape was requested; the result shows
    // only in the output tensor.
    EXPECT_TRUE(layer->output_shape.empty());
    // The element type follows the input, which the int16 tensor "b" makes visible.
    EXPECT_EQ(LookupTensorByName(name)->element_type, LookupTensorByName(c.input)->element_type);
  }
  // "r3" is the case with factors {258, 2}. The layer must hold the reduced value, 258 - 256 = 2,
  // and not only use it for the shape.
  auto upscale = LayerAs<qxir::ReshapeLayer>("r3");
  EXPECT_EQ(upscale->factor.first, 2);
  EXPECT_EQ(upscale->factor.second, 2);
  // Three- and five-dimensional inputs reinterpret as well.
  T("three", {4, 5, 6});
  // 4*5*6 = 120 elements, and 120 / (2*3*5) = 4 replaces the -1.
  EXPECT_EQ(ShapeOf(CreateReshapeLayer("three", "r3d", "nhwc_reinterpret_cast", {-1, 2, 3, 5}, "r3d", {1, 1})),
            (Shape{4, 2, 3, 5}));
  // An existing output tensor keeps its shape.
  T("taken", {9});
  // A fresh output would be {1, 2, 3, 12}; the tensor found under the name is used as it stands,
  // with no check against that shape.
  EXPECT_EQ(CreateReshapeLayer("a", "reuse", "stack_neighbor", {}, "taken", {2, 2}), "taken");
  EXPECT_EQ(ShapeOf("taken"), (Shape{9}));
}

// Each refusal must come before the output tensor is created. The cases share the output name
// "out", so one that registered it would also spoil the checks after it.
TEST_F(ShapeBuildersTest, ReshapeRefusals) {
  T("a", {1, 4, 6, 3});
  T("c", {2, 3, 4, 5});
  T("w", {2, 8, 8, 16});
  T("v", {8, 4, 4, 16});
  // Height 5 can't be halved, and 8 channels are a multiple of neither 3 nor 2*3, so this one
  // tensor fails in all four stacking and upscale modes.
  T("odd", {1, 5, 6, 8});
  T("three", {4, 5, 6});
  struct Case {
    std::string input, mode;
    Ints requested, factor;
    std::string message;
  };
  // A factor of 256 is refused as 0 for the same reason that 258 acts as 2: only its low 8 bits
  // count. The cast to {1, -1, 7, 3} fails because 120 isn't a multiple of 21. In the window modes
  // the window is the output's height and width for a partition but the input's for a reverse, so
  // "a" with its 4 x 6 input fails although the requested 4 x 4 is square. The last two cases have
  // square windows and a wrong first dimension: 8 and 2 would fit.
  const Case cases[] = {
      {"odd",
       "stack_neighbor",
       {},
       {2, 2},
       "reshape mode stack_neighbor input shape error, HW should be even. layer L"},
      {"odd",
       "stack_neighbor_interleaved",
       {},
       {2, 2},
       "reshape mode stack_neighbor_interleaved input shape error. C should be a multiple of 2. layer L"},
      {"odd",
       "reorder_upscale_consecutive",
       {},
       {2, 3},
       "reshape mode reorder_upscale_consecutive input shape error. C should be a multiple of 4. layer L"},
      {"odd",
       "reorder_upscale_unfold",
       {},
       {3, 1},
       "reshape mode reorder_upscale_unfold input shape error. C should be a multiple of 3. layer L"},
      {"a", "stack_neighbor", {}, {256, 2}, "upscale_factor should not be 0"},
      {"a", "reorder_upscale_unfold", {}, {2, 0}, "upscale_factor should not be 0"},
      {"c", "nhwc_reinterpret_cast", {1, -1, 7, 3}, {1, 1}, "cannot reshape from [2,3,4,5] to [1,-1,7,3]"},
      {"c", "nhwc_reinterpret_cast", {1, 0, 10, 12}, {1, 1}, "Only -1 is allowed to mark that infer this dim size"},
      {"c", "nhwc_reinterpret_cast", {1, -1, -1, 12}, {1, 1}, "Only one dim can be -1"},
      {"c",
       "nhwc_reinterpret_cast",
       {1, -1, 10},
       {1, 1},
       "reshape mode nhwc_reinterpret_cast output_shape dim size must be 4, but got 3"},
      {"three",
       "window_reverse",
       {1, 2, 3, 4},
       {1, 1},
       "reshape mode window_partition input_shape dim size must be 4, but got 3"},
      {"w",
       "window_partition",
       {8, 4, 4},
       {1, 1},
       "reshape mode window_partition output_shape dim size must be 4, but got 3"},
      {"w",
       "window_partition",
       {8, 4, 2, 16},
       {1, 1},
       "window partition both output h and w are window size, but they are not equal"},
      {"a",
       "window_reverse",
       {1, 4, 4, 3},
       {1, 1},
       "window partition both output h and w are window size, but they are not equal"},
      {"w",
       "window_partition",
       {4, 4, 4, 16},
       {1, 1},
       "window partition output shape n should be input n * window_size * window_size, input n is 2, window_size is "
       "4, output n is 4"},
      {"v",
       "window_reverse",
       {1, 8, 8, 16},
       {1, 1},
       "window partition output shape n should be input n / (window_size * window_size), input n is 8, window_size "
       "is 4, output n is 1"},
  };
  for (const Case& c : cases) {
    // The layer is named "L" throughout, which is the name the longer messages end with.
    EXPECT_EQ(MessageOf([&] { CreateReshapeLayer(c.input, "L", c.mode, c.requested, "out", c.factor); }), c.message);
    EXPECT_FALSE(Registered("out")) << c.message;
  }
  // The written ones: the report reaches the error stream before it is raised.
  EXPECT_EQ(WrittenMessageOf([] {
              CreateReshapeLayer("c", "L", "stack_neighbor", {}, "out", {1, 2, 3});
            }),
            "upscale_factor size should be 2");
  EXPECT_EQ(WrittenMessageOf([] {
              CreateReshapeLayer("three", "L", "stack_neighbor", {}, "out", {2, 2});
            }),
            "LOnly support 4-dimensional input for ReshapeLayer!");
  // The window is square, so the equality check passes and the requested first dimension of 6 is
  // what fails.
  EXPECT_EQ(WrittenMessageOf([] {
              CreateReshapeLayer("w", "L", "window_partition", {6, 4, 4, 16}, "out", {1, 1});
            }),
            "6 cannot be divisible by 4");
  // A window size of 0 is refused before any division.
  EXPECT_EQ(WrittenMessageOf([] {
              CreateReshapeLayer("w", "L", "window_partition", {8, 0, 0, 16}, "out", {1, 1});
            }),
            "8 cannot be divisible by 0");
  EXPECT_FALSE(Registered("out"));
  // Products beyond 32 bits are refused instead of wrapping.
  T("huge", {1, 65536, 65536, 2});
  // The element count is 65536 * 65536 * 2 = 2^33, so the product overflows before the -1 can be
  // worked out.
  EXPECT_EQ(MessageOf([] {
              CreateReshapeLayer("huge", "L", "nhwc_reinterpret_cast", {1, -1, 1, 1}, "out", {1, 1});
            }),
            "math overflow detected");
  // The height of 2^31 fits 32 bits unsigned, but doubled by the factor it is 2^32. The 2 channels
  // divide evenly by 2*1, so the overflow is the only thing wrong.
  GetOrCreateTensor("tall", {1, 0x80000000u, 1, 2}, qxir::Tensor::INT8);
  EXPECT_EQ(MessageOf([] {
              CreateReshapeLayer("tall", "L", "reorder_upscale_unfold", {}, "out", {2, 1});
            }),
            "math overflow detected");
  // Mode names are matched with their case. An unknown one ends the process instead of raising, so
  // it needs a death test, which runs the call in a child process; the anchors require this line
  // to be the whole error output.
  EXPECT_EXIT(CreateReshapeLayer("a", "L", "Stack_Neighbor", {}, "out", {2, 2}), ::testing::ExitedWithCode(2),
              "^ERROR: not support create reshape with mode Stack_Neighbor yet\n$");
}

// The macro has two checks that can both fail for one divisor, and the message tells which of them
// ran first.
TEST_F(ShapeBuildersTest, ModuleDivExactlyKeepsTheOrderOfItsChecks) {
  EXPECT_EQ(QXPY_DIV_EXACTLY(12u, 4), 3u);
  EXPECT_EQ(WrittenMessageOf([] { QXPY_DIV_EXACTLY(12u, 5); }), "12 cannot be divisible by 5");
  // The remainder by the low 32 bits comes first, then the divisor's width.
  EXPECT_EQ(WrittenMessageOf([] { QXPY_DIV_EXACTLY(12u, (1ull << 32) + 5); }), "12 cannot be divisible by 4294967301");
  // The low bits are 4 and 12 % 4 = 0, so the remainder check passes and the width check refuses.
  EXPECT_EQ(WrittenMessageOf([] { QXPY_DIV_EXACTLY(12u, (1ull << 32) + 4); }), "overflow detected");
  // The low 32 bits are 0. Such a divisor is reported as too wide, not as a failed division, and
  // no remainder by 0 is taken.
  EXPECT_EQ(WrittenMessageOf([] { QXPY_DIV_EXACTLY(12u, 1ull << 32); }), "overflow detected");
}

TEST_F(ShapeBuildersTest, Slice) {
  T("x", {1, 10, 10, 3});
  // Each extent is (end - begin) / step rounded up: (8 - 2) / 3 = 2, and with -5 counted from the
  // end as 10 - 5 = 5, (10 - 5) / 2 = 2.5 becomes 3.
  EXPECT_EQ(ShapeOf(CreateSliceLayer("x", "s", {0, 2, -5, 0}, {1, 8, 10, 3}, {1, 3, 2, 1}, "int8", "s")),
            (Shape{1, 2, 3, 3}));
  auto slice = LayerAs<qxir::SliceLayer>("s");
  // The layer stores the resolved begin, 5 and not -5, so its fields can be unsigned.
  EXPECT_EQ(slice->begin, (UInts{0, 2, 5, 0}));
  EXPECT_EQ(slice->end, (UInts{1, 8, 10, 3}));
  EXPECT_EQ(slice->step, (UInts{1, 3, 2, 1}));
  // Short lists take the remaining dimensions whole; long ones are cut to the rank.
  EXPECT_EQ(ShapeOf(CreateSliceLayer("x", "short", {0, 1}, {1, -1}, {1, 1}, "int16", "short")), (Shape{1, 8, 10, 3}));
  auto short_slice = LayerAs<qxir::SliceLayer>("short");
  EXPECT_EQ(short_slice->begin, (UInts{0, 1, 0, 0}));
  EXPECT_EQ(short_slice->end, (UInts{1, 9, 10, 3}));
  EXPECT_EQ(short_slice->step, (UInts{1, 1, 1, 1}));
  EXPECT_EQ(LookupTensorByName("short")->element_type, qxir::Tensor::INT16);
  // The fifth entries would be refused if they were looked at, since a step of 0 is not allowed;
  // the call passes because the lists are cut to rank 4 first.
  CreateSliceLayer("x", "long", {0, 0, 0, 0, 7}, {1, 10, 10, 3, 9}, {1, 1, 1, 1, 0}, "int8", "long");
  EXPECT_EQ(LayerAs<qxir::SliceLayer>("long")->begin.size(), 4u);
  // Lists shorter than the rank are fine, but the three must agree in length; begin is compared
  // with end and with step in turn.
  EXPECT_EQ(MessageOf([] {
              CreateSliceLayer("x", "L", {0, 0}, {1}, {1, 1}, "int8", "o");
            }),
            "Slice Layer(L) begin dim size(2) not match to end dim size(1)");
  EXPECT_EQ(MessageOf([] {
              CreateSliceLayer("x", "L", {0, 0}, {1, 1}, {1}, "int8", "o");
            }),
            "Slice Layer(L) begin dim size(2) not match to step dim size(1)");
  // A step whose rounded range passes 32 bits.
  GetOrCreateTensor("wide", {0xfffffff0u}, qxir::Tensor::INT8);
  EXPECT_EQ(MessageOf([] { CreateSliceLayer("wide", "L", {0}, {-1}, {0x7ffffff0}, "int8", "o"); }),
            "math overflow detected");
  EXPECT_FALSE(Registered("o"));

  T("five", {5});
  struct Exit {
    Ints begin, end, step;
    std::string text;
  };
  // The cases pin the order of the checks: step, then the ranges, then begin against end. A begin
  // of 5 gets through the range check and fails only against end 5, while 6 is stopped by the
  // range check although it also lies past the end. The texts are regular expressions, hence the
  // escaped brackets.
  const Exit exits[] = {
      {{5}, {5}, {1}, "Slice Layer\\(L\\) begin dim\\[0\\] should be less than end dim\\[0\\]"},
      {{6}, {5}, {1}, "Slice Layer\\(L\\) begin dim\\[0\\] must be in \\[0, 5\\) but got 6"},
      {{0}, {7}, {1}, "Slice Layer\\(L\\) end dim\\[0\\] must be in \\[0, 5\\) but got 7"},
      {{9}, {9}, {0}, "Slice Layer\\(L\\) step dim \\[0\\] should be a positive integer"},  // before the ranges
  };
  for (const Exit& e : exits) {
    // The call runs in a child process, so it can't register anything here and there is no check
    // of "o" afterwards.
    EXPECT_EXIT(CreateSliceLayer("five", "L", e.begin, e.end, e.step, "int8", "o"), ::testing::ExitedWithCode(2),
                "^ERROR: " + e.text + "\n$");
  }
  EXPECT_EQ(ShapeOf(CreateSliceLayer("five", "neg", {0}, {-1}, {1}, "int8", "neg")), (Shape{4}));
}

// The split runs along dimension 1, of extent 10, and the other dimensions must come through
// unchanged.
TEST_F(ShapeBuildersTest, Split) {
  T("x", {2, 10, 3});
  struct Case {
    // `count` matters only when `sizes` is empty: 9 with sizes {2, 3, 5} still gives three parts.
    // A single size is repeated to fill the extent, so {5} gives 10 / 5 = 2 parts.
    std::uint32_t count;
    UInts sizes;
    UInts parts;
  };
  // By count, each part but the last is 10 / count rounded to nearest, and the last takes what is
  // left: 3 parts give 3, 3 and 10 - 6 = 4; 4 parts give 3, 3, 3 and 10 - 9 = 1.
  const Case cases[] = {
      {3, {}, {3, 3, 4}}, {4, {}, {3, 3, 3, 1}},  // 2.5 rounds away from zero
      {2, {}, {5, 5}},    {0, {5}, {5, 5}},      {9, {2, 3, 5}, {2, 3, 5}}, {0, {10}, {10}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "s" + std::to_string(n++);
    const Names names = CreateSplitLayer("x", name, 1, c.count, c.sizes, "int16", name);
    // ASSERT rather than EXPECT, because the loop below indexes c.parts by the number of names and
    // would read past its end on a mismatch.
    ASSERT_EQ(names.size(), c.parts.size()) << name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i], name + "." + std::to_string(i));
      EXPECT_EQ(ShapeOf(names[i]), (Shape{2, c.parts[i], 3})) << names[i];
      EXPECT_EQ(LookupTensorByName(names[i])->element_type, qxir::Tensor::INT16);
    }
    EXPECT_EQ(LayerAs<qxir::SplitLayer>(name)->output_tensors.size(), c.parts.size());
  }
  T("scalar", {});
  T("nine", {9});
  T("ten", {10});
  struct Refusal {
    std::string input;
    std::int32_t dim;
    std::uint32_t count;
    UInts sizes;
    std::string message;
  };
  // Dimension 1 equals the rank of "ten" and -1 is not counted from the end, so both are refused.
  // "nine" in 6 parts rounds 1.5 up to 2, and 9 - 5*2 = -1 is left. The last case needs a sum
  // wider than 32 bits: 4294967290 + 16 would wrap to exactly 10 and pass as a match.
  const Refusal refusals[] = {
      {"scalar", 0, 2, {}, "size of the input tensor shape should larger than 1"},
      {"ten",
       1,
       2,
       {},
       "Wrong dim given, dim should larger or equal to 0 and smaller than input's shape for SplitLayer!"},
      {"ten",
       -1,
       2,
       {},
       "Wrong dim given, dim should larger or equal to 0 and smaller than input's shape for SplitLayer!"},
      {"ten", 0, 1, {}, "output tensor number must greater than 2."},
      {"ten", 0, 0, {4, 4}, "the sum of output tensor shape(8) should be same as input tensor shape(10)"},
      {"ten", 0, 0, {0}, "split size should not be 0"},
      {"nine", 0, 6, {}, "the last part of split is -1, should be positive"},
      {"ten",
       0,
       0,
       {0xfffffffau, 16},
       "the sum of output tensor shape(4294967306) should be same as input tensor "
       "shape(10)"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(MessageOf([&] { CreateSplitLayer(r.input, "L", r.dim, r.count, r.sizes, "int8", "o"); }), r.message);
    // "o.0" is the name the first part would have had.
    EXPECT_FALSE(Registered("o.0")) << r.message;
  }
  // Extent 6 in 4 parts rounds 1.5 up to 2 and leaves 0 for the last part.
  T("six", {6});
  EXPECT_EQ(MessageOf([] { CreateSplitLayer("six", "L", 0, 4, {}, "int8", "o"); }),
            "the last part of split is 0, should be positive");
  // A single size must divide the extent, as it is repeated; 3 doesn't divide 10.
  EXPECT_EQ(WrittenMessageOf([] { CreateSplitLayer("ten", "L", 0, 0, {3}, "int8", "o"); }),
            "10 cannot be divisible by 3");
}

TEST_F(ShapeBuildersTest, SpaceBatchCropTranspose) {
  T("b", {8, 3, 5, 16});
  T("s", {2, 6, 10, 16});
  T("odd", {1, 7, 7, 4});
  T("three", {3, 2, 2, 4});
  T("five", {8, 3, 5, 16, 2});
  // The first dimension shrinks by the product of the factors, 8 / (2*2) = 2, and height and width
  // grow by one factor each. The next line is the exact inverse.
  EXPECT_EQ(ShapeOf(CreateBatchToSpaceLayer("b", "b2s", {2, 2}, "int8", "b2s")), (Shape{2, 6, 10, 16}));
  EXPECT_EQ(ShapeOf(CreateSpaceToBatchLayer("s", "s2b", {2, 2}, "int16", "s2b")), (Shape{8, 3, 5, 16}));
  // Height and width are divided rounding down, 7 / 2 = 3, with no demand that they divide evenly.
  // The first dimension in the next line rounds the same way: 3 / 4 = 0.
  EXPECT_EQ(ShapeOf(CreateSpaceToBatchLayer("odd", "s2b1", {2, 2}, "int8", "s2b1")), (Shape{4, 3, 3, 4}));
  EXPECT_EQ(ShapeOf(CreateBatchToSpaceLayer("three", "b2s1", {2, 2}, "int8", "b2s1")), (Shape{0, 4, 4, 4}));
  // The output keeps four dimensions, so the fifth is dropped. The unequal factors show which is
  // which: the first scales the height, 3*2 = 6, and the second the width, 5*1 = 5.
  EXPECT_EQ(ShapeOf(CreateBatchToSpaceLayer("five", "b2s5", {2, 1}, "int8", "b2s5")), (Shape{4, 6, 5, 16}));
  auto b2s = LayerAs<qxir::BatchToSpaceLayer>("b2s5");
  EXPECT_EQ(b2s->factor.first, 2u);
  EXPECT_EQ(b2s->factor.second, 1u);
  EXPECT_EQ(LayerAs<qxir::SpaceToBatchLayer>("s2b")->factor.first, 2u);
  EXPECT_EQ(LookupTensorByName("s2b")->element_type, qxir::Tensor::INT16);
  // The factor list is checked before the input is looked up.
  EXPECT_EQ(WrittenMessageOf([] {
              CreateBatchToSpaceLayer("missing", "L", {2, 2, 2}, "int8", "o");
            }),
            "Factor should only be 2-dimensional for BatchToSpaceLayer");
  EXPECT_EQ(WrittenMessageOf([] {
              CreateSpaceToBatchLayer("missing", "L", {2, 0}, "int8", "o");
            }),
            "Factor should not be 0 for SpaceToBatchLayer");
  EXPECT_EQ(WrittenMessageOf([] {
              CreateBatchToSpaceLayer("missing", "L", {0, 2}, "int8", "o");
            }),
            "Factor should not be 0 for BatchToSpaceLayer");
  T("small", {2, 3, 4});
  EXPECT_EQ(WrittenMessageOf([] {
              CreateSpaceToBatchLayer("small", "L", {2, 2}, "int8", "o");
            }),
            "Input shape should larger or equal to 4 for SpaceToBatchLayer");
  // 2^30 * 2 * 2 = 2^32, one past the largest 32-bit extent.
  T("big", {0x40000000, 2, 2, 1});
  EXPECT_EQ(MessageOf([] { CreateSpaceToBatchLayer("big", "L", {2, 2}, "int8", "o"); }), "math overflow detected");
  EXPECT_FALSE(Registered("o"));

  T("img", {1, 100, 200, 3}, "int16");
  // The rectangle is x1, y1, x2, y2 while the shape is height first: 70 - 20 = 50 rows by 110 - 10
  // = 100 columns.
  EXPECT_EQ(ShapeOf(CreateCropLayer("img", "crop", {10, 20, 110, 70}, "crop")), (Shape{1, 50, 100, 3}));
  // The input is int16, so this shows that a crop's output is int8 whatever it is given.
  EXPECT_EQ(LookupTensorByName("crop")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(LayerAs<qxir::CropLayer>("crop")->rect, (UInts{10, 20, 110, 70}));
  // Beyond the input is accepted as it is.
  EXPECT_EQ(ShapeOf(CreateCropLayer("img", "far", {0, 0, 300, 300}, "far")), (Shape{1, 300, 300, 3}));
  // "missing" was not created, so getting this message proves that the rectangle's length is
  // checked before the lookup.
  EXPECT_EQ(MessageOf([] { CreateCropLayer("missing", "L", {1, 2, 3}, "o"); }), "rect should be x1, y1, x2, y2!");
  EXPECT_EQ(MessageOf([] {
              CreateCropLayer("small", "L", {0, 0, 1, 1}, "o");
            }),
            "Input tensor dim size should be 4, but got 3");
  EXPECT_EQ(MessageOf([] {
              CreateCropLayer("img", "L", {20, 0, 10, 5}, "o");
            }),
            "rect should be x1 <= x2 and y1 <= y2!");
  EXPECT_EQ(MessageOf([] {
              CreateCropLayer("img", "L", {0, 9, 10, 5}, "o");
            }),
            "rect should be x1 <= x2 and y1 <= y2!");

  T("t", {1, 2, 3, 4}, "int16");
  // Output dimension i takes the extent of input dimension perm[i]: 0, 3, 1, 2 picks 1, 4, 2, 3.
  EXPECT_EQ(ShapeOf(CreateTransposeLayer("t", "tr", {0, 3, 1, 2}, "tr")), (Shape{1, 4, 2, 3}));
  EXPECT_EQ(LookupTensorByName("tr")->element_type, qxir::Tensor::INT16);
  // The output's rank is the length of perm, and a repeated entry is accepted: {3, 3} takes the
  // extent 4 twice.
  EXPECT_EQ(ShapeOf(CreateTransposeLayer("t", "tr2", {3, 3}, "tr2")), (Shape{4, 4}));
  EXPECT_EQ(LayerAs<qxir::TransposeLayer>("tr2")->perm, (UInts{3, 3}));
  EXPECT_EQ(MessageOf([] {
              CreateTransposeLayer("t", "L", {0, 4}, "o");
            }),
            "perm value 4 out of range for input of 4 dims");
  EXPECT_FALSE(Registered("o"));
}

TEST_F(ShapeBuildersTest, TileAndRoll) {
  T("x", {1, 4, 4, 8}, "int16");
  // Dimension 3 is repeated twice, 8*2 = 16, and the int16 type carries over.
  EXPECT_EQ(ShapeOf(CreateTileLayer("x", "tile", 3, 2, "tile")), (Shape{1, 4, 4, 16}));
  EXPECT_EQ(LookupTensorByName("tile")->element_type, qxir::Tensor::INT16);
  EXPECT_NE(LayerAs<qxir::TileLayer>("tile"), nullptr);
  EXPECT_EQ(ShapeOf(CreateTileLayer("x", "once", 1, 1, "once")), (Shape{1, 4, 4, 8}));
  // The count is checked before the input is looked up.
  EXPECT_EQ(MessageOf([] { CreateTileLayer("missing", "L", 0, 0, "o"); }),
            "Multiples should be greater than 1 and is 0 currently");
  EXPECT_EQ(MessageOf([] { CreateTileLayer("x", "L", 4, 2, "o"); }), "Wrong dim(4) given");
  EXPECT_EQ(MessageOf([] { CreateTileLayer("x", "L", -1, 2, "o"); }), "Wrong dim(-1) given");
  // 8 * 0x20000000 = 2^32, just past 32 bits.
  EXPECT_EQ(MessageOf([] { CreateTileLayer("x", "L", 3, 0x20000000u, "o"); }), "math overflow detected");
  EXPECT_FALSE(Registered("o"));

  // Two shifts with one dimension are accepted and stored as given; the lengths aren't compared.
  // The call returns the output tensor's name, not the layer's.
  EXPECT_EQ(CreateRollLayer("x", {1, -2}, {1}, "roll", "rolled"), "rolled");
  EXPECT_EQ(ShapeOf("rolled"), (Shape{1, 4, 4, 8}));
  // Unlike a tile, a roll of this int16 input gives an int8 output.
  EXPECT_EQ(LookupTensorByName("rolled")->element_type, qxir::Tensor::INT8);
  auto roll = LayerAs<qxir::RollLayer>("roll");
  EXPECT_EQ(roll->shifts, (Ints{1, -2}));
  EXPECT_EQ(roll->dims, (UInts{1}));
}

}  // namespace
}  // namespace qxir_helper
