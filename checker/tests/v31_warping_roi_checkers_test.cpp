// The second-generation warping, ROI-resize, ROI-align and filter checkers: exact messages per
// march and switch, and random layers of these kinds.
#include <gtest/gtest.h>

#include <functional>

#include "checker/tests/v31_layer_check.h"
#include "checker/v31_checkers.h"
#include "qxir/detection_layers.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;

// Each table test starts from a hand-built layer that passes, lets one case alter it, runs a
// checker and compares the messages with exact strings, so wording, spacing and order all count.
// Warping cases carry two expected lists, for V31 and V3E, while the resize, align and filter
// cases carry one. The makers hand out layers whose tensors are reached through pointers, so cases
// edit shapes, types and shifts in place. The last test drops exact strings: it feeds random
// layers to the same four checkers through a fresh manager each time and looks only at where
// findings are stored.
constexpr auto kInt8 = Tensor::INT8;
constexpr auto kInt16 = Tensor::INT16;
constexpr auto kInt32 = Tensor::INT32;

// A warping layer over an H x W map with C channels and a motion-vector field of `vectors`
// channels quantised by `shift`.
qxir::WarpingLayer MakeWarping(uint32_t h, uint32_t w, uint32_t vectors = 2, std::vector<int32_t> shift = {3, 3}) {
  // The motion field takes the same H and W as the output, which the checker demands; a case that
  // changes one of them must expect the shape message.
  auto motion = MakeTensor("mv", {1, h, w, vectors}, kInt16);
  motion->shift = std::move(shift);
  qxir::WarpingLayer layer("warp", {MakeTensor("in", {1, h, w, 8}), motion}, {MakeTensor("out", {1, h, w, 8})});
  // A square stride of 1 is valid, so any stride message in a case comes from that case's own
  // change.
  layer.stride = {1, 1};
  return layer;
}

TEST(WarpingV31CheckerTest, StridesShapesShiftsAndModes) {
  // In this table both lists agree in every case, because a 64 x 64 map stays far below the pixel
  // limit of either march. The limit that tells them apart has its own test below.
  struct Case {
    const char* name;
    std::function<void(qxir::WarpingLayer&)> change;
    Messages on_v31, on_v3e;
  };
  const Case cases[] = {
      {"plain", [](auto&) {}, {}, {}},
      {"stride 2x2",
       [](auto& l) {
         // The output stays 64 x 64 here and no message is expected, so the stride is not tied to
         // the ratio of the map sizes.
         l.stride = {2, 2};
       },
       {},
       {}},
      {"stride 2x1",
       [](auto& l) {
         // 2 and 1 are each in range on their own, so only the message about unequal halves
         // appears.
         l.stride = {2, 1};
       },
       {"Warping layer stride should be squared. But this layer stride is [2, 1]\n"},
       {"Warping layer stride should be squared. But this layer stride is [2, 1]\n"}},
      {"stride 3x3",
       [](auto& l) {
         // The halves are equal, so the squared message stays away, and each axis reports its own
         // range error.
         l.stride = {3, 3};
       },
       {"Warping layer stride H should be 1 or 2. But this layer stride h is 3\n",
        "Warping layer stride W should be 1 or 2. But this layer stride w is 3\n"},
       {"Warping layer stride H should be 1 or 2. But this layer stride h is 3\n",
        "Warping layer stride W should be 1 or 2. But this layer stride w is 3\n"}},
      // A failed tensor test leaves the stride tests and nothing after them.
      {"int16 output",
       [](auto& l) {
         // The stride 0, 1 gives two messages: H is out of range and the halves differ, while W =
         // 1 is fine. Mode 9 and the shifts 9, 3 would add messages if the later tests ran, so
         // their absence from the lists is what proves the early stop.
         l.output_tensors[0]->element_type = kInt16;
         l.stride = {0, 1};
         l.mode = qxir::WarpingLayer::warping_mode_t{9};
         l.input_tensors[1]->shift = {9, 3};
       },
       {"out data type error! expected type: [int8 uint8 ], but you provided type : int16",
        "Warping layer stride H should be 1 or 2. But this layer stride h is 0\n",
        "Warping layer stride should be squared. But this layer stride is [0, 1]\n"},
       {"out data type error! expected type: [int8 uint8 ], but you provided type : int16",
        "Warping layer stride H should be 1 or 2. But this layer stride h is 0\n",
        "Warping layer stride should be squared. But this layer stride is [0, 1]\n"}},
      {"input H 2048",
       [](auto& l) {
         // Axis 1 is H in the N, H, W, C order. Only the input grows; the output and the motion
         // vectors still match at 64 x 64, which keeps the shape message out.
         l.input_tensors[0]->shape = {1, 2048, 64, 8};
       },
       {"warp layer, feature size in axis 1 should in range [1, 1024]. But given size 2048"},
       {"warp layer, feature size in axis 1 should in range [1, 1024]. But given size 2048"}},
      {"motion vectors of another height",
       [](auto& l) {
         // The motion vectors are compared with the output, not with the input, and the message
         // prints both full shapes.
         l.input_tensors[1]->shape = {1, 32, 64, 2};
       },
       {"Warping layer motion vector shape should have the same hw axis size as output shape. Motion vector shape: "
        "1x32x64x2 with Warp outout shape: 1x64x64x8\n"},
       {"Warping layer motion vector shape should have the same hw axis size as output shape. Motion vector shape: "
        "1x32x64x2 with Warp outout shape: 1x64x64x8\n"}},
      {"dfconv with 18 vector channels",
       [](auto& l) {
         // The channel rule depends on the mode: dfconv takes an even count, here 18, while the
         // normal mode takes exactly 2 and rejects the same 18 further down.
         l.mode = qxir::WarpingLayer::DFCONV;
         l.input_tensors[1]->shape[3] = 18;
       },
       {},
       {}},
      {"dfconv with 3 vector channels",
       [](auto& l) {
         l.mode = qxir::WarpingLayer::DFCONV;
         l.input_tensors[1]->shape[3] = 3;
       },
       {"Motion vector of dfconv mode warping should have an even channel size, but got3"},
       {"Motion vector of dfconv mode warping should have an even channel size, but got3"}},
      {"normal with 18 vector channels",
       [](auto& l) { l.input_tensors[1]->shape[3] = 18; },
       {"Motion vector of normal/uv/yuv mode warping should have channel size 2, but got18"},
       {"Motion vector of normal/uv/yuv mode warping should have channel size 2, but got18"}},
      {"shifts 3, 3, 3",
       [](auto& l) {
         // Three equal entries pass although the field has two channels, so what matters is that
         // the entries agree, not how many there are.
         l.input_tensors[1]->shift = {3, 3, 3};
       },
       {},
       {}},
      {"shifts 3, 4",
       [](auto& l) {
         // Both values lie within [0, 8]; it is their difference alone that counts as vector
         // quantisation.
         l.input_tensors[1]->shift = {3, 4};
       },
       {"Warping layer motion vector should not be vector-quantized.\n"},
       {"Warping layer motion vector should not be vector-quantized.\n"}},
      {"shift 9",
       [](auto& l) { l.input_tensors[1]->shift = {9}; },
       {"Warping layer motion vector shift should be within [0, 8], but this layer motion vector shift is 9\n"},
       {"Warping layer motion vector shift should be within [0, 8], but this layer motion vector shift is 9\n"}},
      {"shifts -1, 0",
       [](auto& l) {
         // Two findings come from one shift list: -1 differs from 0, and -1 is below the range.
         // The second test still runs after the first has failed.
         l.input_tensors[1]->shift = {-1, 0};
       },
       {"Warping layer motion vector should not be vector-quantized.\n",
        "Warping layer motion vector shift should be within [0, 8], but this layer motion vector shift is -1\n"},
       {"Warping layer motion vector should not be vector-quantized.\n",
        "Warping layer motion vector shift should be within [0, 8], but this layer motion vector shift is -1\n"}},
      {"no shift", [](auto& l) { l.input_tensors[1]->shift = {}; }, {}, {}},
      {"modes and padding values",
       [](auto& l) {
         // Brace-initialising an enum from an integer gives a value that no enumerator names. Each
         // of the five attributes is just wrong enough to fail by itself, and all five messages
         // are expected, so one bad attribute does not hide the next.
         l.mode = qxir::WarpingLayer::warping_mode_t{4};
         l.interpolation_mode = qxir::WarpingLayer::interpolation_mode_t{2};
         l.pad_mode = qxir::WarpingLayer::pad_mode_t{-1};
         // The two accepted ranges join into [-128, 255]. 256 lies one above that span and -129
         // one below it.
         l.padding_value = 256;
         l.padding_value_uv = -129;
       },
       {"warping_mode CHECK failed: not in the range of { NORMAL, DFCONV, YUV, UV }",
        "interpolation_mode CHECK failed: not in the range of { BILINEAR, NEAREST }",
        "pad_mode CHECK failed: not in the range of { CONSTANT, BOUNDARY }",
        "padding_value CHECK failed: 256 not in the range of [-128, 127] or [0, 255]",
        "padding_value_uv CHECK failed: -129 not in the range of [-128, 127] or [0, 255]"},
       {"warping_mode CHECK failed: not in the range of { NORMAL, DFCONV, YUV, UV }",
        "interpolation_mode CHECK failed: not in the range of { BILINEAR, NEAREST }",
        "pad_mode CHECK failed: not in the range of { CONSTANT, BOUNDARY }",
        "padding_value CHECK failed: 256 not in the range of [-128, 127] or [0, 255]",
        "padding_value_uv CHECK failed: -129 not in the range of [-128, 127] or [0, 255]"}},
      // The plane modes: the unit writes no chroma plane, and the compile warps no image split into
      // planes; the feature-map modes either side of them pass.
      {"yuv plane mode",
       [](auto& l) { l.mode = qxir::WarpingLayer::YUV; },
       {"Warping layer in the yuv plane mode is not supported: the second generation warps feature maps, not image "
        "planes\n"},
       {"Warping layer in the yuv plane mode is not supported: the second generation warps feature maps, not image "
        "planes\n"}},
      {"uv plane mode",
       [](auto& l) { l.mode = qxir::WarpingLayer::UV; },
       {"Warping layer in the uv plane mode is not supported: the second generation warps feature maps, not image "
        "planes\n"},
       {"Warping layer in the uv plane mode is not supported: the second generation warps feature maps, not image "
        "planes\n"}},
      {"nearest interpolation", [](auto& l) { l.interpolation_mode = qxir::WarpingLayer::NEAREST; }, {}, {}},
      {"padding values 255 and -128",
       [](auto& l) {
         // These are the two ends of the joined range [-128, 255], and both are accepted whichever
         // of the two attributes holds them or its neighbour.
         l.padding_value = 255;
         l.padding_value_uv = -128;
       },
       {},
       {}},
      {"one input",
       [](auto& l) { l.input_tensors.pop_back(); },
       {"warp layer, number of input should be: 2, number of output should be: 1. But the number of input is: 1, and "
        "the number of output is: 1"},
       {"warp layer, number of input should be: 2, number of output should be: 1. But the number of input is: 1, and "
        "the number of output is: 1"}},
      {"null motion vectors",
       [](auto& l) { l.input_tensors[1] = nullptr; },
       {"Tensor input 1 cannot be null"},
       {"Tensor input 1 cannot be null"}},
  };
  for (const Case& c : cases) {
    // The layer is built anew in each turn because the changes write into its tensors. One layer
    // shared by the loop would carry a case's shapes and shifts into the cases after it.
    qxir::WarpingLayer layer = MakeWarping(64, 64);
    c.change(layer);
    ExpectMessages(WarpingV31Checker(), layer, c.on_v31, c.on_v3e, c.name);
  }
}

// The march decides the area limit, so the same layer may pass on V31 and fail on V3E: 720 x 1024
// is at the first limit and almost three times the second.
TEST(WarpingV31CheckerTest, PixelCountLimitOfTheMarch) {
  // 720 x 1024 = 737280 pixels is the limit of V31 and V3S; V3E takes 512 x 512 = 262144.
  ExpectMessages(WarpingV31Checker(), MakeWarping(720, 1024), {}, {"Warping layer H * W can't be larger than 262144\n"},
                 "720x1024");
  // The limit is inclusive: 512 x 512 is exactly 262144 and passes on V3E.
  ExpectMessages(WarpingV31Checker(), MakeWarping(512, 512), {}, {}, "512x512");
  // One more row gives 513 x 512 = 262656, over the V3E limit by 512 pixels and still well below
  // the V31 one.
  ExpectMessages(WarpingV31Checker(), MakeWarping(513, 512), {}, {"Warping layer H * W can't be larger than 262144\n"},
                 "513x512");
}

// A ROI resize of an H x W map to h x w; the other attributes as front ends set them.
qxir::RoiResizeLayer MakeResize(uint32_t h_in, uint32_t w_in, uint32_t h_out, uint32_t w_out) {
  return qxir::RoiResizeLayer("resize", {MakeTensor("in", {1, h_in, w_in, 8})},
                              {MakeTensor("out", {1, h_out, w_out, 8})});
}

TEST(RoiResizeV31CheckerTest, RatiosOffsetsStepsAndModes) {
  // The upper end is 512 - 1/65536, the largest value below 512 with 16 fraction bits, so -512 is
  // allowed and 512 is not.
  const std::string kOffsetRange = " not in the range of [-512, 511 + 65535/65536]";
  // Steps follow the same pattern at half the size: -256 is allowed and 256 is not.
  const std::string kStepRange = " not in the range of [-256, 255 + 65535/65536]";
  // The layer sits in the case itself because the map sizes vary from case to case, and they must
  // be known when it is built.
  struct Case {
    const char* name;
    qxir::RoiResizeLayer layer;
    std::function<void(qxir::RoiResizeLayer&)> change;
    Messages expected;
  };
  // Stands in where the sizes alone make the case and no attribute has to change.
  const auto keep = [](qxir::RoiResizeLayer&) {};
  // The ratio cases test output over input for each axis. 1/255 is still accepted, 1/256 =
  // 0.00390625 is not, and 1/300 prints as 0.00333333. Enlarging has no ratio limit of its own
  // here: 1 to 8192 passes, and only the axis limit of 8192 bounds it.
  const Case cases[] = {
      {"halving", MakeResize(64, 64, 32, 32), keep, {}},
      {"H 255 to 1", MakeResize(255, 64, 1, 64), keep, {}},
      {"H 256 to 1",
       MakeResize(256, 64, 1, 64),
       keep,
       {"The absolute value of scaling proportion H is expected to be higher than 1/255(included), but 0.00390625 "
        "provided."}},
      {"W 300 to 1",
       MakeResize(64, 300, 64, 1),
       keep,
       {"The absolute value of scaling proportion W is expected to be higher than 1/255(included), but 0.00333333 "
        "provided."}},
      {"1 to 8192", MakeResize(1, 1, 8192, 8192), keep, {}},
      // The tensor tests take any element type; an extent above 8192 stops the check.
      {"int32 to 8193",
       MakeResize(64, 64, 8193, 64),
       [](auto& l) {
         l.input_tensors[0]->element_type = kInt32;
         // 1000 would fail the padding test, so the single expected message shows that the check
         // ended at the extent.
         l.pad_value_ = 1000;
       },
       {"resize layer, feature size in axis 1 should in range [1, 8192]. But given size 8193"}},
      {"offsets -512 and 511 + 255/256",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         // Each half has its own precision: -33554432 / 2^16 = -512 for H, and 131071 / 2^8 = 511
         // + 255/256 for W. Both are in range.
         l.precision_bit_num_ = {16, 8};
         l.start_offset_ = {-33554432, 131071};
       },
       {}},
      {"offsets just outside",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         l.precision_bit_num_ = {16, 8};
         // Each offset moves one unit outwards. -33554433 / 65536 is slightly below -512 but
         // prints as -512 with six significant digits, so that message seems to name an allowed
         // value. 131072 / 256 is exactly 512.
         l.start_offset_ = {-33554433, 131072};
       },
       {"start_offset_H CHECK failed: -512" + kOffsetRange, "start_offset_W CHECK failed: 512" + kOffsetRange}},
      // A step of 2147483647 in one half alone is a step to test.
      {"one step not given",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         // With 8 precision bits 2147483647 / 256 is about 8388608, printed as 8.38861e+06. The W
         // step is 256 / 256 = 1 and passes.
         l.step_ = {qxir::RoiResizeLayer::kNoStep, 256};
       },
       {"step_H CHECK failed: 8.38861e+06" + kStepRange}},
      {"steps -256 and -256 - 1/256",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         // -65536 / 256 = -256 is the inclusive lower end. -65537 / 256 is -256.0039, rounded to
         // -256.004 in the message.
         l.step_ = {-65536, -65537};
       },
       {"step_W CHECK failed: -256.004" + kStepRange}},
      // The offsets are scaled by the precision even when it is out of range.
      {"precisions 0 and 17",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         // With 0 bits the H offset stays 1000 / 1 = 1000 and fails. With 17 bits the W offset is
         // 1000 / 131072, about 0.008, and passes, so only H adds an offset message.
         l.precision_bit_num_ = {0, 17};
         l.start_offset_ = {1000, 1000};
       },
       {"precision_bit_num_H expect range: [1, 16], but the value is 0",
        "precision_bit_num_W expect range: [1, 16], but the value is 17",
        "start_offset_H CHECK failed: 1000" + kOffsetRange}},
      {"precision 2^32 - 1",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         // Scaling by so large a power of two brings even the lowest 32-bit offset and step down
         // to practically zero, so they pass and only the precision is reported. The scaling has
         // to cope with this exponent without overflow.
         l.precision_bit_num_ = {4294967295u, 8};
         // The lowest value is written as a subtraction because 2147483648 by itself does not fit
         // a 32-bit int.
         l.start_offset_ = {-2147483647 - 1, 0};
         l.step_ = {-2147483647 - 1, 0};
       },
       {"precision_bit_num_H expect range: [1, 16], but the value is 4294967295"}},
      {"modes and padding values",
       MakeResize(64, 64, 32, 32),
       [](auto& l) {
         // 3, -1 and 2 fall outside the three enums, past the end or before the start. The
         // messages are expected in the order pad, align, interpolation, then the two padding
         // values.
         l.pad_mode_ = qxir::RoiResizeLayer::pad_mode_t{3};
         l.align_mode_ = qxir::RoiResizeLayer::align_mode_t{-1};
         l.interpolation_mode_ = qxir::RoiResizeLayer::interpolation_mode_t{2};
         l.pad_value_ = 256;
         l.pad_value_uv_ = -129;
       },
       {"pad_mode CHECK failed: not in the range of { ZERO, BOUNDARY, CONSTANT }",
        "align_mode_ CHECK failed: not in the range of { ORIGIN, CENTER }",
        "interpolation_mode_ CHECK failed: not in the range of { BILINEAR, NEAREST }",
        "pad_value_ CHECK failed: 256 not in the range of [-128, 127] or [0, 255]",
        "pad_value_uv_ CHECK failed: -129 not in the range of [-128, 127] or [0, 255]"}},
      {"two outputs",
       MakeResize(64, 64, 32, 32),
       [](auto& l) { l.output_tensors.push_back(l.output_tensors[0]); },
       {"resize layer, number of input should be: 1, number of output should be: 1. But the number of input is: 1, "
        "and the number of output is: 2"}},
      {"null input",
       MakeResize(64, 64, 32, 32),
       [](auto& l) { l.input_tensors[0] = nullptr; },
       {"Tensor input 0 cannot be null"}},
  };
  for (const Case& c : cases) {
    // The table is const and the change needs a layer it can write to, hence the copy. A change
    // made through a tensor pointer still cannot reach another case, since every case calls the
    // maker for itself.
    qxir::RoiResizeLayer layer = c.layer;
    c.change(layer);
    ExpectMessages(RoiResizeV31Checker(), layer, c.expected, c.name);
  }
}

// A ROI align over `features` feature maps with boxes of `box_shape`.
qxir::ROIAlignLayer MakeAlign(size_t features, std::vector<uint32_t> box_shape, size_t outputs = 1) {
  // Order matters: the feature maps come first and the boxes last. With n feature maps the boxes
  // are input n, which is the index the cases use to edit them.
  std::vector<TensorPtr> inputs;
  for (size_t i = 0; i < features; ++i) inputs.push_back(MakeTensor("f" + std::to_string(i), {1, 64, 64, 8}));
  inputs.push_back(MakeTensor("boxes", std::move(box_shape), kInt32));
  // All outputs are one and the same tensor, which is enough here because the cases with two
  // outputs test only the count.
  qxir::ROIAlignLayer layer("align", inputs, std::vector<TensorPtr>(outputs, MakeTensor("out", {100, 7, 7, 8})));
  // ZERO is one of the two accepted modes, so the cases that leave the padding alone get no
  // message about it.
  layer.attr.padding_mode = qxir::RoiAlignAttr::ZERO;
  return layer;
}

TEST(RoiAlignV31CheckerTest, FeatureCountsBoxesAndAttributes) {
  // The shape found is appended to this text, so an empty shape leaves nothing between "but " and
  // " provided.".
  const std::string kBoxShape = "bbox_tensor shape should 1xbox_numx6 or 1xbox_numx4, but ";
  struct Case {
    const char* name;
    qxir::ROIAlignLayer layer;
    std::function<void(qxir::ROIAlignLayer&)> change;
    Messages expected;
  };
  const auto keep = [](qxir::ROIAlignLayer&) {};
  // The feature count is the number of inputs less one for the boxes. With no inputs, 0 - 1 wraps
  // in 32 unsigned bits to the 4294967295 in the message. The same message also serves a wrong
  // output count, which is why 5 is reported with two outputs. For boxes of three dimensions the
  // cases want 1 first and 4 or 6 last; the shapes 2x6, 1x100 and two with four dimensions are
  // expected to pass as well.
  const Case cases[] = {
      {"one feature map", MakeAlign(1, {1, 100, 6}), keep, {}},
      {"five feature maps", MakeAlign(5, {1, 100, 6}), keep, {}},
      {"six feature maps",
       MakeAlign(6, {1, 100, 6}),
       keep,
       {"Feature number CHECK failed: 6 not in the range of [1, 5], and should have1 output tensors"}},
      {"two outputs",
       MakeAlign(5, {1, 100, 6}, 2),
       keep,
       {"Feature number CHECK failed: 5 not in the range of [1, 5], and should have2 output tensors"}},
      {"boxes alone",
       MakeAlign(0, {1, 100, 6}),
       keep,
       {"Feature number CHECK failed: 0 not in the range of [1, 5], and should have1 output tensors"}},
      {"no inputs",
       MakeAlign(0, {1, 100, 6}),
       [](auto& l) { l.input_tensors.clear(); },
       {"Feature number CHECK failed: 4294967295 not in the range of [1, 5], and should have1 output tensors"}},
      {"boxes 1x100x5", MakeAlign(1, {1, 100, 5}), keep, {kBoxShape + "1x100x5 provided."}},
      {"boxes 2x100x4", MakeAlign(1, {2, 100, 4}), keep, {kBoxShape + "2x100x4 provided."}},
      {"boxes 1x100x4", MakeAlign(1, {1, 100, 4}), keep, {}},
      {"boxes 2x6", MakeAlign(1, {2, 6}), keep, {}},
      {"boxes 1x100x5x1", MakeAlign(1, {1, 100, 5, 1}), keep, {}},
      {"boxes 5x4x7x2", MakeAlign(1, {5, 4, 7, 2}), keep, {}},
      {"boxes 1x100", MakeAlign(1, {1, 100}), keep, {}},
      {"boxes 3x5", MakeAlign(1, {3, 5}), keep, {kBoxShape + "3x5 provided."}},
      {"boxes 1", MakeAlign(1, {1}), keep, {kBoxShape + "1 provided."}},
      {"boxes without dimensions", MakeAlign(1, {}), keep, {kBoxShape + " provided."}},
      {"uint8 boxes and bad feature maps",
       MakeAlign(2, {1, 100, 6}),
       [](auto& l) {
         // Each of the three tensors gets a different error and all three messages are expected,
         // so a bad feature map does not stop the tests of the next map or of the boxes. Input 2
         // is the boxes, since there are two feature maps.
         l.input_tensors[0]->shape = {1, 8193, 64, 8};
         l.input_tensors[1]->element_type = kInt16;
         l.input_tensors[2]->element_type = Tensor::UINT8;
       },
       {"align layer, feature size in axis 1 should in range [1, 8192]. But given size 8193",
        "f1 data type error! expected type: [int8 ], but you provided type : int16",
        "bbox_tensor (boxes) ElementType CHECK failed: uint8 not in the range of { int16   int32   f32   }"}},
      {"border padding",
       MakeAlign(1, {1, 100, 6}),
       [](auto& l) { l.attr.padding_mode = qxir::RoiAlignAttr::BORDER; },
       {}},
      {"nearest padding",
       MakeAlign(1, {1, 100, 6}),
       [](auto& l) { l.attr.padding_mode = qxir::RoiAlignAttr::NEAREST; },
       {"Pad mode is not supported. Only ZERO and BORDER can be used in roialign."}},
      {"no pyramid resize",
       MakeAlign(1, {1, 100, 6}),
       [](auto& l) {
         // Neither setting is reported while is_fpn_roiresize is left as built; the next case
         // shows similar values failing once it is on.
         l.attr.light_inter_linear = true;
         l.attr.step_shift = 3;
       },
       {}},
      {"pyramid resize",
       MakeAlign(1, {1, 100, 6}),
       [](auto& l) {
         l.attr.is_fpn_roiresize = true;
         l.attr.light_inter_linear = true;
         // The step shift must equal 16 exactly, so -3 is reported next to the interpolation
         // message.
         l.attr.step_shift = -3;
       },
       {"light linear interpolation is not supported.", "step shift must be 16, but-3"}},
      {"pyramid resize with step shift 16",
       MakeAlign(1, {1, 100, 6}),
       [](auto& l) {
         // With the switch on, a step shift of 16 and light_inter_linear left alone form the
         // accepted combination.
         l.attr.is_fpn_roiresize = true;
         l.attr.step_shift = 16;
       },
       {}},
      {"null boxes",
       MakeAlign(1, {1, 100, 6}),
       [](auto& l) { l.input_tensors[1] = nullptr; },
       {"Tensor input 1 cannot be null"}},
  };
  for (const Case& c : cases) {
    qxir::ROIAlignLayer layer = c.layer;
    c.change(layer);
    ExpectMessages(RoiAlignV31Checker(), layer, c.expected, c.name);
  }
}

TEST(FilterLayerV31CheckerTest, CountsTensorsAndThreshold) {
  // One text covers every wrong count, of inputs as well as outputs: the cases expect it for 0 or
  // 3 inputs and for 0 or 2 outputs.
  const std::string kCount = "Filter should have 1 output tensors.";
  // These two tensors are shared by many cases, which works because no case writes to them. The
  // case that needs a bad shape and type makes its own pair.
  const auto in = MakeTensor("in", {1, 8, 8, 16});
  const auto out = MakeTensor("out", {1, 8, 8, 16}, kInt16);
  struct Case {
    const char* name;
    std::vector<TensorPtr> inputs, outputs;
    // Wider than the 16-bit range being tested, so that the values just outside it, 32768 and
    // -32769, can be held at all.
    int32_t threshold;
    Messages expected;
  };
  // Only the first input is tested: a null second one passes, a null first one is reported. In the
  // case with a 3-D input the shape, the output type and the threshold are all reported together.
  const Case cases[] = {
      {"threshold -32768", {in}, {out}, -32768, {}},
      {"threshold 32767, second input not tested", {in, nullptr}, {out}, 32767, {}},
      {"threshold 32768", {in}, {out}, 32768, {"threshold CHECK failed: 32768 not in the range of [-32768,32767]"}},
      {"threshold -32769", {in}, {out}, -32769, {"threshold CHECK failed: -32769 not in the range of [-32768,32767]"}},
      {"no inputs", {}, {out}, 0, {kCount}},
      {"three inputs", {in, in, in}, {out}, 0, {kCount}},
      {"no outputs", {in}, {}, 0, {kCount}},
      {"two outputs", {in, in}, {out, out}, 0, {kCount}},
      {"3-D input and int32 output",
       {MakeTensor("in", {8, 8, 16})},
       {MakeTensor("out", {1, 8, 8, 16}, kInt32)},
       40000,
       {"filter layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is "
        "3, "
        "and the maxshape_nhwc shape is 4",
        "out data type error! expected type: [int8 int16 ], but you provided type : int32",
        "threshold CHECK failed: 40000 not in the range of [-32768,32767]"}},
      {"null input", {nullptr}, {out}, 0, {"Tensor input 0 cannot be null"}},
  };
  for (const Case& c : cases) {
    qxir::FilterLayer layer("filter", c.inputs, c.outputs);
    layer.threshold = c.threshold;
    ExpectMessages(FilterLayerV31Checker(), layer, c.expected, c.name);
  }
}

// Random layers of every kind here: each check records or passes and never ends the process.
TEST(V31WarpingRoiCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // The four lambdas and the loop draw from this one generator by reference, so adding or moving a
  // draw changes all the layers that follow.
  RandomModel random(7151);
  const std::vector<std::function<void(V31CheckerManager&)>> kinds = {
      [&](V31CheckerManager& manager) {
        qxir::WarpingLayer layer("warp", random.Tensors(2, 3), random.Tensors(1, 2));
        // Asks for int16 motion vectors and, below, an int8 output, types that the warping table
        // shows passing. Layers with wrong types would stop before the shift and mode tests, and
        // those would hardly be exercised.
        random.Retype(layer.input_tensors, {kInt8, kInt16});
        random.Retype(layer.output_tensors, {kInt8});
        layer.mode = qxir::WarpingLayer::warping_mode_t{random.Value()};
        layer.stride = {random.Value(), random.Value()};
        layer.interpolation_mode = qxir::WarpingLayer::interpolation_mode_t{random.Value()};
        layer.pad_mode = qxir::WarpingLayer::pad_mode_t{random.Value()};
        layer.padding_value = random.Value();
        layer.padding_value_uv = random.Value();
        WarpingV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        qxir::RoiResizeLayer layer("resize", random.Tensors(1, 2), random.Tensors(1, 2));
        layer.pad_mode_ = qxir::RoiResizeLayer::pad_mode_t{random.Value()};
        layer.align_mode_ = qxir::RoiResizeLayer::align_mode_t{random.Value()};
        layer.interpolation_mode_ = qxir::RoiResizeLayer::interpolation_mode_t{random.Value()};
        // The cast turns a negative draw into a huge count, -1 becoming 4294967295, while the
        // other half stays small and lands both inside and outside [1, 16].
        layer.precision_bit_num_ = {static_cast<uint32_t>(random.Value()), random.Below(20)};
        layer.start_offset_ = {random.Value(), random.Value()};
        // Sometimes puts the "no step" value in the first half while the second is drawn freely,
        // the mixed case the resize table also tests.
        layer.step_ = {random.OneIn(3) ? qxir::RoiResizeLayer::kNoStep : random.Value(), random.Value()};
        layer.pad_value_ = random.Value();
        layer.pad_value_uv_ = random.Value();
        RoiResizeV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        qxir::ROIAlignLayer layer("align", random.Tensors(3, 8), random.Tensors(1, 2));
        // The parentheses matter: they make one kInt8 per input, whereas braces would be read as a
        // list of two elements.
        random.Retype(layer.input_tensors, std::vector(layer.input_tensors.size(), kInt8));
        layer.attr.padding_mode = qxir::RoiAlignAttr::padding_mode_t{random.Value()};
        layer.attr.is_fpn_roiresize = random.OneIn(2);
        layer.attr.light_inter_linear = random.OneIn(2);
        // The cast keeps only the low 8 bits, so a draw of 272 would become 16, the accepted step
        // shift.
        layer.attr.step_shift = static_cast<int8_t>(random.Value());
        RoiAlignV31Checker().Check(layer, manager);
      },
      [&](V31CheckerManager& manager) {
        qxir::FilterLayer layer("filter", random.Tensors(1, 3), random.Tensors(1, 2));
        random.Retype(layer.input_tensors, {kInt8});
        random.Retype(layer.output_tensors, {kInt8});
        layer.threshold = random.Value();
        FilterLayerV31Checker().Check(layer, manager);
      },
  };
  for (int i = 0; i < 8000; ++i) {
    // A fresh manager in each turn keeps findings from piling up; the limit of one entry below
    // holds only because a single layer is checked per manager.
    V31CheckerManager manager({}, {}, random.OneIn(2), random.OneIn(2));
    // The kinds take turns, so 8000 rounds give each of the four 2000 layers.
    kinds[i % kinds.size()](manager);
    // Findings go to the layer alone, never to the network.
    EXPECT_LE(manager.layer_messages.size(), 1u);
    EXPECT_TRUE(manager.network_messages.empty());
  }
}

}  // namespace
}  // namespace qxdk::checker
