// The second-generation gather, scatter, roll, correlation, crop and tile checkers: their exact
// messages in order on V31 and V3E with the quantisation-parameter checks on and off, and random
// layers.
#include <gtest/gtest.h>

#include <climits>

#include "checker/tests/v31_checker_cases.h"
#include "checker/v31_checkers.h"
#include "qxir/conv_layers.h"
#include "qxir/movement_layers.h"

namespace qxdk::checker {
namespace {

using namespace testing_cases;  // NOLINT(google-build-using-namespace)

// A batch of one 8 by 8 feature with 16 channels, used where a case needs a rank-4 shape that
// passes the size limits. Cases that omit the element type rely on T giving int8, as the messages
// for untyped tensors show.
const std::vector<uint32_t> kNhwc = {1, 8, 8, 16};

TEST(CropV31CheckerTest, Cases) {
  // Only the rectangle and the output shape vary. The output is INT32 while the input keeps T's
  // int8, and the first case expects no message, so this pair of differing types must stay
  // accepted.
  const auto crop = [](std::vector<uint32_t> rect, std::vector<uint32_t> out = {1, 4, 4, 8}) {
    // The setter holds a reference to the rect parameter, so it has to run before this lambda
    // returns. It copies the list into the layer, which leaves the layer independent of the
    // parameter.
    return Make<qxir::CropLayer>({T("in", {1, 8, 8, 8})}, {T("out", std::move(out), Tensor::INT32)},
                                 [&](qxir::CropLayer& l) { l.rect = rect; });
  };
  // The rectangle holds left, top, right and bottom. Width is rect[2]-rect[0] against output axis
  // 2, height is rect[3]-rect[1] against axis 1, and height is reported first. With {4, 6, 2, 2}
  // the unsigned differences are 2 - 6 = 4294967292 and 2 - 4 = 4294967294. A list without four
  // entries yields its size message alone, since its edges can't be read. A failed feature ends
  // the check earlier still: the three-dimensional output comes with an empty rect, yet no size
  // message is expected.
  RunCases(CropV31Checker(),
           {
               {"a window of the output's size", crop({0, 0, 4, 4}), {}},
               {"an empty window",
                crop({4, 0, 4, 4}),
                {"Crop rect is not available.",
                 "output shape and rect not match,out.w=4(output->shape[2]),but rect_w=0(rect[2]-rect[0])."}},
               {"a window of another height",
                crop({0, 0, 4, 2}),
                {"output shape and rect not match,out.h=4(output->shape[1]),but rect_h=2(rect[3]-rect[1])."}},
               {"edges subtract as unsigned numbers",
                crop({4, 6, 2, 2}),
                {"Crop rect is not available.",
                 "output shape and rect not match,out.h=4(output->shape[1]),but rect_h=4294967292(rect[3]-rect[1]).",
                 "output shape and rect not match,out.w=4(output->shape[2]),but rect_w=4294967294(rect[2]-rect[0])."}},
               {"three edges", crop({0, 0, 4}), {"L layer, the size of rect should be 4, but the size is  3"}},
               {"no edges", crop({}), {"L layer, the size of rect should be 4, but the size is  0"}},
               {"a three-dimensional output stops the checker",
                crop({}, {1, 4, 4}),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape "
                 "is 3, and the maxshape_nhwc shape is 4"}},
               {"an int64 input",
                Make<qxir::CropLayer>({T("in", kNhwc, Tensor::INT64)}, {T("out", kNhwc)}),
                {"in data type error! expected type: [int8 int16 int32 ], but you provided type : int64"}},
               {"null output", Make<qxir::CropLayer>({T("in", kNhwc)}, {nullptr}), {"Tensor output 0 cannot be null"}},
           });
}

TEST(TileV31CheckerTest, Cases) {
  // Takes finished tensors instead of shapes, so that a case can change the element type or pass a
  // null pointer.
  const auto tile = [](TensorPtr in, TensorPtr out) {
    return Make<qxir::TileLayer>({std::move(in)}, {std::move(out)});
  };
  // Each axis has a different size, which makes it plain which axis an output repeats: {1, 2, 6,
  // 4} changes axis 2 alone and passes, while {1, 4, 6, 4} changes axes 1 and 2 and fails.
  const std::vector<uint32_t> in = {1, 2, 3, 4};
  // The input's rank serves as the upper limit for the output's, so rank 5 against 4 already fails
  // as a feature although the printed range goes up to 10. Rank 3 gets past that limit and is
  // caught by the comparison of ranks. A difference in element type doesn't end the check: the
  // case with INT16 also expects the message about two changed dimensions.
  RunCases(TileV31Checker(),
           {
               {"one dimension repeated", tile(T("in", in), T("out", {1, 2, 6, 4})), {}},
               {"two dimensions repeated",
                tile(T("in", in), T("out", {1, 4, 6, 4})),
                {"Tile layer input_shape and output_shape can only have one dimension different at most"}},
               {"an output of lower rank",
                tile(T("in", in), T("out", {1, 2, 3})),
                {"Tile layer input_shape and output_shape dim size should be equal"}},
               {"an output of higher rank",
                tile(T("in", in), T("out", {1, 1, 2, 3, 4})),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
                 "is 5, and the maxshape_nhwc shape is 4"}},
               {"element types differ, as numbers",
                tile(T("in", in), T("out", {1, 4, 6, 4}, Tensor::INT16)),
                {"The input Tensor and the output tensor of the Tile layer must have the same element type. But the "
                 "input tensor ElementType is 1 the output tensor ElementType is 2",
                 "Tile layer input_shape and output_shape can only have one dimension different at most"}},
               {"uint8 features",
                tile(T("in", in, Tensor::UINT8), T("out", in, Tensor::UINT8)),
                {"in data type error! expected type: [int8 int16 int32 ], but you provided type : uint8",
                 "out data type error! expected type: [int8 int16 int32 ], but you provided type : uint8"}},
               {"null input", tile(nullptr, T("out", in)), {"Tensor input 0 cannot be null"}},
           });
}

TEST(CorrelationV31CheckerTest, Cases) {
  // The defaults describe a layer that passes, so a case names only what it changes and its
  // messages follow from that change. Designated initializers must follow the order of
  // declaration; a field moved here can stop the cases below from compiling.
  struct Params {
    // A case that changes the height or width has to set both shapes alike, otherwise the test for
    // equal shapes reports as well.
    std::vector<uint32_t> first = {1, 5, 5, 16};
    std::vector<uint32_t> second = {1, 5, 5, 16};
    uint32_t kernel_size = 1;
    // With stride2 = 2 the span is (4 / 2) * (2 * 2) + 1 = 9. The padded size is 5 + 2 * 2 = 9, so
    // the defaults sit exactly on the limit and one step less padding fails.
    uint32_t max_displacement = 4;
    uint32_t stride1 = 1;
    uint32_t stride2 = 2;
    // Padding counts on both sides: a value of 1 gives 5 + 2 = 7, too short for the span of 9,
    // while a width of 9 gives 11 and still passes.
    uint32_t pad_size = 2;
  };
  // The output shape stays the same for each set of parameters, so a case built here can differ
  // only in its inputs and its scalar parameters.
  const auto correlation = [](Params p) {
    return Make<qxir::Correlation>({T("a", p.first), T("b", p.second)}, {T("out", {1, 5, 5, 81})},
                                   [&](qxir::Correlation& l) {
                                     l.kernel_size = p.kernel_size;
                                     l.max_displacement = p.max_displacement;
                                     l.stride1 = p.stride1;
                                     l.stride2 = p.stride2;
                                     l.pad_size = p.pad_size;
                                   });
  };
  // Height and width are tested separately, height first. Several cases expect one or both texts,
  // so they are kept here once.
  const char* const kShortH =
      "Correlation input_h with pad_size is not enough to support max_displacement with stride2.";
  const char* const kShortW =
      "Correlation input_w with pad_size is not enough to support max_displacement with stride2.";
  // The span test divides by stride2, so with zero strides only the stride messages may appear,
  // even though a displacement of 100 would be far too large. The case with 2^31 needs 64-bit
  // arithmetic: 1 * 2^32 + 1 = 4294967297 exceeds 9. Where features fail, all three are still
  // reported, but the even kernel of that layer is not, because the parameter tests are not
  // reached.
  RunCases(
      CorrelationV31Checker(),
      {
          {"a span of 9 over 5 + 2 * 2", correlation({}), {}},
          {"a span of 9 over 5 + 2 * 1 in H only",
           correlation({.first = {1, 5, 9, 16}, .second = {1, 5, 9, 16}, .pad_size = 1}),
           {kShortH}},
          {"both too short", correlation({.pad_size = 1}), {kShortH, kShortW}},
          // In 32 bits the span (2^31 / 2^31) * 2^32 + 1 wraps to 1 and would pass.
          {"a span beyond 32 bits",
           correlation({.max_displacement = 1u << 31, .stride2 = 1u << 31}),
           {kShortH, kShortW}},
          {"an even kernel", correlation({.kernel_size = 2}), {"Correlation kernel size should be an odd number."}},
          {"zero strides: no span test",
           correlation({.max_displacement = 100, .stride1 = 0, .stride2 = 0}),
           {"Correlation stride1 should > 0.", "Correlation stride2 should > 0."}},
          {"inputs of different shapes",
           correlation({.second = {1, 5, 6, 16}}),
           {"Correlation input1 and input2 should have same shape."}},
          {"all three features are tested, then the checker stops",
           Make<qxir::Correlation>({T("a", {2, 5, 5, 16}), T("b", {1, 5, 5, 1025})}, {T("out", kNhwc, Tensor::INT16)},
                                   [](qxir::Correlation& l) { l.kernel_size = 2; }),
           {"L layer, feature size in axis 0 should in range [1, 1]. But given size 2",
            "L layer, feature size in axis 3 should in range [1, 1024]. But given size 1025",
            "out data type error! expected type: [int8 ], but you provided type : int16"}},
          {"one input",
           Make<qxir::Correlation>({T("a", kNhwc)}, {T("out", kNhwc)}),
           {"L layer, number of input should be: 2, number of output should be: 1. But the number of input is: 1, "
            "and the number of output is: 1"}},
          {"null second input",
           Make<qxir::Correlation>({T("a", kNhwc), nullptr}, {T("out", kNhwc)}),
           {"Tensor input 1 cannot be null"}},
      });
}

TEST(SCorrelationV31CheckerTest, Cases) {
  // The parameter is a plain function pointer, so the lambdas passed in can't capture anything;
  // values for a case must be written inside its lambda.
  const auto scorrelation = [](void (*set)(qxir::SCorrelation&)) {
    return Make<qxir::SCorrelation>({T("a", kNhwc), T("b", kNhwc)}, {T("out", kNhwc)}, [&](qxir::SCorrelation& l) {
      // These values are set before the case's own function runs, so a case can override each of
      // them. Fields not set here, such as the strides and the padding, keep the layer's defaults.
      l.max_displacement = 2;
      // The three lists of the passing layer have one entry, two equal entries and no entry.
      // Together they show that the test for equal entries accepts each of these lengths, and that
      // an empty list has no first entry to be out of range.
      l.accu_right_shift = {3};
      l.output_scale = {100, 100};
      l.output_right_shift = {};
      set(l);
    });
  };
  // A case may carry two more expectations after its main list. The last one, where given, holds
  // the same messages without the range messages of the three lists, so an output scale of 32768
  // alone leaves it empty. Messages about unequal entries stay in both lists.
  RunCases(
      SCorrelationV31Checker(),
      {
          {"every parameter within its range",
           scorrelation([](qxir::SCorrelation& l) { l.inter_right_shift = 24; }),
           {}},
          {"shifts not all the same",
           scorrelation([](qxir::SCorrelation& l) {
             // Entries are compared with entry 0, and the message names the first that differs:
             // index 1 is equal, so index 2 with its 4 is reported.
             l.accu_right_shift = {3, 3, 4};
           }),
           {"accu_right_shift value CHECK failed(Not all the same): accu_right_shift[0] = 3but accu_right_shift[2] = "
            "4"}},
          {"every list not all the same, and out of range",
           scorrelation([](qxir::SCorrelation& l) {
             // Both entries lie outside 0 to 17, but the range message names only entry 0. The
             // comparisons of all three lists come before the first range message, so moving a
             // range test next to its list's comparison would break the expected order.
             l.accu_right_shift = {18, -1};
             // Entries 1 and 2 both differ from entry 0, yet a single message for index 1 is
             // expected: the comparison ends at the first difference.
             l.output_scale = {-1, 7, 8};
             l.output_right_shift = {32, 0};
           }),
           {"accu_right_shift value CHECK failed(Not all the same): accu_right_shift[0] = 18but accu_right_shift[1] = "
            "-1",
            "output_scale value CHECK failed(Not all the same): output_scale[0] = -1but output_scale[1] = 7",
            "output_right_shift value CHECK failed(Not all the same): output_right_shift[0] = 32but "
            "output_right_shift[1] = 0",
            "accu_right_shift CHECK failed: accu_right_shift[0] = 18, not in the range of 0 and 17",
            "output_scale CHECK failed: output_scale[0] = -1, not in the range of 0 and 32767",
            "output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31"},
           std::nullopt,
           Messages{"accu_right_shift value CHECK failed(Not all the same): accu_right_shift[0] = 18but "
                    "accu_right_shift[1] = -1",
                    "output_scale value CHECK failed(Not all the same): output_scale[0] = -1but output_scale[1] = 7",
                    "output_right_shift value CHECK failed(Not all the same): output_right_shift[0] = 32but "
                    "output_right_shift[1] = 0"}},
          {"an output scale above 32767",
           scorrelation([](qxir::SCorrelation& l) { l.output_scale = {32768}; }),
           {"output_scale CHECK failed: output_scale[0] = 32768, not in the range of 0 and 32767"},
           std::nullopt,
           Messages{}},
          {"the shared tests come first, then its own",
           scorrelation([](qxir::SCorrelation& l) {
             // An even kernel and a false is_multiply are reported by the tests shared with the
             // plain correlation, and they do not stop the check, so the shift is still tested
             // afterwards. The shift of 25 is one above the limit; the first case passes with 24.
             l.kernel_size = 4;
             l.is_multiply = false;
             l.inter_right_shift = 25;
           }),
           {"SCorrelation kernel size should be an odd number.", "SCorrelation is_multiply should = true.",
            "inter_right_shift expect range: [0, 24], but the value is 25"}},
          {"a displacement too large for the padding",
           scorrelation([](qxir::SCorrelation& l) { l.max_displacement = 5; }),
           {"SCorrelation input_h with pad_size is not enough to support max_displacement with stride2.",
            "SCorrelation input_w with pad_size is not enough to support max_displacement with stride2."}},
          {"a failed feature stops before its own tests",
           Make<qxir::SCorrelation>({T("a", kNhwc), T("b", {1, 8, 8})}, {T("out", kNhwc)},
                                    [](qxir::SCorrelation& l) { l.is_multiply = false; }),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is "
            "3, and the maxshape_nhwc shape is 4"}},
      });
}

TEST(ScatterV31CheckerTest, Cases) {
  // Points and output are fixed and valid, so the messages come from the coordinates alone. A null
  // pointer can be passed for them too.
  const auto scatter = [](TensorPtr coordinates) {
    return Make<qxir::ScatterLayer>({T("points", {100, 64}), std::move(coordinates)}, {T("out", {1, 8, 8, 64})});
  };
  // The size of the last coordinate axis must be 4, but it is tested only once the features have
  // passed. That is why {100, 3} gives the size message with int32 and only the type message with
  // int8. A failing feature doesn't hide another: the points' 70000 and the output's int16 are
  // both reported, while the output's rank of 3 raises no message.
  RunCases(ScatterV31Checker(),
           {
               {"points and their coordinates", scatter(T("coors", {100, 4}, Tensor::INT32)), {}},
               {"three coordinates",
                scatter(T("coors", {100, 3}, Tensor::INT32)),
                {"Feature (coors) C size CHECK failed: 3 == 4"}},
               {"int8 coordinates: no size test",
                scatter(T("coors", {100, 3})),
                {"coors data type error! expected type: [int32 ], but you provided type : int8"}},
               {"three-dimensional coordinates: no size test",
                scatter(T("coors", {1, 100, 3}, Tensor::INT32)),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [2, 2], but the tensor shape "
                 "is 3, and the maxshape_nhwc shape is 2"}},
               {"features of every slot are tested",
                Make<qxir::ScatterLayer>({T("points", {100, 70000}), T("coors", {100, 4}, Tensor::INT32)},
                                         {T("out", {1, 8, 8}, Tensor::INT16)}),
                {"L layer, feature size in axis 1 should in range [1, 65536]. But given size 70000",
                 "out data type error! expected type: [int8 ], but you provided type : int16"}},
               {"null coordinates", scatter(nullptr), {"Tensor input 1 cannot be null"}},
           });
}

TEST(GatherV31CheckerTest, Cases) {
  // The defaults again form a passing layer. The float lists are given as lengths because the
  // cases test how many entries they have; norm_dims is a real list because the value of its last
  // entry enters the limit on norm_range.
  struct Params {
    std::vector<uint32_t> points = {1000, 4};
    // Axis 2 is the number of points per voxel, limited to 100, so the case with 101 is the first
    // size to fail. The last axis must be 4, as must the last axis of the coordinates.
    std::vector<uint32_t> voxels = {1, 100, 32, 4};
    std::vector<uint32_t> coordinates = {100, 4};
    size_t voxel_size = 3;
    size_t coors_range = 6;
    // The length may be at most twice the last norm_dims entry plus 2. For {0} that is 2, so 2
    // entries pass and 3 fail; for {0, 1} it is 4.
    size_t norm_range = 2;
    std::vector<int32_t> norm_dims = {0};
    bool use_max = true;
  };
  const auto gather = [](Params p) {
    return Make<qxir::GatherLayer>({T("points", p.points)}, {T("voxels", p.voxels), T("coors", p.coordinates)},
                                   [&](qxir::GatherLayer& l) {
                                     // The fill values only give the lists their lengths; no
                                     // expected message contains them.
                                     l.voxel_size.assign(p.voxel_size, 0.5f);
                                     l.coors_range.assign(p.coors_range, 1.0f);
                                     l.norm_range.assign(p.norm_range, 2.0f);
                                     l.norm_dims = p.norm_dims;
                                     l.use_max = p.use_max;
                                   });
  };
  const char* const kWrongNorm = "Wrong norm_range and norm_dims given";
  // Both extreme norm dimensions need a limit computed in 64 bits. For INT32_MAX it is 2 *
  // 2147483647 + 2 = 4294967296, which wraps to 0 in 32 bits and would reject the 100 entries that
  // have to pass. Wrong list lengths share one message, even when two lists are wrong. Wrong ranks
  // are printed one after the other, so ranks 3, 4 and 3 read as 343.
  RunCases(
      GatherV31Checker(),
      {
          {"points into voxels", gather({}), {}},
          {"norm_range within 2 * 1 + 2", gather({.norm_range = 4, .norm_dims = {0, 1}}), {}},
          {"norm_range beyond 2 * 0 + 2", gather({.norm_range = 3}), {kWrongNorm}},
          // In 32 bits 2 * INT32_MIN + 2 wraps to 2 and would pass.
          {"a most negative norm dimension", gather({.norm_dims = {INT32_MIN}}), {kWrongNorm}},
          {"a large norm dimension", gather({.norm_range = 100, .norm_dims = {INT32_MAX}}), {}},
          {"no norm dimensions: no last entry to compare", gather({.norm_range = 100, .norm_dims = {}}), {}},
          {"empty norm_range",
           gather({.norm_range = 0}),
           {"L Wrong norm_range or norm_dims or vexel_size given, coors_range should be 6, norm_rangecannot be empty, "
            "and voxel_size should be 3, but given norm_range size: 0, norm_range size: 0 voxel_size size: 3"}},
          {"two voxel sizes, five ranges",
           gather({.voxel_size = 2, .coors_range = 5}),
           {"L Wrong norm_range or norm_dims or vexel_size given, coors_range should be 6, norm_rangecannot be empty, "
            "and voxel_size should be 3, but given norm_range size: 2, norm_range size: 2 voxel_size size: 2"}},
          {"channel counts and use_max",
           gather({.voxels = {1, 100, 32, 3}, .coordinates = {100, 5}, .use_max = false}),
           {"The Gather first output C should be 4", "The Gather second output should be 4",
            "Only support use_max True"}},
          {"too many points per voxel",
           gather({.voxels = {1, 100, 101, 4}}),
           {"L layer, feature size in axis 2 should in range [1, 100]. But given size 101"}},
          {"ranks, written without separators",
           gather({.points = {1, 1000, 4}, .coordinates = {100, 4, 1}}),
           {"L the shape of input and output0, output1 should be 2, 4, 2, but given 343"}},
          {"one output",
           Make<qxir::GatherLayer>({T("points", {1000, 4})}, {T("voxels", kNhwc)}),
           {"L layer, number of input should be: 1, number of output should be: 2. But the number of input is: 1, "
            "and the number of output is: 1"}},
          {"null second output",
           Make<qxir::GatherLayer>({T("points", {1000, 4})}, {T("voxels", kNhwc), nullptr}),
           {"Tensor output 1 cannot be null"}},
      });
}

TEST(OnnxGatherV31CheckerTest, Cases) {
  // Takes whole lists of tensors, since several cases give a wrong number of inputs or outputs.
  const auto gather = [](std::vector<TensorPtr> in, std::vector<TensorPtr> out) {
    return Make<qxir::OnnxGatherLayer>(std::move(in), std::move(out));
  };
  // One dimension and INT32 are the valid defaults. Rank 1 keeps the result of gathering from
  // rank-4 data at 4 + 1 - 1 = 4, the highest rank allowed.
  const auto indices = [](std::vector<uint32_t> shape = {3}, Tensor::element_type_t type = Tensor::INT32) {
    return T("idx", std::move(shape), type);
  };
  // The rank limit applies to the rank worked out from the inputs: with 2-D indices it is 4 + 2 -
  // 1 = 5 and fails, although the output tensor handed in has rank 4. A wrong count doesn't always
  // end the check. With a single input there are no indices to go on with, so only the counts are
  // reported, while three inputs still have the first two tested.
  RunCases(
      OnnxGatherV31Checker(),
      {
          {"int16 data", gather({T("data", kNhwc, Tensor::INT16), indices()}, {T("out", kNhwc, Tensor::INT16)}), {}},
          {"4-D data and 2-D indices",
           gather({T("data", kNhwc), indices({2, 3})}, {T("out", kNhwc)}),
           {"onnx_gather output rank should no greater than 4."}},
          {"int64 data",
           gather({T("data", kNhwc, Tensor::INT64), indices()}, {T("out", kNhwc)}),
           {"input (data) ElementType CHECK failed: int64 not in the range of { int8   int16   int32   }",
            "onnx_gather input and output should have the same element type."}},
          {"int16 indices and a float output",
           gather({T("data", kNhwc), indices({3}, Tensor::INT16)}, {T("out", kNhwc, Tensor::F32)}),
           {"indices (idx) ElementType CHECK failed: int16 not in the range of { int32   }",
            "output (out) ElementType CHECK failed: f32 not in the range of { int8   int16   int32   }",
            "onnx_gather input and output should have the same element type."}},
          {"one input and two outputs: the counts only",
           gather({T("data", kNhwc)}, {T("a", {1}), T("b", {1})}),
           {"onnx_gather should have 2 input tensors.", "onnx_gather should have 1 output tensor."}},
          {"three inputs: the first two are compared",
           gather({T("data", kNhwc), indices({1, 2}), T("extra", {1})}, {T("out", kNhwc)}),
           {"onnx_gather should have 2 input tensors.", "onnx_gather output rank should no greater than 4."}},
          {"null indices", gather({T("data", kNhwc), nullptr}, {T("out", kNhwc)}), {"Tensor input 1 cannot be null"}},
      });
}

TEST(GatherElementsV31CheckerTest, Cases) {
  // Axis 1 is the last axis of the rank-2 data, so the case that passes 2 lies just past the end.
  const auto gather = [](TensorPtr data, TensorPtr indices, TensorPtr out, uint32_t axis = 1) {
    return Make<qxir::GatherElementsLayer>({std::move(data), std::move(indices)}, {std::move(out)},
                                           [&](qxir::GatherElementsLayer& l) { l.axis_ = axis; });
  };
  // A function instead of a shared tensor, so each case gets a data tensor of its own.
  const auto data = [] { return T("data", {2, 3}); };
  // Indices may be longer than the data only along the axis: {2, 5} against {2, 3} passes with
  // axis 1, while {3, 1} fails because axis 0 has 3 entries against 2. Unlike the ONNX gather
  // above, int16 indices are accepted here. When data and indices both break the size limit, the
  // same text is expected twice, once per tensor.
  RunCases(
      GatherElementsV31Checker(),
      {
          {"indices longer along the axis", gather(data(), T("idx", {2, 5}, Tensor::INT32), T("out", {2, 5})), {}},
          {"indices longer off the axis",
           gather(data(), T("idx", {3, 1}, Tensor::INT32), T("out", {3, 1})),
           {"the indices' shape should less or equal than the input' shape except the given axis"}},
          {"indices of another rank",
           gather(data(), T("idx", {2, 3, 1}, Tensor::INT32), T("out", {2, 3})),
           {"the rank of indices and input should be the same"}},
          {"an axis past the rank",
           gather(data(), T("idx", {2, 3}, Tensor::INT32), T("out", {2, 3}), 2),
           {"axis should less than the input rank"}},
          {"an output of higher rank",
           gather(data(), T("idx", {2, 3}, Tensor::INT16), T("out", {2, 3, 1})),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 3, and the maxshape_nhwc shape is 2"}},
          {"int8 indices and an int16 output",
           gather(data(), T("idx", {2, 3}), T("out", {2, 3}, Tensor::INT16)),
           {"idx data type error! expected type: [int16 int32 ], but you provided type : int8",
            "onnx_gather input and output should have the same element type."}},
          {"indices past the size limit of their dimension",
           gather(T("data", {2, 70000}), T("idx", {2, 70000}, Tensor::INT32), T("out", {2, 3})),
           {"L layer, feature size in axis 1 should in range [1, 65536]. But given size 70000",
            "L layer, feature size in axis 1 should in range [1, 65536]. But given size 70000"}},
          {"null output", gather(data(), T("idx", {2, 3}, Tensor::INT32), nullptr), {"Tensor output 0 cannot be null"}},
      });
}

TEST(RollV31CheckerTest, Cases) {
  // The input and output shapes default to the same valid shape, so most cases give only the
  // shifts and the dimensions.
  const auto roll = [](std::vector<int32_t> shifts, std::vector<uint32_t> dims,
                       std::vector<uint32_t> in = {1, 8, 8, 16}, std::vector<uint32_t> out = {1, 8, 8, 16}) {
    return Make<qxir::RollLayer>({T("in", std::move(in))}, {T("out", std::move(out))}, [&](qxir::RollLayer& l) {
      l.shifts = shifts;
      l.dims = dims;
    });
  };
  // A shift of 0 passes and only the negative one is reported. Dimensions run from 0 to rank - 1,
  // so 4 fails for rank 4, and the unsigned maximum is printed as the signed -1. A rank of 0 fails
  // for input and output alike, and the check stops before dimension 5 is compared with a range
  // that would have no members.
  RunCases(RollV31Checker(),
           {
               {"two rolls", roll({0, 3}, {0, 3}), {}},
               {"a dimension past the rank",
                roll({1, 1}, {0, 4}),
                {"dims CHECK failed: dims[1] = 4, not in the range of 0 and 3"}},
               {"a dimension that reads as -1",
                roll({1}, {UINT32_MAX}),
                {"dims CHECK failed: dims[0] = -1, not in the range of 0 and 3"}},
               {"lengths differ, a negative shift",
                roll({1, -1}, {2}),
                {"Roll input shifts and dims should have equal size.",
                 "Roll input shifts should larger than zero in v31 checker."}},
               {"a rank-0 input has no dimension to roll along",
                roll({1}, {5}, {}, {}),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
                 "is 0, and the maxshape_nhwc shape is 0",
                 "L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
                 "is 0, and the maxshape_nhwc shape is 0"}},
               {"an output of higher rank",
                roll({1}, {1}, {1, 8}, {1, 8, 1}),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
                 "is 3, and the maxshape_nhwc shape is 2"}},
               {"null output", Make<qxir::RollLayer>({T("in", kNhwc)}, {nullptr}), {"Tensor output 0 cannot be null"}},
           });
}

TEST(V31GatherCheckersPropertyTest, RandomLayersRecordOrPass) {
  // The fixed seed makes a failing round repeatable. The layers share one stream of numbers, so an
  // added or removed draw changes the layers that come after it.
  RandomLayers random(20240601);
  // One const instance of each checker serves all rounds; the results of a round go into its
  // manager.
  const CropV31Checker crop;
  const TileV31Checker tile;
  const CorrelationV31Checker correlation;
  const SCorrelationV31Checker scorrelation;
  const ScatterV31Checker scatter;
  const GatherV31Checker gather;
  const OnnxGatherV31Checker onnx_gather;
  const GatherElementsV31Checker gather_elements;
  const RollV31Checker roll;
  // Mixes draws limited by Below(10), which can satisfy the parameter tests, with arbitrary
  // values. A negative value becomes a large unsigned number in the cast and so exercises the
  // overflow cases.
  const auto random_u32 = [&] { return random.Chance(50) ? random.Below(10) : static_cast<uint32_t>(random.Value()); };
  // Generic in the layer type because both correlation layers have these fields. A true
  // is_multiply is favoured so that this one flag doesn't reject half of the layers.
  const auto set_correlation = [&](auto& l) {
    l.kernel_size = random_u32();
    l.max_displacement = random_u32();
    l.stride1 = random_u32();
    l.stride2 = random_u32();
    l.pad_size = random_u32();
    l.is_multiply = random.Chance(80);
  };
  // Each round raises exactly one of the two counters.
  int passed = 0, recorded = 0;
  // 4500 rounds over nine kinds of layer give 500 of each. A new kind needs a larger divisor, a
  // case of its own and a look at the bounds at the end.
  for (int round = 0; round < 4500; ++round) {
    std::shared_ptr<qxir::Layer> layer;
    // Points at one of the checkers declared before the loop and owns nothing. Each branch,
    // including the default, sets both pointers before they are used.
    const V31Checker* checker = nullptr;
    // Comes before the round's tensors and lists are drawn, and has to stay ahead of them.
    random.NewLayer();
    switch (round % 9) {
      case 0:
        layer = Make<qxir::CropLayer>(random.Tensors(1), random.Tensors(1),
                                      [&](qxir::CropLayer& l) { l.rect = random.List<uint32_t>(); });
        checker = &crop;
        break;
      case 1:
        layer = Make<qxir::TileLayer>(random.Tensors(1), random.Tensors(1));
        checker = &tile;
        break;
      case 2:
        layer = Make<qxir::Correlation>(random.Tensors(2), random.Tensors(1), set_correlation);
        checker = &correlation;
        break;
      case 3:
        layer = Make<qxir::SCorrelation>(random.Tensors(2), random.Tensors(1), [&](qxir::SCorrelation& l) {
          // Fills the fields shared with the plain correlation first; the lines after it add only
          // the shifts and the scale.
          set_correlation(l);
          l.inter_right_shift = random_u32();
          l.accu_right_shift = random.List<int8_t>();
          l.output_scale = random.List<int32_t>();
          l.output_right_shift = random.List<int8_t>();
        });
        checker = &scorrelation;
        break;
      case 4:
        layer = Make<qxir::ScatterLayer>(random.Tensors(2), random.Tensors(1));
        checker = &scatter;
        break;
      case 5:
        layer = Make<qxir::GatherLayer>(random.Tensors(1), random.Tensors(2), [&](qxir::GatherLayer& l) {
          l.voxel_size = random.List<float>();
          l.coors_range = random.List<float>();
          l.norm_range = random.List<float>();
          l.norm_dims = random.List<int32_t>();
          l.use_max = random.Chance(80);
        });
        checker = &gather;
        break;
      case 6:
        layer = Make<qxir::OnnxGatherLayer>(random.Tensors(2), random.Tensors(1),
                                            [&](qxir::OnnxGatherLayer& l) { l.axis_ = random_u32(); });
        checker = &onnx_gather;
        break;
      case 7:
        layer = Make<qxir::GatherElementsLayer>(random.Tensors(2), random.Tensors(1),
                                                [&](qxir::GatherElementsLayer& l) { l.axis_ = random_u32(); });
        checker = &gather_elements;
        break;
      // Takes the remainder 8, the only one without a case label.
      default:
        layer = Make<qxir::RollLayer>(random.Tensors(1), random.Tensors(1), [&](qxir::RollLayer& l) {
          l.shifts = random.List<int32_t>();
          l.dims = random.List<uint32_t>();
        });
        checker = &roll;
        break;
    }
    // A new manager for each round keeps messages of earlier layers out of the count below. The
    // last two flags are drawn at random, so the layers meet all four combinations of them.
    V31CheckerManager manager({}, {}, random.Chance(50), random.Chance(50));
    checker->Check(*layer, manager);
    // Random layers have no list of expected messages, so this tests the manager's state in
    // general; the exact texts are covered by the tests above.
    ExpectOnlyMessages(manager);
    // The conditional yields one of the two variables itself, not a copy, so the increment reaches
    // the counter.
    ++(manager.layer_messages.empty() ? passed : recorded);
  }
  // The random layers reach both outcomes.
  EXPECT_GT(passed, 100);
  // The counters add up to 4500, so the two bounds hold when between 101 and 4399 layers pass.
  // They guard against a generator that yields only valid or only broken layers, but they count
  // all nine kinds together and not each one.
  EXPECT_GT(recorded, 100);
}

}  // namespace
}  // namespace qxdk::checker
