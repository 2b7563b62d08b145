// The data-movement and index-driven evaluators against hand-worked small tensors: each output
// element must come from the input element the layer names, and shapes the layer does not
// produce are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;
constexpr auto kInt8 = qxir::Tensor::INT8;

// Names the layer "l", which is why the expected error texts in this file begin with "ERROR: layer
// l". Tensors are passed as shared pointers, so one tensor such as pair or wide can feed several
// layers; settings such as perm or factor are assigned on the returned layer before it runs.
template <class Kind>
std::shared_ptr<Kind> Make(std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
  return std::make_shared<Kind>("l", std::move(inputs), std::move(outputs));
}

// Fills count consecutive integers from first: Iota(6) gives 1 to 6, Iota(16, 0) gives 0 to 15.
// With the default start of 1, a zero in a result cannot be mistaken for a copied element, which
// the scatter case relies on.
Ints Iota(int count, int first = 1) {
  Ints ints(static_cast<std::size_t>(count));
  std::iota(ints.begin(), ints.end(), first);
  return ints;
}

struct Case {
  const char* name;
  LayerPtr layer;
  std::vector<Given> inputs;
  Ints want;
  // Index of the output tensor that is compared. It matters for layers with two outputs, such as
  // the split and top-k cases, which need one entry per output; entries that leave it out compare
  // output 0.
  std::size_t output = 0;
};

TEST(MovementEvalTest, RearrangementsCopyTheElementsTheLayerNames) {
  auto x = Tensor("x", {1, 2, 3, 1});  // rows 1 2 3 / 4 5 6
  // Swapping axes 1 and 2 turns two rows of three into three rows of two: the columns 1 4, 2 5 and
  // 3 6 become the rows. This perm is its own inverse, so the case holds whichever way perm is
  // read.
  auto transpose = Make<qxir::TransposeLayer>({x}, {Tensor("t", {1, 3, 2, 1})});
  transpose->perm = {0, 2, 1, 3};
  // The concat case joins these along the last axis, 1 + 2 = 3 channels. Position w = 0 takes 1
  // from a and 3, 4 from b; w = 1 takes 2 and 5, 6, so the inputs alternate in memory rather than
  // follow one another.
  auto a = Tensor("a", {1, 1, 2, 1});
  auto b = Tensor("b", {1, 1, 2, 2});
  // The split case cuts the three rows into one and two, the extents of its output tensors: 1 2
  // goes to the first part, 3 4 5 6 to the second.
  auto s = Tensor("s", {1, 3, 1, 2});
  auto column = Tensor("column", {1, 4, 2, 1});  // rows 1 2 / 3 4 / 5 6 / 7 8
  auto slice = Make<qxir::SliceLayer>({column}, {Tensor("sl", {1, 2, 2, 1})});
  // Ends are exclusive: along axis 1, begin 1, end 4 and step 2 select rows 1 and 3, which hold 3
  // 4 and 7 8. The other axes are taken whole.
  slice->begin = {0, 1, 0, 0};
  slice->end = {1, 4, 2, 1};
  slice->step = {1, 2, 1, 1};
  auto short_slice = Make<qxir::SliceLayer>({column}, {Tensor("sl", {1, 2, 2, 1})});
  short_slice->begin = {1, 0, 0};  // aligned with the three innermost axes
  short_slice->end = {4, 2, 1};
  short_slice->step = {2, 1, 1};
  auto map = Tensor("map", {1, 3, 4, 1});  // rows 1..4 / 5..8 / 9..12
  auto crop = Make<qxir::CropLayer>({map}, {Tensor("cr", {1, 1, 2, 1})});
  // x2 and y2 are exclusive, so the rectangle is 3 - 1 = 2 wide and 2 - 1 = 1 high. Row 1 holds 5
  // to 8, and its columns 1 and 2 give 6 and 7.
  crop->rect = {1, 1, 3, 2};  // x1, y1, x2, y2
  auto pair = Tensor("pair", {1, 1, 2, 1});
  auto pad = Make<qxir::PadLayer>({pair}, {Tensor("pd", {1, 2, 3, 1})});
  // One row is added before h and one column after w, so the 1 x 2 input becomes 2 x 3: a row of 9
  // 9 9, then 5 6 9.
  pad->pad_before = {0, 1, 0, 0};
  pad->pad_after = {0, 0, 1, 0};
  pad->constant_value = 9;
  // A copy of pad with the same tensors and amounts, so only the mode differs. The added cells
  // repeat the nearest input element, giving 5 6 6 twice, and the constant 9 does not appear.
  auto edge = std::make_shared<qxir::PadLayer>(*pad);
  edge->mode = qxir::PadLayer::EDGE;
  auto row = Tensor("row", {1, 1, 4, 1});
  auto roll = Make<qxir::RollLayer>({row}, {Tensor("ro", {1, 1, 4, 1})});
  // Along w, the element at i moves to (i + 1) mod 4, so the last one, 4, wraps to the front. The
  // copy with shift -1 moves elements the other way and wraps the 1 to the end.
  roll->shifts = {1};
  roll->dims = {2};
  auto roll_back = std::make_shared<qxir::RollLayer>(*roll);
  roll_back->shifts = {-1};
  auto upsample = Make<qxir::NearestUpsample>({pair}, {Tensor("up", {1, 2, 4, 1})});
  upsample->factor = {2, 2};
  auto old_upsample = Make<qxir::NearestUpsample>({pair}, {Tensor("up3", {1, 3, 6, 1})});
  // Only the single factor is set here, and it applies to both h and w: the 1 x 2 input becomes 3
  // x 6, with each element repeated three times along the row and the row repeated three times.
  old_upsample->deprecated_factor = 3;
  auto three = Tensor("three", {1, 1, 1, 3});
  auto shuffle = Make<qxir::ShuffleLayer>({three}, {Tensor("sh", {1, 1, 1, 3})});
  // Output channel i reads input channel shuffle_index[i], so 10 20 30 becomes 30 10 20. Reading
  // the list as destinations would give 20 30 10, so this case tells the two directions apart.
  shuffle->shuffle_index = {2, 0, 1};
  // A 2 x 4 map (rows 1..4 / 5..8) in 2 x 2 blocks: phase (r, s) takes rows r, columns s, s + 2.
  auto wide = Tensor("wide", {1, 2, 4, 1});
  // The phase becomes the batch index, r * 2 + s: batches 0 to 3 hold 1 3, 2 4, 5 7 and 6 8.
  auto to_batch = Make<qxir::SpaceToBatchLayer>({wide}, {Tensor("sb", {4, 1, 2, 1})});
  to_batch->factor = {2, 2};
  auto batched = Tensor("batched", {4, 1, 2, 1});
  // The inverse of to_batch: its input values are the ones the space to batch case expects, and
  // its result is the original 1 to 8.
  auto to_space = Make<qxir::BatchToSpaceLayer>({batched}, {Tensor("bs", {1, 2, 4, 1})});
  to_space->factor = {2, 2};
  // Space to depth over the same map: channel block i * 2 + j holds row i, column j of each block.
  auto stack = Make<qxir::ReshapeLayer>({wide}, {Tensor("st", {1, 1, 2, 4})});
  // The mode stays at its default here. The left block holds 1 2 over 5 6 and the right one 3 4
  // over 7 8, so the two output positions hold 1 2 5 6 and 3 4 7 8.
  stack->factor = {2, 2};
  auto depth = Tensor("depth", {1, 1, 2, 4});
  auto unstack = Make<qxir::ReshapeLayer>({depth}, {Tensor("us", {1, 2, 4, 1})});
  // Mode 1 undoes the stacking above: the four channels of each position spread back into a 2 x 2
  // block, restoring 1 to 8.
  unstack->mode = 1;
  unstack->factor = {2, 2};
  // The interleaved forms over two channels: stacking puts channel c of block b at c * 4 + b, and
  // unfolding reads block b, channel c from input channel c * 4 + b.
  auto pixels = Tensor("pixels", {1, 2, 2, 2});  // (h, w, c) holds (h * 2 + w) * 2 + c + 1
  auto stack_interleaved = Make<qxir::ReshapeLayer>({pixels}, {Tensor("si", {1, 1, 1, 8})});
  // Mode 6 groups by input channel first: channel 0 of the four pixels gives 1 3 5 7, then channel
  // 1 gives 2 4 6 8.
  stack_interleaved->mode = 6;
  stack_interleaved->factor = {2, 2};
  auto deep = Tensor("deep", {1, 1, 1, 8});
  auto unfold = Make<qxir::ReshapeLayer>({deep}, {Tensor("uf", {1, 2, 2, 2})});
  // With 1 to 8 as input, output pixel b takes channels b and 4 + b: pixel 0 holds 1 5, pixel 1
  // holds 2 6, and so on.
  unfold->mode = 2;
  unfold->factor = {2, 2};
  auto four = Tensor("four", {1, 1, 1, 4});
  auto unfold_wide = Make<qxir::ReshapeLayer>({four}, {Tensor("uw", {1, 1, 2, 2})});
  unfold_wide->mode = 2;
  // The unequal factor fixes its order as h, then w: the output is one row of two pixels. A block
  // has two positions, so channel c of position b reads input channel c * 2 + b, giving 1 3 and 2
  // 4.
  unfold_wide->factor = {1, 2};
  // Windows of 2 x 2 over a 4 x 4 map numbered 0..15.
  auto square = Tensor("square", {1, 4, 4, 1});
  auto partition = Make<qxir::ReshapeLayer>({square}, {Tensor("wp", {4, 2, 2, 1})});
  // No window size is set on the layer; the 2 x 2 extent shows only in the output shape, whose
  // batch axis counts the four windows. They run left to right, then down: the first holds 0 1 4
  // 5, the second 2 3 6 7.
  partition->mode = 4;
  auto windows = Tensor("windows", {4, 2, 2, 1});
  auto reverse = Make<qxir::ReshapeLayer>({windows}, {Tensor("wr", {1, 4, 4, 1})});
  reverse->mode = 5;
  auto cast = Make<qxir::ReshapeLayer>({wide}, {Tensor("rc", {1, 1, 1, 8})});
  // Mode 3 changes the shape only: the elements keep their order in memory, as they do in the view
  // below, which even drops to one axis.
  cast->mode = 3;
  auto view = Make<qxir::ViewLayer>({wide}, {Tensor("v", {8})});
  view->shape = {8};
  const Ints partitioned = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

  // Expected values are listed in memory order, the last axis fastest. The tile layer gets no
  // repeat counts: its output shape, twice the input along h and w, implies them.
  const Case kCases[] = {
      {"transpose h and w", transpose, {{x, Iota(6)}}, {1, 4, 2, 5, 3, 6}},
      {"concat along c",
       Make<qxir::ConcatLayer>({a, b}, {Tensor("c", {1, 1, 2, 3})}),
       {{a, {1, 2}}, {b, {3, 4, 5, 6}}},
       {1, 3, 4, 2, 5, 6}},
      {"split along h, first part",
       Make<qxir::SplitLayer>({s}, {Tensor("p", {1, 1, 1, 2}), Tensor("q", {1, 2, 1, 2})}),
       {{s, Iota(6)}},
       {1, 2},
       0},
      {"split along h, second part",
       Make<qxir::SplitLayer>({s}, {Tensor("p", {1, 1, 1, 2}), Tensor("q", {1, 2, 1, 2})}),
       {{s, Iota(6)}},
       {3, 4, 5, 6},
       1},
      {"slice every second row", slice, {{column, Iota(8)}}, {3, 4, 7, 8}},
      {"slice with short lists", short_slice, {{column, Iota(8)}}, {3, 4, 7, 8}},
      {"crop", crop, {{map, Iota(12)}}, {6, 7}},
      {"pad with a constant", pad, {{pair, {5, 6}}}, {9, 9, 9, 5, 6, 9}},
      {"pad with the edge", edge, {{pair, {5, 6}}}, {5, 6, 6, 5, 6, 6}},
      {"tile", Make<qxir::TileLayer>({pair}, {Tensor("ti", {1, 2, 4, 1})}), {{pair, {1, 2}}}, {1, 2, 1, 2, 1, 2, 1, 2}},
      {"roll right", roll, {{row, {1, 2, 3, 4}}}, {4, 1, 2, 3}},
      {"roll left", roll_back, {{row, {1, 2, 3, 4}}}, {2, 3, 4, 1}},
      {"nearest upsample", upsample, {{pair, {1, 2}}}, {1, 1, 2, 2, 1, 1, 2, 2}},
      {"nearest upsample, single factor",
       old_upsample,
       {{pair, {1, 2}}},
       {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}},
      {"channel shuffle", shuffle, {{three, {10, 20, 30}}}, {30, 10, 20}},
      {"space to batch", to_batch, {{wide, Iota(8)}}, {1, 3, 2, 4, 5, 7, 6, 8}},
      {"batch to space", to_space, {{batched, {1, 3, 2, 4, 5, 7, 6, 8}}}, Iota(8)},
      {"stack neighbours", stack, {{wide, Iota(8)}}, {1, 2, 5, 6, 3, 4, 7, 8}},
      {"upscale consecutive", unstack, {{depth, {1, 2, 5, 6, 3, 4, 7, 8}}}, Iota(8)},
      {"stack neighbours interleaved", stack_interleaved, {{pixels, Iota(8)}}, {1, 3, 5, 7, 2, 4, 6, 8}},
      {"upscale unfold", unfold, {{deep, Iota(8)}}, {1, 5, 2, 6, 3, 7, 4, 8}},
      {"upscale unfold along w", unfold_wide, {{four, Iota(4)}}, {1, 3, 2, 4}},
      {"window partition", partition, {{square, Iota(16, 0)}}, partitioned},
      {"window reverse", reverse, {{windows, partitioned}}, Iota(16, 0)},
      {"reinterpret cast", cast, {{wide, Iota(8)}}, Iota(8)},
      {"view", view, {{wide, Iota(8)}}, Iota(8)},
      {"quantised input",
       Make<qxir::QuantiInputLayer>({pair}, {Tensor("qi", {1, 1, 2, 1})}),
       {{pair, {-7, 7}}},
       {-7, 7}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs, c.output), c.want) << c.name;
}

// Going from int8 to uint8 adds 128 and coming back subtracts it, so 200 becomes 72. Both ends of
// each range are covered, and both tensors keep shift 2, so no rescaling mixes in.
TEST(MovementEvalTest, Int8AndUint8ReinterpretByAdding128) {
  auto s8 = Tensor("s8", {1, 1, 1, 4}, kInt8, {2});
  auto u8 = Tensor("u8", {1, 1, 1, 4}, qxir::Tensor::UINT8, {2});
  EXPECT_EQ(RunLayer(Make<qxir::ConvertBetweenInt8AndUint8Layer>({s8}, {u8}), {{s8, {-128, -1, 0, 127}}}),
            (Ints{0, 127, 128, 255}));
  auto back = Tensor("back", {1, 1, 1, 4}, kInt8, {2});
  EXPECT_EQ(RunLayer(Make<qxir::ConvertBetweenInt8AndUint8Layer>({u8}, {back}), {{u8, {0, 200, 128, 255}}}),
            (Ints{-128, 72, 0, 127}));
}

TEST(MovementEvalTest, RunLengthEncodedOutputsHoldTheInputsValues) {
  // Runs of equal values, uneven runs and both ends of the range: the encoding changes none.
  auto x = Tensor("x", {1, 2, 3, 1}, kInt8, {3});
  auto y = Tensor("y", {1, 2, 3, 1}, kInt8, {3});
  EXPECT_EQ(RunLayer(Make<qxir::RleLayer>({x}, {y}), {{x, {5, 5, 5, -128, 127, 127}}}),
            (Ints{5, 5, 5, -128, 127, 127}));
  // Each refused output differs from x in one property: this one in element type, with the same
  // shape and shift 3, the next in shift alone, 4 against 3. The expected text therefore has a
  // single cause.
  auto wide = Tensor("w", {1, 2, 3, 1}, qxir::Tensor::INT16, {3});
  auto shifted = Tensor("s", {1, 2, 3, 1}, kInt8, {4});
  struct Refusal {
    const char* name;
    TensorPtr output;
    const char* text;
  };
  const Refusal kRefusals[] = {
      {"another element type", wide,
       "ERROR: layer l (RLE): input of element type int8 and output of element type int16: the encoding keeps the "
       "values it encodes"},
      {"another shift", shifted, "ERROR: layer l (RLE): input and output shifts differ in channel 0"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(ErrorOf([&] { RunLayer(Make<qxir::RleLayer>({x}, {r.output}), {{x, Ints(6, 0)}}); }), r.text) << r.name;
  }
}

// A float model input quantised as the runtime quantises an application's input: by shift with
// floor(x * 2^s), by scale with floor(x / v + 0.5), saturated to the output type.
TEST(MovementEvalTest, FloatInputsAreQuantisedByTheOutputsShiftsOrScales) {
  // Feeds real floats to a layer, where the other cases hand integers to RunLayer. The values go
  // into a copy of the input tensor, so the layer's own tensor is not written. Evaluate receives
  // inputs and returns results by tensor name.
  const auto run = [](const LayerPtr& layer, const std::vector<float>& floats) {
    const qxir::Tensor& input = *layer->input_tensors.at(0);
    qxir::Tensor given = input;
    given.SetData(floats.data(), floats.size());
    const Evaluation evaluation = Evaluate({layer}, {{input.name, given}});
    // The qualification matters: evaltest::Ints is the helper that reads a tensor's elements,
    // while plain Ints in this file names the vector alias.
    return evaltest::Ints(evaluation.tensors.at(layer->output_tensors.at(0)->name));
  };
  // Builds a layer for four values laid out as 4 / channels positions of channels each, so
  // channels must divide 4. A scale list selects SQuantiInputLayer and an empty one
  // QuantiInputLayer, which decides the layer kind named in the error texts.
  const auto quanti = [](qxir::Tensor::element_type_t type, std::vector<std::int32_t> shift,
                         std::vector<float> scale = {}, std::uint32_t channels = 1) -> LayerPtr {
    auto out = Tensor("q", {1, 1, 4 / channels, channels}, type, std::move(shift));
    out->scale = std::move(scale);
    auto in = Tensor("data", {1, 1, 4 / channels, channels}, qxir::Tensor::F32);
    if (out->scale.empty()) return Make<qxir::QuantiInputLayer>({in}, {out});
    return Make<qxir::SQuantiInputLayer>({in}, {out});
  };
  struct Quantised {
    const char* name;
    LayerPtr layer;
    std::vector<float> floats;
    Ints want;
  };
  // With shift 1, -1.25 * 2 = -2.5 floors to -3; with scale 0.5, -2.5 + 0.5 gives -2. At shift 3,
  // 100 becomes 800 and saturates to 127, while -16 reaches -128 exactly. Values of two-channel
  // cases alternate between channels: 1.5 gives 1 at shift 0 and 12 at shift 3. The 1e30 input
  // fits no 64-bit integer even after the division by 4, so it has to be clamped before
  // conversion.
  const Quantised kCases[] = {
      {"shift 1 rounds towards negative infinity", quanti(kInt8, {1}), {1.25f, -1.25f, 0.49f, -0.01f}, {2, -3, 0, -1}},
      {"shift saturates to int8", quanti(kInt8, {3}), {100.0f, -100.0f, 15.9f, -16.0f}, {127, -128, 127, -128}},
      {"negative shift", quanti(kInt8, {-2}), {9.0f, -9.0f, 3.0f, 1e30f}, {2, -3, 0, 127}},
      {"one shift per channel", quanti(kInt8, {0, 3}, {}, 2), {1.5f, 1.5f, -0.1f, -0.1f}, {1, 12, -1, -1}},
      {"int16 output", quanti(qxir::Tensor::INT16, {8}), {100.0f, -200.0f, 0.5f, 1e10f}, {25600, -32768, 128, 32767}},
      {"scale 0.5 rounds half up", quanti(kInt8, {}, {0.5f}), {1.25f, -1.25f, 0.2f, -0.3f}, {3, -2, 0, -1}},
      {"one scale per channel", quanti(kInt8, {}, {0.5f, 4.0f}, 2), {1.0f, 1.0f, 300.0f, -1.0f}, {2, 0, 127, 0}},
  };
  for (const Quantised& c : kCases) EXPECT_EQ(run(c.layer, c.floats), c.want) << c.name;

  struct Refusal {
    const char* name;
    LayerPtr layer;
    // Placed first, with three zeros after it, which is why the NaN is reported at element 0. The
    // other refusals come from the shifts or scales, whatever the value.
    float value;
    const char* text;
  };
  const Refusal kRefusals[] = {
      {"no shift", quanti(kInt8, {}), 1.0f, "ERROR: layer l (QuantiInput): tensor q has no shift"},
      {"three shifts for two channels", quanti(kInt8, {1, 2, 3}, {}, 2), 1.0f,
       "ERROR: layer l (QuantiInput): tensor q has 3 shifts for 2 channels (one shift, or one per channel)"},
      {"a zero scale", quanti(kInt8, {}, {0.0f}), 1.0f,
       "ERROR: layer l (SQuantiInput): output q has the scale 0.000000, which is no positive number"},
      {"a NaN", quanti(kInt8, {2}), std::nanf(""), "ERROR: layer l (QuantiInput): input data holds NaN at element 0"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(ErrorOf([&] { run(r.layer, {r.value, 0.0f, 0.0f, 0.0f}); }), r.text) << r.name;
  }
}

// Constant index tensors carry their values themselves, so the cases below supply only the feature
// inputs.
TEST(MovementEvalTest, IndexDrivenKindsFollowTheRuntimeOperators) {
  auto data = Tensor("data", {2, 3});  // rows 1 2 3 / 4 5 6
  auto rows = Constant("rows", {2}, qxir::Tensor::INT32, {1, 0});
  // The axis stays at its default, 0: indices 1, 0 pick whole rows and so swap them. The next
  // layer sets axis 1, where index 2 picks the last column, 3 and 6.
  auto by_row = Make<qxir::OnnxGatherLayer>({data, rows}, {Tensor("g0", {2, 3})});
  auto last = Constant("last", {1}, qxir::Tensor::INT32, {2});
  auto by_column = Make<qxir::OnnxGatherLayer>({data, last}, {Tensor("g1", {2, 1})});
  by_column->axis_ = 1;
  // Along axis 1 of extent 3: 0 reads 0, -1 reads 2, 5 wraps to 2, 1 reads 1.
  auto picks = Constant("picks", {2, 2}, qxir::Tensor::INT32, {0, -1, 5, 1});
  auto elements = Make<qxir::GatherElementsLayer>({data, picks}, {Tensor("ge", {2, 2})});
  // The indices have the output's shape, and each one picks within its own row: row 0 gives 1 and
  // 3, row 1 gives 6 and 5.
  elements->axis_ = 1;
  // The line 3 1 3 2: two largest 3, 3 at 0, 2; two smallest 1, 2 at 1, 3.
  auto line = Tensor("line", {1, 4});
  auto largest =
      Make<qxir::TopKElementsLayer>({line}, {Tensor("tv", {1, 2}), Tensor("ti", {1, 2}, qxir::Tensor::INT32)});
  largest->k = 2;
  largest->dim = 1;
  // The copy keeps k, dim and both output tensors and flips only the direction. In the first
  // layer, equal values come out in order of position, 0 before 2.
  auto smallest = std::make_shared<qxir::TopKElementsLayer>(*largest);
  smallest->largest = false;
  // Rows 1 2 / 3 4 / 5 6 scattered by records (n, k, h, w): (0, 0, 0, 2) takes row 0; h = -1 is
  // skipped without a row; (0, 0, 1, 1) takes row 1; (0, 0, 0, 0) takes row 2, written last.
  auto features = Tensor("features", {3, 2});
  auto records = Constant("records", {4, 4}, qxir::Tensor::INT32, {0, 0, 0, 2, 0, 0, -1, 0, 0, 0, 1, 1, 0, 0, 0, 0});
  // The output has h = 2, w = 3 and two channels, so a row lands at offset (h * 3 + w) * 2: row 0
  // at 4, row 1 at 8, row 2 at 0. Cells that no record names stay 0.
  auto scatter = Make<qxir::ScatterLayer>({features, records}, {Tensor("sc", {1, 2, 3, 2})});

  const Case kCases[] = {
      {"gather rows", by_row, {{data, Iota(6)}}, {4, 5, 6, 1, 2, 3}},
      {"gather a column", by_column, {{data, Iota(6)}}, {3, 6}},
      {"gather elements", elements, {{data, Iota(6)}}, {1, 3, 6, 5}},
      {"top 2 values", largest, {{line, {3, 1, 3, 2}}}, {3, 3}, 0},
      {"top 2 positions", largest, {{line, {3, 1, 3, 2}}}, {0, 2}, 1},
      {"bottom 2 values", smallest, {{line, {3, 1, 3, 2}}}, {1, 2}, 0},
      {"bottom 2 positions", smallest, {{line, {3, 1, 3, 2}}}, {1, 3}, 1},
      {"scatter", scatter, {{features, Iota(6)}}, {5, 6, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs, c.output), c.want) << c.name;
}

TEST(MovementEvalTest, RefusesShapesAndIndicesTheLayersDoNotDefine) {
  auto a = Tensor("a", {1, 1, 2, 1});
  auto b = Tensor("b", {1, 2, 2, 2});
  auto unknown_mode = Make<qxir::ReshapeLayer>({a}, {Tensor("r", {1, 2, 4, 1})});
  unknown_mode->mode = 7;
  unknown_mode->factor = {2, 2};
  auto slice = Make<qxir::SliceLayer>({a}, {Tensor("s", {1, 1, 2, 1})});
  // A single entry aligns with the innermost axis, axis 3. Its extent is 1, so starting at 1
  // leaves no elements, while the output expects one.
  slice->begin = {1};
  auto data = Tensor("data", {3});
  // Index 3 is one past the last of three elements. This kind refuses it, whereas
  // GatherElementsLayer wraps large indices, as the 5 in the test above shows, and refuses only
  // those below minus the extent, here -4 against -3.
  auto beyond = Make<qxir::OnnxGatherLayer>({data, Constant("i", {1}, qxir::Tensor::INT32, {3})}, {Tensor("g", {1})});
  auto below =
      Make<qxir::GatherElementsLayer>({data, Constant("j", {1}, qxir::Tensor::INT32, {-4})}, {Tensor("e", {1})});
  auto too_many = Make<qxir::TopKElementsLayer>({data}, {Tensor("t", {4})});
  too_many->k = 4;

  struct Refusal {
    const char* name;
    LayerPtr layer;
    const char* text;
  };
  const Refusal kRefusals[] = {
      {"concat along two axes", Make<qxir::ConcatLayer>({a, b}, {Tensor("c", {1, 2, 4, 2})}),
       "ERROR: layer l (Concat): output c of shape [1, 2, 4, 2] differs from input a of shape [1, 1, 2, 1] in other "
       "than one dimension"},
      {"reshape of no mode", unknown_mode, "ERROR: layer l (Reshape): mode 7 has no element order the reference knows"},
      {"slice of another extent", slice, "ERROR: layer l (Slice): axis 3 slices 0 elements, output s holds 1"},
      {"gather index beyond the data", beyond, "ERROR: layer l (OnnxGather): index 3 lies outside 0 to 2"},
      {"gather elements index below -extent", below, "ERROR: layer l (GatherElements): index -4 lies below -3"},
      {"top k beyond the line", too_many, "ERROR: layer l (TopK): k 4 is not within 1 to the 3 elements along dim 0"},
  };
  for (const Refusal& r : kRefusals) {
    // The same three inputs are offered to every case, although a layer reads only the ones it was
    // built with. One table can thus cover layers with different inputs.
    EXPECT_EQ(ErrorOf([&] { RunLayer(r.layer, {{a, {1, 2}}, {b, Iota(8)}, {data, {1, 2, 3}}}); }), r.text) << r.name;
  }
}

// A voxel gather of a grid of 4 x 2 x 1 unit cells with 2 voxels of 2 point slots: the first two
// points share cell (0, 0, 0), the third opens cell (3, 1, 0), the fourth finds its voxel full, the
// fifth lies outside the grid, and the sixth would open a third voxel, which ends the cloud before
// the seventh joins voxel 1. x and y are normalised by norm_range to [0, 4) and [0, 2).
TEST(MovementEvalTest, VoxelGatherNumbersCellsInOrderAndQuantisesTheKeptPoints) {
  const std::vector<float> cloud = {0.5f, 0.5f, 0.5f, 0.25f, 0.9f, 0.2f,  0.1f, -0.5f, 3.5f, 1.5f,
                                    0.5f, 1.0f, 0.1f, 0.1f,  0.1f, 0.75f, -1.f, 0.f,   0.f,  0.f,
                                    2.5f, 0.5f, 0.5f, 0.5f,  3.2f, 1.1f,  0.2f, 0.5f};
  auto points = Tensor("points", {7, 4}, qxir::Tensor::F32);
  qxir::Tensor given = *points;
  // The tensor is declared without contents, so the buffer is sized first: 28 floats of 4 bytes
  // each, which SetFloat then fills by element index.
  given.data.assign(cloud.size() * 4, 0);
  for (std::size_t i = 0; i < cloud.size(); ++i) SetFloat(given, i, cloud[i]);

  struct Quantisation {
    const char* name;
    std::vector<std::int32_t> shift;
    std::vector<float> scale;
    Ints features;
  };
  // Shift 7: floor(v * 128), so 0.225 * 128 = 28.8 gives 28; scale 1/128: floor(v * 128 + 0.5) gives
  // 29. The intensity 1.0 saturates to 127 either way.
  const Quantisation kQuantisations[] = {
      {"shift", {7}, {}, {16, 32, 64, 32, 28, 12, 12, -64, 112, 96, 64, 127, 0, 0, 0, 0}},
      {"scale", {}, {1.0f / 128}, {16, 32, 64, 32, 29, 13, 13, -64, 112, 96, 64, 127, 0, 0, 0, 0}},
  };
  for (const Quantisation& q : kQuantisations) {
    // The axes after the first are max_voxel, max_points and the four values of a point; coords
    // has one row per voxel. These extents must change together with max_voxel and max_points
    // below.
    auto features = Tensor("features", {1, 2, 2, 4}, kInt8, q.shift);
    features->scale = q.scale;
    auto gather = Make<qxir::GatherLayer>({points}, {features, Tensor("coords", {2, 4}, qxir::Tensor::INT32)});
    gather->voxel_size = {1.f, 1.f, 1.f};
    // Lower bounds of x, y, z, then the upper bounds. Divided by the unit voxel size they give the
    // grid of 4 x 2 x 1 cells.
    gather->coors_range = {0.f, 0.f, 0.f, 4.f, 2.f, 1.f};
    gather->max_points = 2;
    gather->max_voxel = 2;
    gather->norm_dims = {0, 1};
    // The minima of the listed dims, then their maxima. For the second point, x = 0.9 gives 0.9 /
    // 4 = 0.225 and y = 0.2 gives 0.2 / 2 = 0.1; z and the intensity are quantised as they are.
    gather->norm_range = {0.f, 0.f, 4.f, 2.f};
    const Evaluation result = Evaluate({gather}, {{"points", given}});
    // Voxel 0 keeps two points and voxel 1 only one, so the last four values, its unused slot, are
    // 0.
    EXPECT_EQ(evaltest::Ints(result.tensors.at("features")), q.features) << q.name;
    // Rows 0, cz, cy, cx.
    EXPECT_EQ(evaltest::Ints(result.tensors.at("coords")), (Ints{0, 0, 0, 0, 0, 0, 1, 3})) << q.name;
  }

  // A voxel never opened keeps the row 0, -1, -1, -1; points of another type are refused.
  auto features = Tensor("features", {1, 3, 2, 4}, kInt8, {0});
  auto gather = Make<qxir::GatherLayer>({points}, {features, Tensor("coords", {3, 4}, qxir::Tensor::INT32)});
  gather->voxel_size = {1.f, 1.f, 1.f};
  // The range now holds one unit cell. The first two points fill its voxel, the fourth finds it
  // full and the rest lie outside, so only one of the three voxels opens.
  gather->coors_range = {0.f, 0.f, 0.f, 1.f, 1.f, 1.f};
  gather->max_points = 2;
  gather->max_voxel = 3;
  const Evaluation one = Evaluate({gather}, {{"points", given}});
  EXPECT_EQ(evaltest::Ints(one.tensors.at("coords")), (Ints{0, 0, 0, 0, 0, -1, -1, -1, 0, -1, -1, -1}));
  auto bytes = Tensor("bytes", {7, 4});
  // No grid setting is given here; the element type of the points alone has to lead to the
  // refusal.
  auto int8_cloud = Make<qxir::GatherLayer>({bytes}, {features, Tensor("coords", {3, 4}, qxir::Tensor::INT32)});
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(int8_cloud, {{bytes, Ints(28, 0)}});
            }),
            "ERROR: layer l (Gather): points bytes have element type int8; the points of a cloud are float32");
}

}  // namespace
}  // namespace qxdk::reference
