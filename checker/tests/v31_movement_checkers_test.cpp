// The second-generation data-movement checkers: exact messages of pad, transpose, reshape, view,
// slice, concat, split, shuffle and nearest-upsample layers, and random layers of these kinds.
#include <gtest/gtest.h>

#include <functional>

#include "checker/checker_helpers.h"
#include "checker/tests/v31_layer_check.h"
#include "checker/v31_checkers.h"
#include "checker/v31_view_row_shape.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;

// The shorthand element types keep the tables below narrow. Tensors made without a type count as
// int8 in these tables, so a type is spelled out mainly where it decides the expected message.
constexpr auto kInt8 = Tensor::INT8;
constexpr auto kInt16 = Tensor::INT16;
constexpr auto kInt32 = Tensor::INT32;

// Builds the full text of the rank failure, because the tests compare whole messages. The second
// pair of numbers differs in meaning: rank is the tensor's own dimension count and lengths is the
// number of entries in the maximum shape it is held against. RankMessage("slice", 1, 10, 5, 4)
// describes a 5-D tensor that lies inside [1, 10] but exceeds the four entries available.
std::string RankMessage(const std::string& layer, uint32_t lowest, uint32_t highest, size_t rank, size_t lengths) {
  return layer + " layer, the shape of the tensor and maxshape_nhwc should be in range: [" + std::to_string(lowest) +
         ", " + std::to_string(highest) + "], but the tensor shape is " + std::to_string(rank) +
         ", and the maxshape_nhwc shape is " + std::to_string(lengths);
}

// The size is 64 bits wide so that byte counts past 2^32 print whole, such as 17179869184 for 2^32
// elements of int32. The space after the full stop belongs to the compared text.
std::string SizeMessage(const std::string& layer, uint64_t size) {
  return layer + " layer, feature size (" + std::to_string(size) + ") should less than max size(1073741824). ";
}

// Returns the layer by value so that a test can set its attributes before the check. The two
// tensor lists are moved in, but the tensors themselves are shared pointers, so one tensor may sit
// in several cases and must not be edited by any of them.
template <class LayerClass>
LayerClass MakeLayer(const std::string& name, std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
  return LayerClass(name, std::move(inputs), std::move(outputs));
}

// Each row gives the pad mode, the two pad lists and the complete list of messages in order. The
// rows with two inputs and with a null output also set mode 2, which alone would give kPadMode.
// Its absence there shows that a wrong tensor count or a null tensor ends the check before the
// attributes are read.
TEST(PadV31CheckerTest, ModesAndPadSizes) {
  const std::string kPadSize =
      "pad_size CHECK failed: EDGE /*same as BOUNDARY*/ mode only support pad on HWC dimension";
  const std::string kPadMode = "pad_mode CHECK failed: not in the range of { CONSTANT, EDGE /*same as BOUNDARY*/ }";
  struct Case {
    const char* name;
    std::vector<TensorPtr> inputs;
    std::vector<TensorPtr> outputs;
    // A plain integer, because the table needs values outside the enumeration. They are cast when
    // the layer is built.
    int32_t mode;
    std::vector<uint32_t> before, after;
    Messages expected;
  };
  // The two shared tensors stay the same while the pads vary, so the rows are about mode and list
  // contents and not about output extents. Pads of 5 and 7 in the row with short lists pass with
  // the same 10 x 10 output as pads of 1.
  const auto in = MakeTensor("in", {1, 8, 8, 16});
  const auto out = MakeTensor("out", {1, 10, 10, 16});
  const Case cases[] = {
      {"constant pads every dimension", {in}, {out}, 0, {1, 1, 1, 1}, {1, 1, 1, 1}, {}},
      {"edge pads H and W", {in}, {out}, 1, {0, 1, 1, 0}, {0, 1, 1, 0}, {}},
      // Both lists pad N: one message, and pad_after is not looked at.
      {"edge pads N", {in}, {out}, 1, {1, 0, 0, 0}, {1, 0, 0, 0}, {kPadSize}},
      {"edge pads N after", {in}, {out}, 1, {0, 0, 0, 0}, {0, 2, 2, 2, 2}, {kPadSize}},
      {"edge lists of three are not tested", {in}, {out}, 1, {5, 5, 5}, {7}, {}},
      {"mode 2", {in}, {out}, 2, {1, 0, 0, 0}, {}, {kPadMode}},
      {"mode -1 is above 1", {in}, {out}, -1, {}, {}, {kPadMode}},
      // The tensor tests do not stop the attribute tests.
      {"bad tensors",
       {MakeTensor("in", {1, 8, 8, 16}, kInt32)},
       {MakeTensor("out", {8, 8, 16})},
       1,
       {1, 0, 0, 0},
       {},
       {"in data type error! expected type: [int8 int16 ], but you provided type : int32",
        RankMessage("pad", 4, 4, 3, 4), kPadSize}},
      {"two inputs",
       {in, in},
       {out},
       2,
       {},
       {},
       {"pad layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, and "
        "the "
        "number of output is: 1"}},
      {"null output", {in}, {nullptr}, 2, {}, {}, {"Tensor output 0 cannot be null"}},
  };
  for (const Case& c : cases) {
    auto layer = MakeLayer<qxir::PadLayer>("pad", c.inputs, c.outputs);
    // The cast carries 2 and -1 into the layer unchanged. Compared as unsigned, -1 becomes the
    // largest value and fails the same upper bound as 2, so one message serves both.
    layer.mode = static_cast<qxir::PadLayer::pad_mode_t>(c.mode);
    layer.pad_before = c.before;
    layer.pad_after = c.after;
    ExpectMessages(PadV31Checker(), layer, c.expected, c.name);
  }
}

// Output dimension i is expected to be input[perm[i]]. For input [1, 2, 3, 4] and perm [0, 3, 1,
// 2] that picks entries 0, 3, 1 and 2, which gives [1, 4, 2, 3]. The mismatch message prints both
// shapes, so the table also fixes how a shape is written, including [] for an empty one.
TEST(TransposeV31CheckerTest, PermAgainstOutputShape) {
  struct Case {
    const char* name;
    std::vector<uint32_t> input, output, perm;
    Messages expected;
  };
  // One dimension more than the limit of 10. With an identity perm and an equal output shape, the
  // dimension count is the only thing left to report.
  const std::vector<uint32_t> ones(11, 1);
  const Case cases[] = {
      {"NHWC to NCHW", {1, 2, 3, 4}, {1, 4, 2, 3}, {0, 3, 1, 2}, {}},
      // The expected shape stops at the bad item and then differs from the output.
      {"item out of range",
       {1, 2, 3, 4},
       {1, 4, 2, 3},
       {0, 7, 1, 2},
       {"item in perm should less than the size of input tensor' shape, the input tensor' shape is4",
        "Illegal TransposeLayer as given perm and output shape do not match. Expected output shape is: [1], however "
        "given output shape is: [1, 4, 2, 3].\n"}},
      {"wrong output",
       {1, 2, 3, 4},
       {1, 2, 3, 4},
       {0, 3, 1, 2},
       {"Illegal TransposeLayer as given perm and output shape do not match. Expected output shape is: [1, 4, 2, 3], "
        "however given output shape is: [1, 2, 3, 4].\n"}},
      {"empty perm and a 2-D output",
       {5, 6},
       {6, 5},
       {},
       {"Illegal TransposeLayer as given perm and output shape do not match. Expected output shape is: [], however "
        "given output shape is: [6, 5].\n"}},
      {"eleven dimensions",
       ones,
       ones,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {"Transpose layer at most 10 dimensions can be supported, but 11 provided."}},
      // 65536 * 65536 elements: zero if the product wrapped at 32 bits.
      {"input of 2^32 elements",
       {65536, 65536, 1, 1},
       {65536, 65536, 1, 1},
       {0, 1, 2, 3},
       {SizeMessage("transpose", 4 * 4294967296ull)}},
  };
  // Input and output types differ in each row on purpose of coverage: int32 in and int8 out pass
  // together when the shapes agree. The four bytes of int32 are also the factor 4 in the size
  // message of the row with 2^32 elements.
  for (const Case& c : cases) {
    auto layer = MakeLayer<qxir::TransposeLayer>("transpose", {MakeTensor("in", c.input, kInt32)},
                                                 {MakeTensor("out", c.output, kInt8)});
    layer.perm = c.perm;
    ExpectMessages(TransposeV31Checker(), layer, c.expected, c.name);
  }
}

// The mode decides which tests a row reaches. Modes 0, 2 and 6 appear here with the factor test,
// mode 4 passes with a factor of 0x0 because it compares element counts instead, and a mode
// outside 0 to 6 gives its one message whatever the tensors hold. In the row for mode 1 the factor
// 1x1 goes unreported because the 3-D output has already failed.
TEST(ReshapeV31CheckerTest, ModesFactorsAndElementCounts) {
  struct Case {
    const char* name;
    int32_t mode;
    // Height factor, then width factor. Their product has to exceed 1, so 1x2 passes and 1x1 does
    // not. The message must print these 8-bit values as numbers: an unsigned char sent to a stream
    // would come out as a character.
    std::pair<uint8_t, uint8_t> factor;
    // Tensors are given per row, since the types and ranks accepted depend on the mode. Int16
    // passes the type test in mode 0 but not in mode 3.
    TensorPtr input, output;
    Messages expected;
  };
  // 1 x 2 x 2 x 8 makes 32 elements, the count that the window partition rows keep or miss by one.
  const auto in = MakeTensor("in", {1, 2, 2, 8});
  const Case cases[] = {
      {"window partition", 4, {0, 0}, in, MakeTensor("out", {1, 1, 1, 32}), {}},
      {"window partition loses an element",
       4,
       {0, 0},
       in,
       MakeTensor("out", {1, 1, 1, 31}),
       {"The element number of input and output not match, 32 vs 31"}},
      // The shape modes take int8 only; a failed tensor test skips the element counts.
      {"int16 shape mode",
       3,
       {0, 0},
       MakeTensor("in", {1, 2, 2, 8}, kInt16),
       MakeTensor("out", {1, 1, 1, 31}),
       {"in data type error! expected type: [int8 ], but you provided type : int16"}},
      {"factor 1x1",
       0,
       {1, 1},
       MakeTensor("in", {1, 2, 2, 8}, kInt16),
       MakeTensor("out", {1, 1, 1, 32}, kInt16),
       {"The factor CHECK failed. factor_H*factor_W should greater than 1,but you provided: 1(1x1)."}},
      {"factor 0x0",
       6,
       {0, 0},
       in,
       in,
       {"The factor CHECK failed. factor_H*factor_W should greater than 1,but you provided: 0(0x0)."}},
      {"factor 1x2", 0, {1, 2}, in, in, {}},
      {"factor 200x1", 2, {200, 1}, in, in, {}},
      {"factor mode with a 3-D output",
       1,
       {1, 1},
       in,
       MakeTensor("out", {2, 2, 8}),
       {RankMessage("reshape", 4, 4, 3, 4)}},
      {"mode 7 tests no tensor",
       7,
       {1, 1},
       MakeTensor("in", {2}),
       MakeTensor("out", {}, kInt32),
       {"Reshape mode CHECK failed."}},
      {"mode -1 is above 6", -1, {1, 1}, in, in, {"Reshape mode CHECK failed."}},
  };
  for (const Case& c : cases) {
    auto layer = MakeLayer<qxir::ReshapeLayer>("reshape", {c.input}, {c.output});
    layer.mode = c.mode;
    layer.factor = c.factor;
    ExpectMessages(ReshapeV31Checker(), layer, c.expected, c.name);
  }
}

// Covers the rank and dimension limits, the types, and the byte size both as stored and as read in
// rows of 256 bytes. Only the first bad dimension of a tensor is named: input [1, 65537, 0, 1]
// reports index 1 and says nothing of the 0 at index 2. Input and output are tested separately, so
// the eleven-dimensional input does not hide the bad dimension of its output.
TEST(ViewV31CheckerTest, ShapesTypesAndRowRounding) {
  struct Case {
    const char* name;
    TensorPtr input, output;
    Messages expected;
  };
  // A rank one above the limit. Its dimensions are all valid, so the rank message stands alone for
  // the input.
  const std::vector<uint32_t> rank11(11, 1);
  // The large shapes sit just across the limit of 1073741824 once rows are rounded. For int8, 4096
  // x 1025 x 100 is 419840000 bytes, but with rows of 256 it is 1074790400. For int16 a row holds
  // 128 elements, so 2048 x 2049 rows of 256 bytes make 1074266112, while the stored data takes
  // only 839270400. Smaller outer dimensions would leave both figures below the limit and the
  // rounding untested.
  const Case cases[] = {
      {"1x4x4x100 to 1x16x1x100", MakeTensor("in", {1, 4, 4, 100}), MakeTensor("out", {1, 16, 1, 100}), {}},
      // 4096 x 1025 x 100 bytes fit; read in rows of 256 bytes they do not. Only when the
      // innermost dimension stays is the input read in rows.
      {"rows of int8", MakeTensor("in", {4096, 1025, 1, 100}), MakeTensor("out", {4096, 1025, 100, 1}), {}},
      {"rows of int8, innermost dimension kept",
       MakeTensor("in", {4096, 1025, 1, 100}),
       MakeTensor("out", {4096, 1, 1025, 100}),
       {SizeMessage("view", 4096ull * 1025 * 256)}},
      {"rows of int16",
       MakeTensor("in", {2048, 2049, 1, 100}, kInt16),
       MakeTensor("out", {2049, 2048, 100}, kInt16),
       {SizeMessage("view", 2048ull * 2049 * 128 * 2)}},
      {"dimension 65536", MakeTensor("in", {1, 65536, 1, 1}), MakeTensor("out", {65536, 1}), {}},
      {"dimensions 65537 and 0",
       MakeTensor("in", {1, 65537, 0, 1}),
       MakeTensor("out", {0, 65537}),
       {"View input_shape[1] should in the range of 1 and 65536, but the value = 65537",
        "View output_shape[0] should in the range of 1 and 65536, but the value = 0"}},
      {"eleven dimensions",
       MakeTensor("in", rank11),
       MakeTensor("out", {1, 70000, 1}),
       {"View input dimension should <=10, but the dimension = 11",
        "View output_shape[1] should in the range of 1 and 65536, but the value = 70000"}},
      {"uint8 to int8",
       MakeTensor("in", {1, 4, 4, 16}, Tensor::UINT8),
       MakeTensor("out", {1, 16, 16}),
       {"input (in) ElementType CHECK failed: uint8 not in the range of { int8   int16   int32   }",
        "View input element type should be same with output element type."}},
      {"output without dimensions", MakeTensor("in", {1, 4}), MakeTensor("out", {}), {}},
      // A row-rounded size of 2^32 bytes: zero if it wrapped at 32 bits.
      {"innermost dimension 2^32 - 1",
       MakeTensor("in", {4294967295u}),
       MakeTensor("out", {1, 4294967295u}),
       {"View input_shape[0] should in the range of 1 and 65536, but the value = 4294967295",
        "View output_shape[1] should in the range of 1 and 65536, but the value = 4294967295",
        SizeMessage("view", 4294967295u), SizeMessage("view", 4294967295u), SizeMessage("view", 4294967296)}},
  };
  for (const Case& c : cases) {
    // A view has no attributes to set in this table, so the layer is built inside the call and
    // lives until the comparison ends.
    ExpectMessages(ViewV31Checker(), MakeLayer<qxir::ViewLayer>("view", {c.input}, {c.output}), c.expected, c.name);
  }
}

// Tests the rounding helper directly, without a layer. Only the innermost dimension grows, up to
// the number of elements that fill whole rows of 256 bytes: 100 int8 elements become 256, and 100
// int16 elements, 200 bytes, become 128.
TEST(ViewV31CheckerTest, RowShapeHoldsTheElementsOfWholeRows) {
  struct Case {
    std::vector<uint32_t> shape;
    Tensor::element_type_t type;
    // The product over the rounded shape, kept in 64 bits because the last row reaches 2 x 2^32.
    uint64_t elements;
  };
  // The types change how many elements a row holds. 100 values of F64 take 800 bytes, so four rows
  // of 32 elements are needed, which gives 128. UINT4 fits 512 elements in a row and INT1 fits
  // 2048. UNKNOWN counts as one byte per element. A dimension of 0 stays 0 and is not raised to
  // one row, and 4294967295 rounds up to 2^32 without wrapping.
  const Case cases[] = {
      {{1, 4, 4, 100}, kInt8, 1 * 4 * 4 * 256},     {{1, 4, 4, 256}, kInt8, 1 * 4 * 4 * 256},
      {{1, 4, 4, 100}, kInt16, 1 * 4 * 4 * 128},    {{3, 100}, Tensor::F64, 3 * 128},
      {{3, 100}, Tensor::UNKNOWN, 3 * 256},         {{3, 100}, Tensor::UINT4, 3 * 512},
      {{3, 100}, Tensor::INT1, 3 * 2048},           {{2, 0}, kInt8, 0},
      {{2, 4294967295u}, kInt8, 2 * 4294967296ull},
  };
  for (const Case& c : cases) {
    // Comparing the product and not the shape keeps the table to one number per row. The shape and
    // type are added to a failure because the rows have no names.
    EXPECT_EQ(SaturatingProduct(ViewRowShape(c.shape, c.type)), c.elements)
        << ShapeToString(c.shape) << " of type " << c.type;
  }
}

// For each axis the window needs begin < dimension, end <= dimension and end > begin, and each
// step must lie in 1 to 256. The end message prints both of its conditions with their numbers, so
// (2 <= 8) and (2 > 2) shows at a glance that the second one failed.
TEST(SliceLayerV31CheckerTest, WindowsSizesAndSteps) {
  // The common start of the list-size message. It breaks off before the four counts, which the row
  // appends. The doubled equals sign is part of the compared text.
  const std::string kSizes =
      "slicelayer, the size of input, begin, end, step should have input.size() == begin.size() == == end.size() == "
      "step.size(), but the input' size is ";
  struct Case {
    const char* name;
    TensorPtr input, output;
    // The three lists may differ in length. With 2, 3 and 5 entries the window tests stop after
    // index 1, the last one that all three lists and the input share, and the size message still
    // comes first.
    std::vector<uint32_t> begin, end, step;
    Messages expected;
  };
  // Both tensors are shared between rows, so most rows differ only in their lists. The output is
  // also held to the rank of the input: five dimensions fall inside [1, 10] but exceed the four of
  // this input. A rank-0 input leaves no entries at all, so the output fails with it.
  const auto in = MakeTensor("in", {1, 8, 8, 16});
  const auto out = MakeTensor("out", {1, 8, 8, 16});
  const Case cases[] = {
      {"whole tensor", in, out, {0, 0, 0, 0}, {1, 8, 8, 16}, {1, 1, 1, 1}, {}},
      {"step 257",
       in,
       out,
       {0, 0, 0, 0},
       {1, 8, 8, 16},
       {1, 1, 1, 257},
       {"step CHECK failed: step[3] = 257, not in the range of 1 and 256"}},
      {"step 0",
       in,
       out,
       {0, 0, 0, 0},
       {1, 8, 8, 16},
       {0, 1, 1, 1},
       {"step CHECK failed: step[0] = 0, not in the range of 1 and 256"}},
      {"end equal to begin",
       in,
       out,
       {0, 2, 0, 0},
       {1, 2, 8, 16},
       {1, 1, 1, 1},
       {"end[1] CHECK failed: (2 <= 8) and (2 > 2)"}},
      {"begin at the end",
       in,
       out,
       {0, 0, 8, 16},
       {1, 8, 9, 17},
       {1, 1, 1, 1},
       {"begin[2] CHECK failed: 8 < 8", "end[2] CHECK failed: (9 <= 8) and (9 > 8)"}},
      // The window tests cover the indices every list has.
      {"short lists",
       in,
       out,
       {0, 9},
       {1, 8, 8},
       {1, 1, 1, 1, 1},
       {kSizes + "4 the size of begin is 2 the size of end is 3 the size of step is 5", "begin[1] CHECK failed: 9 < 8",
        "end[1] CHECK failed: (8 <= 8) and (8 > 9)"}},
      {"output of higher rank",
       in,
       MakeTensor("out", {1, 1, 8, 8, 16}),
       {0, 0, 0, 0},
       {1, 8, 8, 16},
       {1, 1, 1, 1},
       {RankMessage("slice", 1, 10, 5, 4)}},
      {"rank-0 input",
       MakeTensor("in", {}),
       MakeTensor("out", {1}),
       {},
       {},
       {},
       {RankMessage("slice", 1, 10, 0, 0), RankMessage("slice", 1, 10, 1, 0)}},
      {"int16 dimension 0 and int32",
       MakeTensor("in", {4, 0}, kInt16),
       MakeTensor("out", {4, 1}, kInt32),
       {0, 0},
       {4, 1},
       {1, 1},
       {"slice layer, feature size in axis 1 should in range [1, 65536]. But given size 0",
        "begin[1] CHECK failed: 0 < 0", "end[1] CHECK failed: (1 <= 0) and (1 > 0)",
        "Slice input and output data types should be the same"}},
  };
  // Messages are compared in order: tensor tests, then the lists, then the equality of types. The
  // row with dimension 0 runs through all three stages.
  for (const Case& c : cases) {
    auto layer = MakeLayer<qxir::SliceLayer>("slice", {c.input}, {c.output});
    layer.begin = c.begin;
    layer.end = c.end;
    layer.step = c.step;
    ExpectMessages(SliceLayerV31Checker(), layer, c.expected, c.name);
  }
}

// One table serves two checkers, because a split is a concat with its sides exchanged. The rows
// cover the number of operands, which must be 2 to 1024, exactly one whole tensor, ranks and
// types. Channel sums play no part in them: 1024 operands of 16 channels pass against a whole of
// 48.
TEST(ConcatSplitLayerV31CheckerTest, CountsRanksAndTypes) {
  const auto a = MakeTensor("a", {1, 8, 8, 16});
  const auto b = MakeTensor("b", {1, 8, 8, 32});
  const auto wide = MakeTensor("wide", {1, 8, 8, 48});
  const auto a16 = MakeTensor("a16", {1, 8, 8, 16}, kInt16);
  const auto rank5 = MakeTensor("rank5", {1, 1, 8, 8, 16});
  // A rank-0 tensor separates the two checkers. Concat takes the maximum rank from its first
  // input, so with this one first the limit is 0 and all three tensors fail. Split takes it from
  // the whole, which has rank 4, so only this operand fails.
  const auto scalar = MakeTensor("scalar", {});
  struct Case {
    const char* name;
    std::vector<TensorPtr> inputs, outputs;
    // The two lists differ in wording and, for the rank-0 operand, in length as well.
    Messages concat, split;  // split: the same tensors with inputs and outputs exchanged
  };
  const Case cases[] = {
      {"two operands", {a, b}, {wide}, {}, {}},
      {"one operand",
       {a},
       {a},
       {"Concat should have 2~1024 input tensors."},
       {"Split should have 2~1024 output tensors."}},
      {"1025 operands",
       std::vector<TensorPtr>(1025, a),
       {wide},
       {"Concat should have 2~1024 input tensors."},
       {"Split should have 2~1024 output tensors."}},
      {"1024 operands", std::vector<TensorPtr>(1024, a), {wide}, {}, {}},
      {"two wholes",
       {a, b},
       {wide, wide},
       {"Concat should have 1 output tensors."},
       {"Split should have 1 input tensors."}},
      {"no whole", {a, b}, {}, {"Concat should have 1 output tensors."}, {"Split should have 1 input tensors."}},
      // One message for the first operand of another type.
      {"int16 operands",
       {a16, a16},
       {wide},
       {"concatConcat inputs and output data types should be the same"},
       {"splitSplit input and outputs data types should be the same"}},
      {"operand of higher rank",
       {a, rank5},
       {wide},
       {RankMessage("concat", 1, 10, 5, 4)},
       {RankMessage("split", 1, 10, 5, 4)}},
      {"rank-0 first operand",
       {scalar, a},
       {wide},
       {RankMessage("concat", 1, 10, 0, 0), RankMessage("concat", 1, 10, 4, 0), RankMessage("concat", 1, 10, 4, 0)},
       {RankMessage("split", 1, 10, 0, 4)}},
      {"null operand", {a, nullptr}, {wide}, {"Tensor input 1 cannot be null"}, {"Tensor output 1 cannot be null"}},
  };
  for (const Case& c : cases) {
    // The case name gets the checker's name in front, since a failure would otherwise not tell
    // which half of the row it came from.
    ExpectMessages(ConcatLayerV31Checker(), MakeLayer<qxir::ConcatLayer>("concat", c.inputs, c.outputs), c.concat,
                   std::string("concat, ") + c.name);
    // The row's outputs become the inputs here and the other way round. Passing them in the row's
    // order would turn the valid two-operand row into a split with two inputs.
    ExpectMessages(SplitLayerV31Checker(), MakeLayer<qxir::SplitLayer>("split", c.outputs, c.inputs), c.split,
                   std::string("split, ") + c.name);
  }
}

// With 4 channels the list needs 4 entries in the range -3 to 3, and negative entries count from
// the end, so -1 is channel 3. Duplicates are found after that conversion: [3, 1, 2, -1] names
// channel 3 twice. An entry outside the range is reported and still converted, which is why -4
// beside 0 also gives the duplicate message, while [-4, 1, 2, 3] does not.
TEST(ShuffleLayerV31CheckerTest, IndexSizeRangeAndDuplicates) {
  const std::string kDuplicate = "shuffle_index have duplicate numbers.";
  struct Case {
    const char* name;
    std::vector<int32_t> index;
    Messages expected;
  };
  const Case cases[] = {
      {"-1 counts from the end", {0, 1, 2, -1}, {}},
      {"-1 is channel 3 again", {3, 1, 2, -1}, {kDuplicate}},
      // The range test runs whatever the switch; 4 is channel 0.
      {"4 is out of range",
       {0, 1, 2, 4},
       {"shuffle_index CHECK failed: shuffle_index[3] = 4, not in the range of -3 and 3", kDuplicate}},
      {"-4 is out of range",
       {-4, 1, 2, 3},
       {"shuffle_index CHECK failed: shuffle_index[0] = -4, not in the range of -3 "
        "and 3"}},
      {"three entries", {2, 0, 1}, {"shuffle_index size CHECK failed: 3 == 4"}},
      {"five entries",
       {0, 1, 2, 3, -4},
       {"shuffle_index size CHECK failed: 5 == 4",
        "shuffle_index CHECK failed: shuffle_index[4] = -4, not in the range of -3 "
        "and 3",
        kDuplicate}},
      {"no entries", {}, {"shuffle_index size CHECK failed: 0 == 4"}},
  };
  for (const Case& c : cases) {
    // The 4 channels set both the required list length and the range in the messages. Another
    // channel count would change the expected text of almost the whole table.
    auto layer =
        MakeLayer<qxir::ShuffleLayer>("shuffle", {MakeTensor("in", {1, 8, 8, 4})}, {MakeTensor("out", {1, 8, 8, 4})});
    layer.shuffle_index = c.index;
    ExpectMessages(ShuffleLayerV31Checker(), layer, c.expected, c.name);
  }
  // A tensor that fails its test stops the index tests.
  auto layer = MakeLayer<qxir::ShuffleLayer>("shuffle", {MakeTensor("in", {1, 8, 8, 4}, kInt32)},
                                             {MakeTensor("out", {1, 8, 8, 4})});
  // Two equal entries for 4 channels would give a size message and a duplicate message if the
  // index were read, so the single type message proves that it was not.
  layer.shuffle_index = {0, 0};
  ExpectMessages(ShuffleLayerV31Checker(), layer,
                 {"in data type error! expected type: [int8 int16 ], but you provided type : int32"}, "int32 input");
}

// Each factor must be a power of two from 1 to 32, and height and width are tested separately,
// height first. A factor of 64 is rejected although it is a power of two, and 0x3 gives one
// message for each direction.
TEST(NearestUpsampleV31CheckerTest, Factors) {
  struct Case {
    std::pair<uint32_t, uint32_t> factor;
    Messages expected;
  };
  const Case cases[] = {
      {{1, 32}, {}},
      {{64, 2}, {"factor_H CHECK failed: 64 not in the range of { 1   2   4   8   16   32   }"}},
      {{0, 3},
       {"factor_H CHECK failed: 0 not in the range of { 1   2   4   8   16   32   }",
        "factor_W CHECK failed: 3 not in the range of { 1   2   4   8   16   32   }"}},
  };
  for (const Case& c : cases) {
    // The output is int16 in each row, so that each one starts with a tensor message and the
    // factor messages are seen to follow it. The map is 8 x 8, which keeps the single-pixel
    // exception out of these rows.
    auto layer = MakeLayer<qxir::NearestUpsample>("upsample", {MakeTensor("in", {1, 8, 8, 4})},
                                                  {MakeTensor("out", {1, 16, 16, 4}, kInt16)});
    layer.factor = c.factor;
    // The tensor tests do not stop the factor tests.
    Messages expected = {"out data type error! expected type: [int8 ], but you provided type : int16"};
    // The type message goes in front because the tensors are tested before the factors. The order
    // matters to the comparison.
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    ExpectMessages(NearestUpsampleV31Checker(), layer, expected,
                   std::to_string(c.factor.first) + "x" + std::to_string(c.factor.second));
  }
}

// A single pixel is repeated by tiles, whatever the factors; a map of more pixels in either
// direction is not.
TEST(NearestUpsampleV31CheckerTest, AnyFactorOfASinglePixel) {
  struct Case {
    const char* name;
    // The shape is in NHWC order, so entries 1 and 2 are the height and width that decide whether
    // the map is a single pixel. In the row 1 x 2 the height is 1, yet the height factor 14 is
    // refused: both extents must be 1 for the exception to hold.
    std::vector<uint32_t> in;
    std::pair<uint32_t, uint32_t> factor;
    Messages expected;
  };
  const Case cases[] = {
      {"1 x 1 by 14 x 14", {1, 1, 1, 4}, {14, 14}, {}},
      {"1 x 1 by 28 x 3", {1, 1, 1, 4}, {28, 3}, {}},
      {"1 x 2 by 14 x 1",
       {1, 1, 2, 4},
       {14, 1},
       {"factor_H CHECK failed: 14 not in the range of { 1   2   4   8   16   32   }"}},
      {"2 x 1 by 1 x 7",
       {1, 2, 1, 4},
       {1, 7},
       {"factor_W CHECK failed: 7 not in the range of { 1   2   4   8   16   32   }"}},
  };
  for (const Case& c : cases) {
    // Derives the output from the input and factor, so the shapes agree in each row and the factor
    // is the only possible finding. Input [1, 2, 1, 4] by 1 x 7 gives [1, 2, 7, 4].
    const std::vector<uint32_t> out = {c.in[0], c.in[1] * c.factor.first, c.in[2] * c.factor.second, c.in[3]};
    auto layer = MakeLayer<qxir::NearestUpsample>("upsample", {MakeTensor("in", c.in)}, {MakeTensor("out", out)});
    layer.factor = c.factor;
    ExpectMessages(NearestUpsampleV31Checker(), layer, c.expected, c.name);
  }
}

// Runs two linked layers through the manager, where the output of the first is the input of the
// second. The 5-D tensor therefore fails twice: in the slice, whose input has only four
// dimensions, and in the pad, which wants exactly four.
TEST(SliceLayerV31CheckerTest, HigherRankOutputInAModelIsReportedAndTheNextLayerChecked) {
  const auto in = MakeTensor("in", {1, 8, 8, 16});
  const auto sliced = MakeTensor("sliced", {1, 1, 8, 8, 16});
  auto slice = std::make_shared<qxir::SliceLayer>("slice", std::vector{in}, std::vector{sliced});
  slice->begin = {0, 0, 0, 0};
  slice->end = {1, 8, 8, 16};
  slice->step = {1, 1, 1, 1};
  auto pad =
      std::make_shared<qxir::PadLayer>("pad", std::vector{sliced}, std::vector{MakeTensor("padded", {1, 8, 8, 16})});
  // An invalid mode gives the pad a second message, which shows that its attributes were still
  // examined after the tensor failure.
  pad->mode = qxir::PadLayer::pad_mode_t{2};
  V31CheckerManager manager({"ddr"}, {}, true, false);
  // Capture has to start before the check and be read after it, since the report is written to
  // stderr while Check runs.
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager.Check({slice, pad}), 1);
  // The pad's block comes ahead of the slice's although the slice is passed first, so the report
  // does not follow the order of the layers. Each message starts with a tab and a blank line
  // closes each block.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Layer pad\n\t" + RankMessage("pad", 4, 4, 5, 4) +
                "\n\tpad_mode CHECK failed: not in the range of { CONSTANT, EDGE /*same as BOUNDARY*/ }\n\n"
                "Layer slice\n\t" +
                RankMessage("slice", 1, 10, 5, 4) + "\n\n");
}

// Random layers of every kind here: each check records or passes and never ends the process.
TEST(V31MovementCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // The fixed seed makes a run repeatable. Each layer depends on all the draws before it, so
  // adding or removing one draw changes every later layer, including one that once exposed a
  // failure.
  RandomModel random(20240611);
  // One function per layer kind, nine in all. Each builds its layer and runs the matching checker
  // on the manager it is given. They capture the generator by reference and so advance one common
  // sequence.
  const std::vector<std::function<void(V31CheckerManager&)>> kinds = {
      [&](V31CheckerManager& manager) {
        // The two tensor lists are function arguments, and C++ leaves open which is evaluated
        // first. The same seed may therefore give other layers with another compiler.
        auto layer = MakeLayer<qxir::PadLayer>("pad", random.Tensors(1, 2), random.Tensors(1, 2));
        layer.mode = static_cast<qxir::PadLayer::pad_mode_t>(random.Below(4));
        layer.pad_before = random.List<uint32_t>();
        layer.pad_after = random.List<uint32_t>();
        PadV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        auto layer = MakeLayer<qxir::TransposeLayer>("transpose", random.Tensors(1, 2), random.Tensors(1, 2));
        // The length is drawn once, in the loop's initialiser. It can reach 12, past the limit of
        // 10 dimensions, and the entries can lie beyond the input's rank.
        for (uint32_t i = random.Below(13); i > 0; --i)
          layer.perm.push_back(random.OneIn(4) ? random.Dim() : random.Below(12));
        TransposeV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        auto layer = MakeLayer<qxir::ReshapeLayer>("reshape", random.Tensors(1, 2), random.Tensors(1, 2));
        // Random element types would often fail the tensor test, and that stops the later tests.
        // Setting both lists to int8, which all the reshape modes accept, lets more layers reach
        // the factors and element counts.
        random.Retype(layer.input_tensors, {kInt8});
        random.Retype(layer.output_tensors, {kInt8});
        // Draws from 0 to 8 become -1 to 7, one invalid mode on either side of the valid 0 to 6.
        layer.mode = static_cast<int32_t>(random.Below(9)) - 1;
        layer.factor = {static_cast<uint8_t>(random.Below(256)), static_cast<uint8_t>(random.Below(4))};
        ReshapeV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        ViewV31Checker().Check(MakeLayer<qxir::ViewLayer>("view", random.Tensors(1, 2), random.Tensors(1, 2)), manager);
      },
      [&](V31CheckerManager& manager) {
        auto layer = MakeLayer<qxir::SliceLayer>("slice", random.Tensors(1, 2), random.Tensors(1, 2));
        // The three lists are drawn independently, so their lengths often disagree. Only the
        // indices they share may then be read, and this is what the run puts under strain.
        layer.begin = random.List<uint32_t>();
        layer.end = random.List<uint32_t>();
        layer.step = random.List<uint32_t>();
        SliceLayerV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        ConcatLayerV31Checker().Check(
            MakeLayer<qxir::ConcatLayer>("concat", random.Tensors(3, 5), random.Tensors(1, 2)), manager);
      },
      [&](V31CheckerManager& manager) {
        SplitLayerV31Checker().Check(MakeLayer<qxir::SplitLayer>("split", random.Tensors(1, 2), random.Tensors(3, 5)),
                                     manager);
      },
      [&](V31CheckerManager& manager) {
        auto layer = MakeLayer<qxir::ShuffleLayer>("shuffle", random.Tensors(1, 2), random.Tensors(1, 2));
        // The index tests are skipped after a failed tensor test, so the types are fixed here for
        // the list to be looked at often enough.
        random.Retype(layer.input_tensors, {kInt8});
        random.Retype(layer.output_tensors, {kInt8});
        layer.shuffle_index = random.List<int32_t>(20);
        ShuffleLayerV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        auto layer = MakeLayer<qxir::NearestUpsample>("upsample", random.Tensors(1, 2), random.Tensors(1, 2));
        random.Retype(layer.input_tensors, {kInt8});
        random.Retype(layer.output_tensors, {kInt8});
        layer.factor = {random.Dim(), random.Dim()};
        NearestUpsampleV31Checker().Check(layer, manager);
      },
  };
  // The remainder picks the kinds in turn. 8000 runs are 888 full rounds of nine plus eight more,
  // so each kind runs at least 888 times.
  for (int i = 0; i < 8000; ++i) {
    // A new manager for each layer keeps earlier findings out of the counts below. Its last two
    // arguments are the switch for the quantisation checks and the one for V3E, so all four
    // combinations turn up.
    V31CheckerManager manager({}, {}, random.OneIn(2), random.OneIn(2));
    kinds[i % kinds.size()](manager);
    // Findings go to the layer alone, never to the network.
    EXPECT_LE(manager.layer_messages.size(), 1u);
    EXPECT_TRUE(manager.network_messages.empty());
  }
}

}  // namespace
}  // namespace qxdk::checker
