// Tests of the ROI rules of pooling, the mechanical classes, padding, slicing, warping and the
// rearranging classes: worked results, the march-dependent steps on a null march and on a march
// of each generation, and the count checks with their failure texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/structure_insts.h"
#include "inst/tests/test_doubles.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;

std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// A tensor in layout `layout` whose minimum alignment is the layout's block.
void SetLayout(Tensor& t, uint32_t layout, const T4<uint32_t>& block) {
  t.attributes->layout = layout;
  t.attributes->min_sram_layout_alignment = block;
}

// The null march and one march per generation.
struct MarchCase {
  const char* name;
  uint32_t code;  // 0: no march
};
const MarchCase kMarches[] = {{"no march", 0}, {"Q7A", kMarchQ7A}, {"V31", kMarchV31}};

RoiInferOptions WithMarch(const MarchCase& m, std::unique_ptr<testing::FakeMarchConfig>& holder) {
  RoiInferOptions options;
  if (m.code != 0) {
    holder = std::make_unique<testing::FakeMarchConfig>(m.code, 8, 1);
    options.march_config = holder.get();
  }
  return options;
}

// ---- Pooling ----

std::shared_ptr<PoolingInst> Pool(const T4<uint32_t>& in, const T4<uint32_t>& out, uint32_t k, int32_t pad,
                                  uint32_t stride, int32_t mode = 0) {
  return std::make_shared<PoolingInst>("pool", MakeFeature("in", in), MakeFeature("out", out), HwPair<uint32_t>{k, k},
                                       HwPair<int32_t>{pad, pad}, HwPair<uint32_t>{stride, stride}, mode);
}

TEST(PoolingRoiTest, StencilWindowsReachIntoThePadding) {
  auto pool = Pool({1, 16, 16, 8}, {1, 8, 8, 8}, 3, 1, 2);
  const Roi o = R(0, 0, 0, 0, 1, 4, 4, 8);
  EXPECT_EQ(pool->InferInputRoisBackward({o}), (std::vector<Roi>{R(0, -1, -1, 0, 1, 9, 9, 8), o}));
  EXPECT_DEATH(pool->InferMathRoiBackward({o, o}, {}), InternalError("") + "\n");
}

TEST(PoolingRoiTest, GlobalPoolingWholeAndSplitParts) {
  struct Case {
    const char* name;
    T4<uint32_t> count, index;
    Roi want;
  };
  const Case kCases[] = {
      {"not split", {0, 0, 0, 0}, {0, 0, 0, 0}, R(0, 0, 0, 2, 1, 7, 6, 3)},
      {"rows 4 to 6", {1, 2, 2, 1}, {0, 1, 0, 0}, R(0, 4, 0, 2, 1, 3, 4, 3)},
      {"last columns", {1, 2, 2, 1}, {0, 0, 1, 0}, R(0, 0, 4, 2, 1, 4, 2, 3)},
  };
  auto pool = Pool({1, 7, 6, 8}, {1, 1, 1, 8}, 7, 0, 1, 2);
  pool->GetInput(0)->attributes->stage_dim_a = {1, 2, 2, 1};
  const Roi o = R(0, 0, 0, 2, 1, 1, 1, 3);
  for (const auto& c : kCases) {
    RoiInferOptions options;
    options.split_count = c.count;
    options.split_index = c.index;
    EXPECT_EQ(pool->InferMathRoiBackward({o}, options)[0], c.want) << c.name;
  }
  RoiInferOptions bad;
  bad.split_index = {0, 1, 0, 0};
  EXPECT_DEATH(pool->InferMathRoiBackward({o}, bad), "internal error: \n");
  bad.split_count = {1, 2, 0, 1};
  EXPECT_DEATH(pool->InferMathRoiBackward({o}, bad), "internal error: \n");
  EXPECT_DEATH(pool->InferMathRoiBackward({R(0, 0, 0, 0, 1, 2, 1, 8)}, {}), "internal error: \n");
}

TEST(PoolingRoiTest, Int8GlobalAverageBuffers) {
  auto in = MakeFeature("in", {2, 3, 5, 8});
  PoolingInst pool("gap", in, MakeFeature("out", {2, 1, 1, 8}), {3, 5}, {0, 0}, {1, 1}, 2);
  for (const char* name : {"a", "b", "c"})
    pool.inputs.push_back(MakeTensorOfKind(name, kTensorSramBuffer, {1, 1, 1, 1}));
  const Roi o = R(1, 0, 0, 0, 1, 1, 1, 8);
  EXPECT_EQ(PoolingInst::GetGlobalAverageBufferRois(*in),
            (std::vector<Roi>{R(0, 0, 0, 0, 2, 3, 8, 4), R(0, 0, 0, 0, 8, 1, 1, 96)}));
  EXPECT_EQ(pool.InferInputRoisBackward({o}),
            (std::vector<Roi>{R(1, 0, 0, 0, 1, 3, 5, 8), R(1, 0, 0, 0, 1, 3, 8, 4), R(0, 0, 0, 0, 8, 1, 1, 96),
                              R(0, 0, 0, 0, 8, 1, 1, 1), o}));
  in->attributes->element_type = ELEMENT_TYPE_INT16;
  EXPECT_DEATH(pool.InferInputRoisBackward({o}), "internal error: \n");
}

TEST(PoolingRoiTest, ForwardRowsFromAnInputPrefix) {
  auto pool = Pool({1, 16, 4, 8}, {1, 8, 2, 8}, 3, 1, 2);
  struct Case {
    const char* name;
    uint32_t rows;
    uint32_t want;
  };
  const Case kCases[] = {{"6 rows give 3", 6, 3}, {"1 row gives none", 1, 0}, {"all rows", 16, 8}};
  for (const auto& c : kCases) {
    EXPECT_EQ(pool->InferMathRoiForward({R(0, 0, 0, 0, 1, c.rows, 4, 8)}, {}),
              (std::vector<Roi>{R(0, 0, 0, 0, 1, c.want, 2, 8)}))
        << c.name;
  }
  EXPECT_DEATH(pool->InferMathRoiForward({R(0, 0, 0, 0, 1, 6, 2, 8)}, {}),
               "not implemented: .*forward inference with partial feature ROI other than H axis");
}

TEST(PoolingRoiTest, FirstGenerationShiftOfThreeWideTiles) {
  // Output block w 8: a tile starting at column 8 moves left by a whole block, its input by 16.
  auto pool = Pool({1, 4, 32, 8}, {1, 2, 16, 8}, 3, 1, 2);
  SetLayout(*pool->GetOutput(0), 14, {1, 1, 8, 4});
  const Roi o = R(0, 0, 8, 0, 1, 2, 8, 8);
  for (const auto& m : kMarches) {
    std::unique_ptr<testing::FakeMarchConfig> holder;
    const std::vector<Roi> rois = pool->InferAlignedRoiBackward({o}, WithMarch(m, holder));
    const bool shifted = m.code == kMarchQ7A;
    EXPECT_EQ(rois[1], shifted ? R(0, 0, 0, 0, 1, 2, 16, 8) : o) << m.name;
    EXPECT_EQ(rois[0], shifted ? R(0, 0, 0, 0, 1, 4, 32, 8) : R(0, 0, 15, 0, 1, 4, 17, 8)) << m.name;
  }
}

// ---- Mechanical classes ----

TEST(MechanicalRoiTest, RulesOfTheSimpleClasses) {
  auto in = MakeFeature("in", {2, 4, 6, 8});
  auto in1 = MakeFeature("in1", {1, 3, 3, 3});
  auto out = MakeFeature("out", {2, 4, 6, 8});
  const Roi o = R(1, 1, 2, 3, 1, 2, 3, 4);
  const Roi whole = R(0, 0, 0, 0, 2, 4, 6, 8);
  const Roi whole1 = R(0, 0, 0, 0, 1, 3, 3, 3);
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    std::vector<Roi> want;
  };
  auto mean = std::make_shared<MeanInst>("mean", 2, in, out);
  auto crop = std::make_shared<CropInst>("crop", std::vector<std::shared_ptr<Tensor>>{in},
                                         std::vector<std::shared_ptr<Tensor>>{out});
  crop->crop_params_ = {2, 1, 9, 9};  // left, top, right, bottom: the window starts at w 2, h 1
  auto softmax = std::make_shared<SoftmaxOutputInst>("sm", std::vector<std::shared_ptr<Tensor>>{in},
                                                     std::vector<std::shared_ptr<Tensor>>{out});
  auto preserving = std::make_shared<SoftmaxOutputInst>(*softmax);
  preserving->preserve_shape_ = true;
  const std::vector<std::shared_ptr<Tensor>> one{in}, two{in, in1}, outs{out};
  const Case kCases[] = {
      {"relu", std::make_shared<ReluX>("r", one, outs), {o, o}},
      {"clamp", std::make_shared<ClampInst>("c", one, outs), {o, o}},
      {"scale relu", std::make_shared<ScaleRelu>("s", one, outs), {o, o}},
      {"rescale", std::make_shared<RescaleInst>("rs", two, outs), {o, o, o}},
      {"reorder", std::make_shared<ReorderInst>("ro", in, out), {o, o}},
      {"roll",
       std::make_shared<RollInst>("rl", one, outs, std::vector<int32_t>{1}, std::vector<uint32_t>{1}),
       {whole, o}},
      {"onnx gather", std::make_shared<OnnxGatherInst>("g", two, outs), {whole, whole1, o}},
      {"top k",
       std::make_shared<TopKInst>("k", one, std::vector<std::shared_ptr<Tensor>>{out, MakeFeature("i", {2, 4, 6, 8})}),
       {whole, o, o}},
      {"gather elements", std::make_shared<GatherElementsInst>("ge", two, outs), {whole, o, o}},
      {"gather", std::make_shared<GatherInst>("ga", two, outs), {whole}},
      {"layer norm", std::make_shared<LayerNormInst>("ln", one, outs), {R(1, 1, 2, 0, 1, 2, 3, 8), o}},
      {"mean along w", mean, {R(1, 1, 2, 3, 1, 2, 6, 4), o}},
      {"softmax", softmax, {R(1, 0, 0, 0, 1, 4, 6, 8), o}},
      {"softmax preserving shape", preserving, {R(1, 1, 2, 0, 1, 2, 3, 8), o}},
      {"crop", crop, {R(1, 2, 4, 3, 1, 2, 3, 4), o}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.inst->InferMathRoiBackward({o}, {}), c.want) << c.name;
}

TEST(MechanicalRoiTest, ChecksAndStops) {
  auto in = MakeFeature("in", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  const std::vector<std::shared_ptr<Tensor>> one{in}, outs{out};
  const Roi o = R(0, 0, 0, 0, 1, 2, 4, 8);
  EXPECT_THROW(ReluX("r", one, outs).InferMathRoiBackward({}, {}), std::out_of_range);
  EXPECT_DEATH(RescaleInst("rs", one, outs).InferMathRoiBackward({o, o}, {}),
               InternalError("only has one output, so here should be one output roi"));
  EXPECT_DEATH(GemmInst("g", {MakeFeature("a", {1, 1, 4, 8}), MakeFeature("b", {1, 1, 8, 6})},
                        {MakeFeature("c", {1, 1, 4, 6})}, 1, 0, false, false)
                   .InferMathRoiBackward({R(0, 0, 0, 0, 1, 1, 2, 6)}, {}),
               InternalError("The output root roi should be the output whole shape"));
  EXPECT_DEATH(HeatMapPostProcessInst("h", one, outs).InferMathRoiBackward({o}, {}),
               InternalError("Channelmax post process is a cpu layer, we should not split this layer."));
  EXPECT_DEATH(SoftmaxDivSumInst("d", one, outs).InferMathRoiBackward({o}, {}),
               InternalError("need 2 inputs, one argmax one sum"));
  SoftmaxDivSumInst max_only("d", {in, in}, outs);
  max_only.max_value_only_ = true;
  EXPECT_DEATH(max_only.InferMathRoiBackward({o}, {}), InternalError("coord.c or size.c error"));
  MeanInst mean("m", 4, in, out);
  EXPECT_DEATH(mean.InferMathRoiBackward({o}, {}), InternalError("invalid index for direction 4"));
  CropInst crop("c", one, outs);
  crop.crop_params_ = {0};
  EXPECT_THROW(crop.InferMathRoiBackward({o}, {}), std::out_of_range);
  EXPECT_DEATH(QuantiInputInst("q", one, outs).InferMathRoiBackward({o}, {}),
               "unreachable code: .*should not come here");
  EXPECT_DEATH(BundleInst("b", {}, 0).InferMathRoiBackward({o}, {}),
               "unreachable code: .*should come here, try to go through sub-inst\\.");
  EXPECT_DEATH(ReshapeInst("r", in, out).InferMathRoiForward({o}, {}),
               "not implemented: .*No InferMathRoiForward Function in Reshape Operator");
}

// ---- Pad ----

std::shared_ptr<PadInst> Pad(int32_t mode, const std::vector<uint32_t>& before, const T4<uint32_t>& in,
                             const T4<uint32_t>& out) {
  auto pad = MakePadInst("pad", MakeFeature("in", in), MakeFeature("out", out));
  pad->pad_mode_ = mode;
  pad->pad_before_ = before;
  pad->pad_after_ = std::vector<uint32_t>(4, 0);
  return pad;
}

TEST(PadRoiTest, RegionWhollyInTheLeftPadding) {
  auto pad = Pad(0, {0, 0, 4, 0}, {1, 4, 8, 8}, {1, 4, 16, 8});
  const Roi o = R(0, 0, 0, 0, 1, 4, 3, 8);
  for (const auto& m : kMarches) {
    std::unique_ptr<testing::FakeMarchConfig> holder;
    const Roi want = m.code == kMarchQ7A ? R(0, 0, 0, 0, 1, 4, 1, 8) : R(0, 0, 0, 0, 1, 4, 0, 8);
    EXPECT_EQ(pad->InferMathRoiBackward({o}, WithMarch(m, holder))[0], want) << m.name;
  }
  pad->pad_mode_ = 1;  // the edge mode reads the border column on every march
  EXPECT_EQ(pad->InferMathRoiBackward({o}, {})[0], R(0, 0, 0, 0, 1, 4, 1, 8));
  EXPECT_EQ(pad->InferMathRoiBackward({R(0, 1, 6, 0, 1, 2, 4, 8)}, {})[0], R(0, 1, 2, 0, 1, 2, 4, 8));
}

TEST(PadRoiTest, TouchingStretchesIntoThePadding) {
  auto pad = Pad(0, {0, 0, 4, 0}, {1, 4, 8, 8}, {1, 4, 16, 8});
  for (const auto& m : kMarches) {
    std::unique_ptr<testing::FakeMarchConfig> holder;
    const std::vector<Roi> rois = pad->InferTouchingRoiBackward({R(0, 0, 2, 0, 1, 4, 4, 8)}, WithMarch(m, holder));
    EXPECT_EQ(rois[1], R(0, 0, 0, 0, 1, 4, 6, 8)) << m.name;
  }
}

TEST(PadRoiTest, AxisQueriesAndChecks) {
  auto pad = Pad(0, {1, 0, 0, 0}, {1, 4, 8, 8}, {2, 4, 8, 8});
  EXPECT_TRUE(pad->IsPaddedOnN());
  EXPECT_FALSE(pad->IsPaddedOnC());
  pad->pad_before_ = {};
  pad->pad_after_ = {0, 0, 0, 2};
  EXPECT_FALSE(pad->IsPaddedOnN());
  EXPECT_TRUE(pad->IsPaddedOnC());
  pad->pad_after_ = {0, 0};
  EXPECT_THROW(pad->IsPaddedOnC(), std::out_of_range);
  const Roi o = R(0, 0, 0, 0, 1, 1, 1, 1);
  EXPECT_DEATH(pad->InferMathRoiBackward({o, o}, {}), InternalError("has 1 output roi"));
  auto edge = Pad(1, {0, 0, 0, 0}, {1, 4, 8, 8}, {1, 4, 8, 8});
  for (int i = 0; i < 3; ++i) edge->inputs.push_back(MakeFeature("x", {1, 1, 1, 1}));
  EXPECT_DEATH(edge->InferMathRoiBackward({o}, {}), InternalError("has 1~3  input"));
  auto constant = Pad(0, {0, 0, 0, 0}, {1, 4, 8, 8}, {1, 4, 8, 8});
  constant->inputs.push_back(MakeFeature("value", {1, 1, 1, 1}));
  EXPECT_DEATH(constant->InferMathRoiBackward({o}, {}), InternalError("constant mode input[1] must be literal"));
}

// ---- Slice fill ----

TEST(SliceFillRoiTest, WrittenPositionsMapToInputPositions) {
  struct Case {
    const char* name;
    Roi o;
    Roi want;
  };
  // Input step 2 from 1, output positions 0, 1, 2, ... of a 1x1x8x4 window.
  const Case kCases[] = {
      {"positions 3 to 5", R(0, 0, 3, 0, 1, 1, 3, 4), R(0, 0, 7, 0, 1, 1, 5, 4)},
      {"outside the window", R(0, 0, 9, 0, 1, 1, 2, 4), R(0, 0, 19, 0, 1, 1, 0, 4)},
  };
  auto slice = MakeSliceFillInst("slice", {MakeFeature("in", {1, 1, 20, 4})}, {MakeFeature("out", {1, 1, 12, 4})},
                                 {0, 0, 1, 0}, {1, 1, 17, 4}, {1, 1, 2, 1}, {0, 0, 0, 0}, {1, 1, 8, 4}, {1, 1, 1, 1});
  for (const auto& c : kCases) EXPECT_EQ(slice->InferMathRoiBackward({c.o}, {})[0], c.want) << c.name;
  // The empty input ROI: one element on the first generation, nothing elsewhere.
  for (const auto& m : kMarches) {
    std::unique_ptr<testing::FakeMarchConfig> holder;
    const Roi in = slice->InferTouchingRoiBackward({kCases[1].o}, WithMarch(m, holder))[0];
    EXPECT_EQ(in.Empty(), m.code != kMarchQ7A) << m.name;
    if (m.code == kMarchQ7A) {
      EXPECT_EQ(in, R(0, 0, 0, 0, 1, 1, 1, 1));
    }
  }
  EXPECT_DEATH(slice->InferMathRoiBackward({R(0, 0, 0, 0, 1, 1, 0, 4)}, {}), "internal error: \n");
}

// ---- Warping ----

TEST(WarpingRoiTest, ImageAndGridRegions) {
  auto warp = MakeWarpingInst("warp", MakeFeature("img", {1, 32, 32, 4}), MakeFeature("grid", {1, 16, 16, 4}),
                              MakeFeature("out", {1, 16, 16, 8}));
  const Roi o = R(0, 2, 3, 5, 1, 4, 5, 2);
  EXPECT_EQ(warp->InferInputRoisBackward({o}),
            (std::vector<Roi>{R(0, 0, 0, 1, 1, 32, 32, 2), R(0, 2, 3, 0, 1, 4, 5, 4), o}));
  warp->warping_mode_ = 3;
  EXPECT_EQ(warp->InferInputRoisBackward({R(0, 2, 3, 2, 1, 4, 5, 4)})[1], R(0, 4, 6, 0, 1, 7, 9, 4));
}

TEST(WarpingRoiTest, TouchingFromRow600StartsAt504) {
  auto warp = MakeWarpingInst("warp", MakeFeature("img", {1, 8, 8, 4}), MakeFeature("grid", {1, 700, 700, 2}),
                              MakeFeature("out", {1, 700, 700, 4}));
  SetLayout(*warp->GetOutput(0), 14, {1, 1, 8, 4});
  const std::vector<Roi> rois = warp->InferTouchingRoiBackward({R(0, 0, 600, 0, 1, 8, 16, 4)}, {});
  EXPECT_EQ(rois.back(), R(0, 0, 504, 0, 1, 8, 112, 4));
  EXPECT_DEATH(warp->InferTouchingRoiBackward({}, {}), InternalError("warp has one output only"));
}

// ---- Border interpolation (touching) ----

// The border math rule belongs to the core; a plain rule stands in for it here.
class PlainBorderInterpolate : public BorderInterpolateInst {
 public:
  using BorderInterpolateInst::BorderInterpolateInst;
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& o, const RoiInferOptions&) const override {
    return std::vector<Roi>(GetInputNumber() + 1, o.at(0));
  }
};

TEST(BorderInterpolateRoiTest, TouchingStretchesToTheEdges) {
  std::vector<std::shared_ptr<Tensor>> ins{MakeFeature("in", {1, 4, 6, 4})};
  for (int i = 0; i < 5; ++i) ins.push_back(MakeFeature("aux", {1, 1, 2, 4}));
  PlainBorderInterpolate border("b", ins, {MakeFeature("out", {1, 4, 10, 4})});
  border.values = {2, 0, 2, 0};
  struct Case {
    const char* name;
    Roi o;
    Roi want;
  };
  const Case kCases[] = {{"from column 1", R(0, 0, 1, 0, 1, 4, 4, 4), R(0, 0, 0, 0, 1, 4, 5, 4)},
                         {"ending 1 column early", R(0, 0, 4, 0, 1, 4, 5, 4), R(0, 0, 4, 0, 1, 4, 6, 4)},
                         {"inside", R(0, 0, 3, 0, 1, 4, 4, 4), R(0, 0, 3, 0, 1, 4, 4, 4)}};
  for (const auto& c : kCases) EXPECT_EQ(border.InferTouchingRoiBackward({c.o}, {}).back(), c.want) << c.name;
}

// ---- Shuffle, transpose and the space/batch pair ----

TEST(RearrangeRoiTest, ShuffleTransposeSpaceAndBatch) {
  auto shuffle =
      std::make_shared<ShuffleInst>("s", MakeFeature("in", {1, 2, 2, 16}), MakeFeature("out", {1, 2, 2, 16}));
  shuffle->channel_ranges_ = {{0, 15}};
  const Roi o = R(0, 0, 1, 4, 1, 2, 1, 8);
  EXPECT_EQ(shuffle->InferMathRoiBackward({o}, {})[0], o);
  shuffle->channel_ranges_ = {{8, 15}, {0, 7}};  // halves swapped
  EXPECT_EQ(shuffle->InferMathRoiBackward({R(0, 0, 0, 0, 1, 1, 1, 4)}, {})[0], R(0, 0, 0, 8, 1, 1, 1, 4));

  auto transpose =
      std::make_shared<TransposeInst>("t", MakeFeature("in", {2, 5, 7, 3}), MakeFeature("out", {2, 3, 5, 7}));
  transpose->perm_ = {0, 3, 1, 2};
  EXPECT_EQ(transpose->InferMathRoiBackward({R(1, 2, 3, 4, 1, 5, 6, 7)}, {})[0], R(1, 3, 4, 2, 1, 6, 7, 5));
  transpose->perm_ = {};
  EXPECT_DEATH(transpose->InferMathRoiBackward({o}, {}), InternalError("SetPermVector or SetPerm first"));

  SpaceToBatchInst s2b("s2b", {MakeFeature("in", {2, 8, 8, 4})}, {MakeFeature("out", {8, 4, 4, 4})});
  s2b.block_h_ = 2;
  s2b.block_w_ = 2;
  EXPECT_EQ(s2b.InferMathRoiBackward({R(5, 1, 1, 0, 3, 2, 3, 4)}, {})[0], R(1, 2, 2, 0, 1, 4, 6, 4));
  BatchToSpaceInst b2s("b2s", {MakeFeature("in", {8, 4, 4, 4})}, {MakeFeature("out", {2, 8, 8, 4})});
  b2s.block_h_ = 2;
  b2s.block_w_ = 2;
  EXPECT_EQ(b2s.InferMathRoiBackward({R(1, 3, 2, 0, 1, 2, 3, 4)}, {})[0], R(4, 1, 1, 0, 4, 2, 2, 4));
}

TEST(RearrangeRoiTest, SpaceAndBatchChecks) {
  SpaceToBatchInst s2b("s2b", {MakeFeature("in", {2, 8, 8, 4})}, {MakeFeature("out", {8, 4, 4, 4})});
  BatchToSpaceInst b2s("b2s", {MakeFeature("in", {8, 4, 4, 4})}, {MakeFeature("out", {2, 8, 8, 4})});
  const Roi o = R(0, 0, 0, 0, 1, 1, 1, 1);
  s2b.block_h_ = s2b.block_w_ = b2s.block_h_ = b2s.block_w_ = 0;
  EXPECT_DEATH(s2b.InferMathRoiBackward({o}, {}), InternalError("rhs of T4 / operation has 0 element. 1x0x0x1"));
  EXPECT_DEATH(b2s.InferMathRoiBackward({o}, {}), InternalError("rhs of T4 / operation has 0 element. 1x0x0x1"));
  EXPECT_DEATH(s2b.InferMathRoiBackward({R(0, 0, 0, 0, 1, 0, 1, 1)}, {}),
               InternalError("space_to_batch ROI size is 0"));
  EXPECT_DEATH(b2s.InferMathRoiBackward({R(0, -1, 0, 0, 1, 1, 1, 1)}, {}),
               InternalError("batch_to_space ROI coordinate is negative"));
}

}  // namespace
}  // namespace qxdk
