// The first generation's gradient conversion: the copy that drops the input's w padding, the
// in-place reorder of the bytes and the 1 x 3 convolution, the size check of the written region,
// the refusals, and the copy run on the SRAM model against a plain loop (the reorder and the
// convolution are not run: the model has neither).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_placed_tensors.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::kQ7Marches;
using ::qxdk::march_test::MakePlacedQ7Tensor;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;
using D = T4<uint32_t>;

const char kEmptyMessage[] = "internal error: \nPlease contact QXDK team";
const char kName[] = "pyr_calculate_grad_0";

struct Gradient {
  std::shared_ptr<Tensor> x, weight, bias, buffer, y;
  std::shared_ptr<ConvertGradientInst> inst;
};

// The narrowing weight of the pyramid's gradient conversion, (4, 1, 3, 4): output channel o takes
// one byte of one of the three columns it reads.
std::shared_ptr<Tensor> MakeNarrowingWeight() {
  const D dims(4, 1, 3, 4);
  auto weight = Tensor::CreateWeight("Weight_for_convert_gradient4x1x3x4", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(true);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  weight->SetShift(0);
  std::vector<int8_t> data(dims.reduceMultiply(), 0);
  const uint32_t picks[4][2] = {{0, 3}, {0, 2}, {1, 3}, {1, 2}};
  for (uint32_t o = 0; o < 4; ++o) data[(o * 3 + picks[o][0]) * 4 + picks[o][1]] = 1;
  weight->SetData(std::move(data));
  return weight;
}

std::shared_ptr<Tensor> MakeNarrowingBias() {
  auto bias = Tensor::CreateBias("Bias_for_convert_gradient4x1x1x1", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(true);
  bias->SetRealDimVector({4, 1, 1, 1});
  bias->SetShift(0);
  bias->SetData(std::vector<int32_t>(4, 0));
  return bias;
}

// A gradient conversion as the pyramid lowering builds it: int32 gradients of `dims` (NCHW_8C,
// `aligned_w` columns allocated), its weight and bias, the byte buffer of 8 x w columns rounded up
// to 16, and the int8 output of 4 x w columns (`out_w` when given) in NHCW_8W4C; on slices 0, 16
// and 32.
Gradient MakeGradient(const Q7Q7AConfig& config, const D& dims, uint32_t aligned_w, uint32_t out_w = 0) {
  Gradient f;
  f.x = MakePlacedQ7Tensor(config, "pyr_grad_0_int32", kTensorFeature, dims, LAYOUT_NCHW_8C, 0, 1, ELEMENT_TYPE_INT32);
  f.x->SetAlignedDim({dims.n, dims.h, aligned_w, AlignCeil(dims.c, 8u)});
  f.weight = MakeNarrowingWeight();
  f.bias = MakeNarrowingBias();
  f.buffer = MakePlacedQ7Tensor(config, "Buffer_convert_gradient_" + f.x->name, kTensorFeature,
                                {dims.n, dims.h, AlignCeil(8 * dims.w, 16u), 4}, LAYOUT_NHCW_8W4C, 16);
  f.y = MakePlacedQ7Tensor(config, "pyr_grad_0", kTensorFeature, {dims.n, dims.h, out_w == 0 ? 4 * dims.w : out_w, 4},
                           LAYOUT_NHCW_8W4C, 32);
  f.y->SetAsModelOutput();
  f.inst = std::make_shared<ConvertGradientInst>(kName,
                                                 std::vector<std::shared_ptr<Tensor>>{f.x, f.weight, f.bias, f.buffer},
                                                 std::vector<std::shared_ptr<Tensor>>{f.y});
  f.inst->core_id = 0;
  f.inst->pe_number = 2;
  return f;
}

// A conversion that reads `read`, whatever it writes: the built region rule reads as many rows as
// are written and a quarter of the written columns, so a read region lower or narrower than the
// check allows cannot come from it.
class GradientWithReadRegion : public ConvertGradientInst {
 public:
  GradientWithReadRegion(const ConvertGradientInst& inst, const Roi& read)
      : ConvertGradientInst(inst.name, inst.inputs, inst.outputs), read_(read) {}

  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const override {
    return {read_, WholeTensorRoi(*GetInput(1)), WholeTensorRoi(*GetInput(2)), WholeTensorRoi(*GetInput(3)),
            output_rois.at(0)};
  }

 private:
  Roi read_;
};

// A view made for the lowering over `source` from `coord`.
void ExpectPseudoView(const Q7Q7AConfig& config, const Tensor& view, const Tensor& source, const T4<int32_t>& coord,
                      const D& dims, const D& alignment, uint32_t layout, const std::string& at) {
  EXPECT_TRUE(view.IsRoot()) << at;
  EXPECT_EQ(view.name, "Pseudo_" + source.name) << at;
  EXPECT_EQ(view.GetRealDim(), dims) << at;
  EXPECT_EQ(view.GetAlignedDim(), dims.AlignCeil(alignment)) << at;
  const TensorAttributes& a = *view.attributes;
  EXPECT_EQ(a.layout, layout) << at;
  EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << at;
  EXPECT_EQ(a.element_type, static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << at;
  EXPECT_EQ(a.min_sram_layout_alignment, alignment) << at;
  EXPECT_EQ(a.min_loadstore_alignment, alignment) << at;
  EXPECT_EQ(a.inplace_alignment, source.attributes->inplace_alignment) << at;
  EXPECT_EQ(a.stage_dim_a, alignment) << at;
  EXPECT_EQ(a.tensor_type, kTensorFeature) << at;
  EXPECT_EQ(a.region, kFeatureNormal) << at;
  EXPECT_EQ(view.sram_range, source.sram_range) << at;
  EXPECT_EQ(view.sram_position, source.GetSramPositionOfRootCoord(config, coord)) << at;
}

TEST(Q7TransformConvertGradientTest, CopiesWithoutTheWPaddingThenReordersAndNarrows) {
  struct Case {
    const char* name;
    D dims;  // of the gradients
    uint32_t aligned_w;
    Roi written;  // empty: all of the output
    T4<int32_t> read_coord;
    D read;  // the region of the gradients read
  };
  const Case kCases[] = {
      {"without w padding", {1, 2, 10, 8}, 10, Roi(), {0, 0, 0, 0}, {1, 2, 10, 8}},
      {"3 channels, n 2", {2, 3, 10, 3}, 10, Roi(), {0, 0, 0, 0}, {2, 3, 10, 3}},
      {"without w padding, rows 1 to 2, columns 2 to 7",
       {1, 3, 10, 8},
       10,
       Roi({0, 1, 8, 0}, {1, 2, 24, 4}),
       {0, 1, 2, 0},
       {1, 2, 6, 8}},
      {"with w padding", {1, 2, 5, 8}, 8, Roi(), {0, 0, 0, 0}, {1, 2, 5, 8}},
      {"with w padding, 3 channels, rows 1 to 2",
       {1, 3, 5, 3},
       8,
       Roi({0, 1, 0, 0}, {1, 2, 20, 4}),
       {0, 1, 0, 0},
       {1, 2, 5, 3}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      const Gradient f = MakeGradient(config, c.dims, c.aligned_w);
      if (!c.written.Empty()) f.inst->SetOutputWrittenRoi(c.written);
      const Roi written = f.inst->GetOutputWrittenRoi();
      const bool padded = c.aligned_w != c.dims.w;
      const D d1(c.read.n, c.read.h, AlignCeil(c.read.c, 8u) * c.read.w, 4);
      const InstList insts = config.TransformConvertGradient(f.inst);
      ASSERT_EQ(insts.size(), padded ? 3u : 2u) << label;

      const Tensor* source = f.x.get();
      T4<int32_t> source_coord = c.read_coord;
      if (padded) {
        const auto* copy = dynamic_cast<const SliceFillInst*>(insts[0].get());
        ASSERT_NE(copy, nullptr) << label;
        EXPECT_EQ(copy->name, std::string("Reduce_w_") + kName) << label;
        ASSERT_EQ(copy->inputs.size(), 1u) << label;
        ASSERT_EQ(copy->outputs.size(), 1u) << label;
        // The rows of the read region as the gradients hold them: every allocated column and
        // channel slot of the rows, from the region's first row.
        const D x_aligned = f.x->GetAlignedDim();
        const D e = c.read.AlignCeil(x_aligned);
        const D d0(e.n, e.h, e.w * e.c, 4);
        ExpectPseudoView(config, *copy->inputs[0], *f.x, c.read_coord, d0, {1, 1, 8, 4}, LAYOUT_NHCW_8W4C,
                         label + ", copy input");
        ExpectPseudoView(config, *copy->outputs[0], *f.buffer, {0, 0, 0, 0}, d1, {1, 1, 16, 4}, LAYOUT_NHCW_8W4C,
                         label + ", copy output");
        const T4<int32_t> zero(0, 0, 0, 0);
        const T4<int32_t> one(1, 1, 1, 1);
        EXPECT_EQ(copy->begin_, zero) << label;
        EXPECT_EQ(copy->end_, T4<int32_t>::FromUint64(d0.n, d0.h, d0.w, d0.c)) << label;
        EXPECT_EQ(copy->step_, one) << label;
        EXPECT_EQ(copy->output_begin_, zero) << label;
        EXPECT_EQ(copy->output_end_, T4<int32_t>::FromUint64(d1.n, d1.h, d1.w, d1.c)) << label;
        EXPECT_EQ(copy->output_step_, one) << label;
        EXPECT_EQ(copy->work_mode_, 3) << label;
        EXPECT_EQ(copy->written_roi, Roi(zero, d1)) << label;
        source = f.buffer.get();
        source_coord = zero;
      }

      const auto* reorder = dynamic_cast<const ReorderInst*>(insts[padded ? 1 : 0].get());
      ASSERT_NE(reorder, nullptr) << label;
      EXPECT_EQ(reorder->name, "reorder_Pseudo_" + source->name) << label;
      ASSERT_EQ(reorder->inputs.size(), 1u) << label;
      ASSERT_EQ(reorder->outputs.size(), 1u) << label;
      ExpectPseudoView(config, *reorder->inputs[0], *source, source_coord, d1, {1, 1, 16, 4}, LAYOUT_NHCW_8W4C,
                       label + ", reorder input");
      ExpectPseudoView(config, *reorder->outputs[0], *source, source_coord, d1, {1, 1, 16, 4}, LAYOUT_NHCW_8W4C_S2D,
                       label + ", reorder output");
      EXPECT_EQ(reorder->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), d1)) << label;

      const auto* conv = dynamic_cast<const ConvInst*>(insts.back().get());
      ASSERT_NE(conv, nullptr) << label;
      EXPECT_EQ(conv->name, "conv_1x3_to_convert_grad_Pseudo_" + source->name) << label;
      ASSERT_EQ(conv->inputs.size(), 3u) << label;
      EXPECT_EQ(conv->inputs[0], reorder->outputs[0]) << label;
      EXPECT_EQ(conv->inputs[1], f.weight) << label;
      EXPECT_EQ(conv->inputs[2], f.bias) << label;
      ASSERT_EQ(conv->outputs.size(), 1u) << label;
      ExpectPseudoView(config, *conv->outputs[0], *f.y, written.coord, written.size, f.y->GetMinAlignment(),
                       LAYOUT_NHCW_8W4C, label + ", convolution output");
      EXPECT_EQ(conv->kernel[0], 1u) << label;
      EXPECT_EQ(conv->kernel[1], 3u) << label;
      EXPECT_EQ(conv->padding[0], 0) << label;
      EXPECT_EQ(conv->padding[1], 0) << label;
      EXPECT_EQ(conv->stride[0], 1u) << label;
      EXPECT_EQ(conv->stride[1], 2u) << label;
      EXPECT_EQ(conv->group_number, 1u) << label;
      EXPECT_EQ(conv->conv_type, NORMAL) << label;
      EXPECT_EQ(conv->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), written.size)) << label;
      EXPECT_EQ(conv->original_inst.get(), f.inst.get()) << label;
      EXPECT_EQ(conv->core_id, 0) << label;
      EXPECT_EQ(conv->pe_number, 2) << label;
    }
  }
}

TEST(Q7TransformConvertGradientTest, TheWrittenRegionMustFitTheReadBytes) {
  // 3 channels of 10 columns read: 8 x 10 = 80 byte columns, which 41 written columns reach
  // (2 x 41 - 2 = 80) and 42 do not; nor may more rows be written than are read.
  const Roi read(T4<int32_t>(0, 0, 0, 0), D(1, 2, 10, 3));
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    const Gradient f = MakeGradient(config, {1, 2, 10, 3}, 10, 44);
    const auto reading = [&](const D& written) {
      auto inst = std::make_shared<GradientWithReadRegion>(*f.inst, read);
      inst->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), written));
      return inst;
    };
    const InstList insts = config.TransformConvertGradient(reading({1, 2, 41, 4}));
    ASSERT_EQ(insts.size(), 2u) << march;
    EXPECT_EQ(insts[1]->outputs.at(0)->GetRealDim(), D(1, 2, 41, 4)) << march;
    EXPECT_EQ(insts[0]->outputs.at(0)->GetRealDim(), D(1, 2, 80, 4)) << march;
    EXPECT_EXIT(config.TransformConvertGradient(reading({1, 2, 42, 4})), KilledBySignal(SIGABRT), kEmptyMessage)
        << march;
    EXPECT_EXIT(config.TransformConvertGradient(reading({1, 3, 40, 4})), KilledBySignal(SIGABRT), kEmptyMessage)
        << march;

    // Through the built region rule, which reads the 10 columns of the gradients for 40 written
    // columns and for 44 (see the refusals).
    f.inst->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), D(1, 2, 40, 4)));
    EXPECT_EQ(config.TransformConvertGradient(f.inst).back()->outputs.at(0)->GetRealDim(), D(1, 2, 40, 4)) << march;
  }
}

TEST(Q7TransformConvertGradientDeathTest, RefusedConversions) {
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    {
      // 44 written columns of 10 read: 2 x 44 - 2 = 86 > 80.
      const Gradient f = MakeGradient(config, {1, 2, 10, 3}, 10, 44);
      EXPECT_EXIT(config.TransformConvertGradient(f.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
    {
      const Gradient f = MakeGradient(config, {1, 2, 10, 8}, 10);
      f.inst->inputs.pop_back();
      EXPECT_EXIT(config.TransformConvertGradient(f.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
      f.inst->inputs.push_back(f.buffer);
      f.inst->outputs.push_back(f.y);
      EXPECT_EXIT(config.TransformConvertGradient(f.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
    {
      // int16 gradients, gradients in NHCW_8W4C, a channel allocation past the next 8.
      const Gradient f = MakeGradient(config, {1, 2, 10, 8}, 10);
      f.x->attributes->element_type = ELEMENT_TYPE_INT16;
      EXPECT_EXIT(config.TransformConvertGradient(f.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
      const Gradient g = MakeGradient(config, {1, 2, 16, 8}, 16);
      g.x->attributes->layout = LAYOUT_NHCW_8W4C;
      EXPECT_EXIT(config.TransformConvertGradient(g.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
      const Gradient h = MakeGradient(config, {1, 2, 10, 3}, 10);
      h.x->SetAlignedDim({1, 2, 10, 16});
      EXPECT_EXIT(config.TransformConvertGradient(h.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
    {
      const Gradient f = MakeGradient(config, {1, 2, 10, 8}, 10);
      auto move = MakeMoveTensorInst("move", f.y, f.y);
      EXPECT_EXIT(config.TransformConvertGradient(move), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
  }
}

TEST(Q7TransformConvertGradientTest, TheCopyOnTheSramModelDropsThePaddedColumns) {
  struct Case {
    const char* name;
    D dims;
    uint32_t aligned_w;
    Roi written;
  };
  const Case kCases[] = {
      {"8 channels, 5 of 8 columns", {1, 2, 5, 8}, 8, Roi()},
      {"3 channels, 5 of 8 columns, n 2", {2, 2, 5, 3}, 8, Roi()},
      {"3 channels, 5 of 16 columns, rows 1 to 2", {1, 3, 5, 3}, 16, Roi({0, 1, 0, 0}, {1, 2, 20, 4})},
  };
  const uint8_t kFill = 0xA5;
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      SramModel model(config, kFill);
      const Gradient f = MakeGradient(config, c.dims, c.aligned_w);
      if (!c.written.Empty()) f.inst->SetOutputWrittenRoi(c.written);
      model.Place(*f.x);
      model.Place(*f.buffer);
      model.Place(*f.y);
      // Four different bytes in every element: byte b of element i is 4 i + b + 1.
      const D& dims = c.dims;
      const auto byte_of = [](size_t index, uint32_t b) { return static_cast<uint8_t>((4 * index + b + 1) & 0xFF); };
      std::vector<int64_t> values(dims.reduceMultiply());
      for (size_t i = 0; i < values.size(); ++i) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < 4; ++b) v |= uint32_t{byte_of(i, b)} << (8 * b);
        values[i] = static_cast<int32_t>(v);
      }
      model.Write(*f.x, values);
      const std::vector<uint8_t> before = model.bytes();

      const InstList insts = config.TransformConvertGradient(f.inst);
      ASSERT_EQ(insts.size(), 3u) << label;
      model.Run(*insts[0]);
      const Tensor& q2 = *insts[0]->outputs.at(0);
      const D d1 = q2.GetRealDim();
      const int32_t first_row = f.inst->GetOutputWrittenRoi().coord.h;
      // Byte column 8 w + k of a row is channel slot k of column w; slots past the channels hold
      // what the gradients' storage held.
      std::vector<int64_t> expected;
      for (uint32_t n = 0; n < d1.n; ++n) {
        for (uint32_t h = 0; h < d1.h; ++h) {
          for (uint32_t w = 0; w < d1.w; ++w) {
            for (uint32_t b = 0; b < 4; ++b) {
              const uint32_t channel = w % 8;
              uint8_t byte = kFill;
              if (channel < dims.c) {
                const T4<int32_t> at(static_cast<int32_t>(n), first_row + static_cast<int32_t>(h),
                                     static_cast<int32_t>(w / 8), static_cast<int32_t>(channel));
                byte = byte_of(ElementIndex(dims, at), b);
              }
              expected.push_back(static_cast<int8_t>(byte));
            }
          }
        }
      }
      EXPECT_EQ(model.Read(q2), expected) << label;
      const std::vector<uint64_t> allowed = model.RegionAddresses(q2, Roi(T4<int32_t>(0, 0, 0, 0), d1));
      for (uint64_t address : model.ChangedSince(before)) {
        EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << label << ": byte " << address;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
