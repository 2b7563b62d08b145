// The second-generation detection post-process checkers: exact messages of RCNN and one-stage
// post-process layers, and random layers of both kinds.
#include <gtest/gtest.h>

#include <functional>

#include "checker/tests/v31_layer_check.h"
#include "checker/v31_checkers.h"
#include "qxir/detection_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;

// Checks the messages that the two detection post-process checkers record. A table row takes a
// layer from MakeRcnn or MakeDpp, applies its `change` and passes the result with the expected
// messages to ExpectMessages; an empty list means that the check must find nothing. Both builders
// give a passing layer by default, so a row's messages follow from its own edits, and a row that
// breaks several things at once shows which tests still run after a finding. The last test sends
// 8000 random layers of both kinds through fresh managers.
constexpr auto kInt8 = Tensor::INT8;
constexpr auto kInt16 = Tensor::INT16;
constexpr auto kInt32 = Tensor::INT32;
constexpr auto kF32 = Tensor::F32;

// 300 proposals of one image, 80 classes, 100 boxes kept, with the image information.
qxir::RcnnPostProcessLayer MakeRcnn() {
  // The sizes depend on one another: 1 image x 300 proposals gives the leading 300 of scores and
  // deltas, 80 classes plus one give 81, and 81 x 4 gives 324. Change one and the others must
  // follow, or the unedited row stops passing.
  return qxir::RcnnPostProcessLayer(
      "rcnn",
      {MakeTensor("boxes", {1, 300, 6}, kInt32), MakeTensor("scores", {300, 1, 1, 81}, kF32),
       MakeTensor("deltas", {300, 1, 1, 324}, kF32), MakeTensor("info", {1, 1, 1, 2}, kInt32)},
      {MakeTensor("out0", {1, 100, 6}, kInt16), MakeTensor("out1", {1, 100, 6}, kF32)});
}

// A wrong input count or a wrong rank leaves a single message, while type and shape findings add
// up within one check.
TEST(RcnnPostProcessV31CheckerTest, RanksTypesAndShapes) {
  struct Case {
    const char* name;
    // Runs on the finished layer, so it can break what the constructor was given: drop an input,
    // null a tensor or alter its shape.
    std::function<void(qxir::RcnnPostProcessLayer&)> change;
    Messages expected;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, {}},
      {"three inputs",
       [](auto& l) { l.input_tensors.pop_back(); },
       {"rcnn layer, number of input should be: 4, number of output should be: 2. But the number of input is: 3, and "
        "the number of output is: 2"}},
      // An empty fourth input is no image information: its tests are skipped.
      {"no image information", [](auto& l) { l.input_tensors[3] = nullptr; }, {}},
      {"out1 of rank 4",
       [](auto& l) {
         // Boxes of type f32 draw a message of their own in the element types row. None is
         // expected here, which shows that a wrong rank ends the check before the types are
         // tested.
         l.output_tensors[1]->shape = {1, 100, 6, 1};
         l.input_tensors[0]->element_type = kF32;
       },
       {"rcnnlayer, the shape of bbox_tensor should be 3, the shape of bbox_score should be 4, the shape of "
        "bbox_deltas should be 4, and the shape of out0 should be 3, the shape out out1should be 3, but the shape of "
        "bbox_tensor is 3 the shape of bbox_score is 4 the shape of bbox_deltas is 4 the shape of out0 is 3 the shape "
        "of out1 is 4"}},
      {"scores 300x81x1x1",
       [](auto& l) {
         // Still rank 4 and still 300 x 81 values, so only the place of the class dimension is
         // wrong: it must be the last one.
         l.input_tensors[1]->shape = {300, 81, 1, 1};
       },
       {"bbox_score shape should [batch_num*bbox_num, 1, 1, class_num+1], but 300x81x1x1 provided."}},
      {"out1 keeps 50 boxes",
       [](auto& l) {
         // Both outputs still end in 6 and out0 is untouched, so only the comparison of the two
         // shapes can fail.
         l.output_tensors[1]->shape = {1, 50, 6};
       },
       {"out0 and out1 shape have the same shape"}},
      {"element types",
       [](auto& l) {
         // Five wrong types give five messages, so a type finding does not stop the next type
         // test. The accepted sets differ: int32 is good for boxes, scores and deltas but wrong
         // for both outputs, where out0 takes int16 and out1 takes f32.
         l.input_tensors[0]->element_type = kF32;
         l.input_tensors[1]->element_type = kInt16;
         l.input_tensors[2]->element_type = Tensor::UINT8;
         l.output_tensors[0]->element_type = kInt32;
         l.output_tensors[1]->element_type = kInt32;
       },
       {"bbox_tensor (boxes) ElementType CHECK failed: f32 == int32",
        "output (scores) ElementType CHECK failed: int16 not in the range of { int32   f32   }",
        "output (deltas) ElementType CHECK failed: uint8 not in the range of { int32   f32   }",
        "out0 (out0) ElementType CHECK failed: int32 == int16", "out1 (out1) ElementType CHECK failed: int32 == f32"}},
      {"box widths and delta shape",
       [](auto& l) {
         // The box width must be 6; the box count of 300 stays, so the other sizes still agree
         // with it.
         l.input_tensors[0]->shape = {1, 300, 5};
         // The last size, 324, is right; the 2 in second place is enough to fail the shape.
         l.input_tensors[2]->shape = {300, 2, 1, 324};
         l.output_tensors[0]->shape = {1, 100, 5};
         // Follows out0 to width 5 so that the two outputs stay equal. Otherwise the same-shape
         // message would join the three expected ones.
         l.output_tensors[1]->shape = {1, 100, 5};
       },
       {"bbox_tensor shape should [batch_num, box_num, 6], but 1x300x5 provided.",
        "bbox_deltas shape should [batch_num*bbox_num, 1, 1, (class_num+1)*4], but 300x2x1x324 provided.",
        "out0 shape should [batch_num, nms_top_n, 6], but 1x100x5 provided."}},
      {"image information of rank 3",
       [](auto& l) {
         // Holds the same two values as 1x1x1x2, but the rank is tested first and by itself, apart
         // from the joint rank message of the other tensors.
         l.input_tensors[3]->shape = {1, 1, 2};
       },
       {"rcnnlayer the shape of im_info should be 4, but the shape is3"}},
      {"image information 1x1x2x2 f32",
       [](auto& l) {
         // Keeping rank 4 gets the tensor past the rank test, so that both the type test and the
         // shape test are reached.
         l.input_tensors[3]->shape = {1, 1, 2, 2};
         l.input_tensors[3]->element_type = kF32;
       },
       {"im_info (info) ElementType CHECK failed: f32 == int32",
        "im_info shape should [N, 1, 1 ,2], but 1x1x2x2 provided."}},
      {"null out1", [](auto& l) { l.output_tensors[1] = nullptr; }, {"Tensor output 1 cannot be null"}},
  };
  for (const Case& c : cases) {
    // A new layer for each row: `change` writes into the tensors themselves, and a layer shared
    // between rows would carry one row's damage into the next.
    qxir::RcnnPostProcessLayer layer = MakeRcnn();
    c.change(layer);
    ExpectMessages(RcnnPostProcessV31Checker(), layer, c.expected, c.name);
  }
}

// A one-stage post-process over `features` feature maps, 15 anchors, the exponent table, no
// image information and stable sorting.
qxir::DetectionPostProcessLayer MakeDpp(size_t features = 1) {
  // The order fixes the indexes used in the rows below: feature maps first, then anchors,
  // exponents and image information. With one feature map these last three are inputs 1, 2 and 3.
  std::vector<TensorPtr> inputs;
  for (size_t i = 0; i < features; ++i) inputs.push_back(MakeTensor("f" + std::to_string(i), {1, 64, 64, 8}));
  inputs.push_back(MakeTensor("anchors", {15, 4}, kInt32));
  inputs.push_back(MakeTensor("exp", {256}, kInt32));
  // The empty slot still counts as an input, so a layer has `features` + 3 of them.
  inputs.push_back(nullptr);
  qxir::DetectionPostProcessLayer layer("dpp", inputs, {MakeTensor("out", {1, 100, 6}, kInt16)});
  // Needed for a layer that passes: with stable sorting off the checker records the message held
  // in kStable below.
  layer.attr.stable_sort = true;
  return layer;
}

TEST(DetectioPostProcessV31CheckerTest, FeatureCountTablesAndOutput) {
  const std::string kStable = "In Detection Post Process layer, V31 only support stable sort.";
  struct Case {
    const char* name;
    // Each row holds its own layer because the number of feature maps is chosen when the layer is
    // built, not by `change`.
    qxir::DetectionPostProcessLayer layer;
    std::function<void(qxir::DetectionPostProcessLayer&)> change;
    Messages expected;
  };
  const auto keep = [](qxir::DetectionPostProcessLayer&) {};
  // Also serves as a probe. Combined with a fault that ends the check early, it must not add
  // kStable to the expected messages; if the check went on, the row would fail.
  const auto unstable = [](qxir::DetectionPostProcessLayer& l) { l.attr.stable_sort = false; };
  // The feature count is the number of inputs less three in unsigned 32-bit arithmetic: nine
  // inputs give 6, and two give 2 - 3 = 4294967295, which is reported as above the range like any
  // other large count.
  const Case cases[] = {
      {"one feature map", MakeDpp(1), keep, {}},
      {"five feature maps", MakeDpp(5), keep, {}},
      {"three inputs", MakeDpp(0), unstable, {"Feature number CHECK failed: 0 not in the range of [1, 5]"}},
      {"nine inputs", MakeDpp(6), unstable, {"Feature number CHECK failed: 6 not in the range of [1, 5]"}},
      {"two inputs",
       MakeDpp(0),
       [](auto& l) { l.input_tensors.pop_back(); },
       {"Feature number CHECK failed: 4294967295 not in the range of [1, 5]"}},
      {"not stable", MakeDpp(1), unstable, {kStable}},
      {"bad feature maps",
       MakeDpp(3),
       [](auto& l) {
         // The first and third maps are broken in different ways and both are reported, so a bad
         // map does not stop the tests of those after it.
         l.input_tensors[0]->element_type = kInt16;
         l.input_tensors[2]->shape = {64, 64, 8};
       },
       {"f0 data type error! expected type: [int8 ], but you provided type : int16",
        "dpp layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is 3, "
        "and the maxshape_nhwc shape is 4"}},
      {"anchors 5x3",
       MakeDpp(1),
       [](auto& l) {
         // The rank stays 2, as the rank test wants. Neither the width 3 nor the total of 15
         // values is a multiple of 4.
         l.input_tensors[1]->shape = {5, 3};
       },
       {"anchor_table size should be Multiple of 4, but 5x3 provided."}},
      {"255 exponents",
       MakeDpp(1),
       [](auto& l) { l.input_tensors[2]->shape = {255}; },
       {"exp_table shape should 256, but 255 provided."}},
      // A table of the wrong rank ends the check.
      {"exponents 256x1",
       MakeDpp(1),
       [](auto& l) {
         // There are still 256 entries; only the rank differs from the accepted table.
         l.input_tensors[2]->shape = {256, 1};
         l.attr.stable_sort = false;
       },
       {"dpp layer, the shape of anchor table should be 2-dimensional or can be divided by 4, and the shape of exp "
        "table should be 1, the shape of anchor table is 2 the shape of exp table is 2"}},
      {"table types",
       MakeDpp(1),
       [](auto& l) {
         // Both tables must be int32, and a wrong anchor table does not hide a wrong exponent
         // table.
         l.input_tensors[1]->element_type = kF32;
         l.input_tensors[2]->element_type = kInt16;
       },
       {"anchor_table (anchors) ElementType CHECK failed: f32 == int32",
        "exp_table (exp) ElementType CHECK failed: int16 == int32"}},
      {"image information",
       MakeDpp(1),
       [](auto& l) {
         // The leading 2 passes although the feature map has a batch of 1: the two are not
         // compared.
         l.input_tensors[3] = MakeTensor("info", {2, 1, 1, 2}, kInt32);
       },
       {}},
      {"image information 2x1x2x2 int16",
       MakeDpp(1),
       [](auto& l) {
         // Type and shape are reported together, since the rank of 4 is right.
         l.input_tensors[3] = MakeTensor("info", {2, 1, 2, 2}, kInt16);
       },
       {"im_info (info) ElementType CHECK failed: int16 == int32",
        "im_info shape should Nx1x1x2, but 2x1x2x2 provided."}},
      {"image information of rank 2",
       MakeDpp(1),
       [](auto& l) {
         l.input_tensors[3] = MakeTensor("info", {1, 2}, kInt32);
       },
       {"dpplayer the shape of im_info should be 4, but the shape of im_info is2"}},
      {"int8 output of 7 per box",
       MakeDpp(1),
       [](auto& l) {
         // The message prints the last size alone, 7, and not the whole shape. In the next row an
         // output with no dimensions prints 0 in its place.
         l.output_tensors[0] = MakeTensor("out", {1, 100, 7}, kInt8);
       },
       {"output shape should [batch_num, box_num, 6], but 7 provided.",
        "output (out) ElementType CHECK failed: int8 not in the range of { int16   int32   }"}},
      {"int32 output without dimensions",
       MakeDpp(1),
       [](auto& l) { l.output_tensors[0] = MakeTensor("out", {}, kInt32); },
       {"output shape should [batch_num, box_num, 6], but 0 provided."}},
      // Without the box list the tests of the inputs still run; nothing after it does.
      {"no outputs",
       MakeDpp(1),
       [](auto& l) {
         // The short exponent table shows that the input tests ran before the outputs were
         // counted; the missing kStable shows that the sort test comes later.
         l.output_tensors.clear();
         l.input_tensors[2]->shape = {255};
         l.attr.stable_sort = false;
       },
       {"exp_table shape should 256, but 255 provided.", "Expect number of outputs: 1, but 0 provided."}},
      {"null output",
       MakeDpp(1),
       [](auto& l) {
         // The null message stands alone although sorting is unstable, so a null output also ends
         // the check before the sort test.
         l.output_tensors[0] = nullptr;
         l.attr.stable_sort = false;
       },
       {"Tensor output 0 cannot be null"}},
      {"null anchor table",
       MakeDpp(1),
       [](auto& l) { l.input_tensors[1] = nullptr; },
       {"Tensor input 1 cannot be null"}},
  };
  for (const Case& c : cases) {
    // The table is const, so `change` gets a copy. Tensors may be altered through it because no
    // two rows share a MakeDpp result.
    qxir::DetectionPostProcessLayer layer = c.layer;
    c.change(layer);
    ExpectMessages(DetectioPostProcessV31Checker(), layer, c.expected, c.name);
  }
}

// Random layers of both kinds: each check records or passes and never ends the process.
TEST(V31DetectionCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // The fixed seed makes a failing run repeatable.
  RandomModel random(7152);
  for (int i = 0; i < 8000; ++i) {
    V31CheckerManager manager({}, {}, random.OneIn(2), random.OneIn(2));
    if (i % 2 == 0) {
      qxir::RcnnPostProcessLayer layer("rcnn", random.Tensors(4, 6), random.Tensors(2, 3));
      random.Retype(layer.input_tensors, {kInt32, kF32, kF32, kInt32});
      random.Retype(layer.output_tensors, {kInt16, kF32});
      RcnnPostProcessV31Checker().Check(layer, manager);
    } else {
      // Four inputs stand for one feature map with its two tables and the image information; eight
      // stand for five maps, the most that the checker accepts.
      qxir::DetectionPostProcessLayer layer("dpp", random.Tensors(4 + random.Below(5), 10), random.Tensors(1, 2));
      std::vector<Tensor::element_type_t> types(layer.input_tensors.size(), kInt8);
      // The tables are found from the end because the number of feature maps varies: with five
      // inputs they are at 2 and 3. The size test keeps the unsigned subtraction from wrapping on
      // a short list.
      if (types.size() >= 3) types[types.size() - 3] = types[types.size() - 2] = kInt32;
      random.Retype(layer.input_tensors, types);
      random.Retype(layer.output_tensors, {kInt16});
      layer.attr.stable_sort = random.OneIn(2);
      DetectioPostProcessV31Checker().Check(layer, manager);
    }
    // Findings go to the layer alone, never to the network.
    EXPECT_LE(manager.layer_messages.size(), 1u);
    EXPECT_TRUE(manager.network_messages.empty());
  }
}

}  // namespace
}  // namespace qxdk::checker
