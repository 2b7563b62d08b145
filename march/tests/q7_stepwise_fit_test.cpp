// The first generation's stepwise fit as convolutions: the buffers and weight and bias blocks it
// views, the copies into and out of the flat buffers, the four convolutions and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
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
using ::qxdk::testing::Iota;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;
using D = T4<uint32_t>;

// Slices of the tensors of a fit; every tensor but the bias is 8 slices wide. The weights and
// biases lie past the slices the SRAM model places the byte tests' features on.
constexpr uint32_t kInSlice = 0;
constexpr std::array<uint32_t, 3> kBufferSlices = {8, 16, 24};
constexpr uint32_t kOutSlice = 32;
constexpr uint32_t kWeightSlice = 144;
constexpr uint32_t kBiasSlice = 152;

struct Fit {
  std::shared_ptr<Tensor> in;
  std::array<std::shared_ptr<Tensor>, 3> buffers;
  std::shared_ptr<Tensor> weight;
  std::shared_ptr<Tensor> bias;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<StepwiseFitInst> inst;
};

// A table whose every rise is 255 or -255, more than an int8 weight holds: the fit matches each
// input value, through the four convolutions.
std::vector<int8_t> AlternatingTable() {
  std::vector<int8_t> table;
  for (size_t i = 0; i < StepwiseFitInst::kValueCount; ++i) table.push_back(i % 2 == 0 ? 127 : -128);
  return table;
}

// A stepwise fit in convolution form over a 8W4C feature of `dims`, with its buffers as the
// preparing pass leaves them: three feature buffers, the packed weights and the packed biases.
Fit MakeFit(const Q7Q7AConfig& config, const D& dims, uint32_t e, std::vector<int8_t> table = AlternatingTable()) {
  Fit f;
  f.in = MakePlacedQ7Tensor(config, "in", kTensorFeature, dims, LAYOUT_NHCW_8W4C, kInSlice);
  for (size_t k = 0; k < 3; ++k) {
    f.buffers[k] = MakePlacedQ7Tensor(config, "BUF" + std::to_string(k + 1), kTensorSramBuffer, {dims.n, e, 8, 1024},
                                      LAYOUT_NHCW_8W4C, kBufferSlices[k]);
  }
  f.weight = MakePlacedQ7Tensor(config, "weights", kTensorWeight, {5184, 1, 1, 4}, LAYOUT_NCHW_8N4C, kWeightSlice);
  f.bias = MakePlacedQ7Tensor(config, "biases", kTensorBias, {1048, 1, 1, 1}, LAYOUT_NHWC_4N, kBiasSlice, 1,
                              config.conv_config.bias_element_type);
  f.out = MakePlacedQ7Tensor(config, "out", kTensorFeature, dims, LAYOUT_NHCW_8W4C, kOutSlice);
  f.inst = std::make_shared<StepwiseFitInst>(
      "fit", std::vector<std::shared_ptr<Tensor>>{f.in, f.buffers[0], f.buffers[1], f.buffers[2], f.weight, f.bias},
      std::vector<std::shared_ptr<Tensor>>{f.out});
  f.inst->fit_mode_ = 1;
  f.inst->stepwise_values_ = std::move(table);
  return f;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

const ConvInst& AsConv(const std::shared_ptr<Inst>& inst) { return dynamic_cast<const ConvInst&>(*inst); }

// The convolutions and the cut are the same on both paths; `first` is the index of CONV2.
void ExpectConvolutionChain(const Fit& f, const InstList& result, size_t first, uint32_t e, const std::string& label) {
  const uint32_t n = f.in->GetRealDim().n;
  const ConvInst& conv2 = AsConv(result.at(first));
  const ConvInst& conv3 = AsConv(result.at(first + 1));
  const ConvInst& conv4 = AsConv(result.at(first + 2));
  const ConvInst& conv0 = AsConv(result.at(first + 3));
  struct Stage {
    const ConvInst* conv;
    const char* name;
    std::vector<std::string> inputs;
    D input, output;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    bool relu;
  };
  const Stage kStages[] = {
      {&conv2, "CONV2_fit", {"F1B_fit", "W23_fit", "B23_fit"}, {n, e, 8, 4}, {n, e, 8, 1024}, {1, 3}, {0, 1}, true},
      {&conv3, "CONV3_fit", {"F1B_fit", "W23_fit", "B23_fit"}, {n, e, 8, 4}, {n, e, 8, 1024}, {1, 3}, {0, 1}, false},
      {&conv4,
       "CONV4_fit",
       {"F2_fit", "W4_fit", "B4_fit", "F3_fit"},
       {n, e, 512, 16},
       {n, e, 512, 16},
       {1, 1},
       {0, 0},
       true},
      {&conv0, "CONV0_fit", {"F4_fit", "W0_fit", "B0_fit"}, {n, e, 8, 1024}, {n, e, 8, 8}, {1, 1}, {0, 0}, false},
  };
  for (const Stage& s : kStages) {
    const std::string at = label + ": " + s.name;
    const ConvInst& conv = *s.conv;
    EXPECT_EQ(conv.name, s.name) << at;
    ASSERT_EQ(conv.inputs.size(), s.inputs.size()) << at;
    for (size_t i = 0; i < s.inputs.size(); ++i) EXPECT_EQ(conv.inputs[i]->name, s.inputs[i]) << at << " input " << i;
    EXPECT_EQ(conv.inputs[0]->GetRealDim(), s.input) << at;
    EXPECT_EQ(conv.outputs.at(0)->GetRealDim(), s.output) << at;
    EXPECT_EQ(conv.kernel[0], s.kernel[0]) << at;
    EXPECT_EQ(conv.kernel[1], s.kernel[1]) << at;
    EXPECT_EQ(conv.padding[0], s.padding[0]) << at;
    EXPECT_EQ(conv.padding[1], s.padding[1]) << at;
    EXPECT_EQ(conv.stride[0], 1u) << at;
    EXPECT_EQ(conv.stride[1], 1u) << at;
    EXPECT_EQ(conv.group_number, 1u) << at;
    EXPECT_EQ(conv.conv_type, NORMAL) << at;
    EXPECT_EQ(conv.has_relu, s.relu) << at;
    EXPECT_EQ(conv.written_roi, Roi({0, 0, 0, 0}, s.output)) << at;
  }
  // Both first stages read one buffer with one weight block and write two buffers.
  EXPECT_EQ(conv2.inputs[0], conv3.inputs[0]) << label;
  EXPECT_EQ(conv2.inputs[1], conv3.inputs[1]) << label;
  EXPECT_NE(conv2.outputs[0], conv3.outputs[0]) << label;

  // Feature buffers: on their buffer inputs' SRAM, aligned to 8W4C blocks, shifts zero.
  struct Buffer {
    const Tensor* tensor;
    const Tensor* storage;
  };
  const Buffer kBuffers[] = {
      {conv2.inputs[0].get(), f.buffers[2].get()},  {conv2.outputs[0].get(), f.buffers[0].get()},
      {conv3.outputs[0].get(), f.buffers[1].get()}, {conv0.inputs[0].get(), f.buffers[2].get()},
      {conv0.outputs[0].get(), f.buffers[1].get()}, {conv4.inputs[0].get(), f.buffers[0].get()},
      {conv4.inputs[3].get(), f.buffers[1].get()},  {conv4.outputs[0].get(), f.buffers[2].get()}};
  for (const Buffer& b : kBuffers) {
    const std::string at = label + ": " + b.tensor->name;
    EXPECT_TRUE(b.tensor->IsRoot()) << at;
    EXPECT_EQ(b.tensor->sram_range, b.storage->sram_range) << at;
    EXPECT_EQ(b.tensor->sram_position, b.storage->sram_position) << at;
    EXPECT_EQ(b.tensor->GetLayout(), LAYOUT_NHCW_8W4C) << at;
    EXPECT_EQ(b.tensor->GetAlignedDim(), b.tensor->GetRealDim()) << at;
    EXPECT_EQ(b.tensor->attributes->min_loadstore_alignment, D(1, 1, 8, 4)) << at;
    EXPECT_EQ(b.tensor->GetFeatureType(), kFeatureNormal) << at;
  }
  const Tensor& f0b = *conv0.outputs[0];
  EXPECT_EQ(f0b.GetShifts(), std::vector<int8_t>(8, 0)) << label;
  EXPECT_EQ(conv2.outputs[0]->GetShifts(), std::vector<int8_t>(1024, 0)) << label;

  // The weight blocks follow each other in the weight buffer (four weights to a row), the bias
  // blocks in the bias buffer.
  struct Block {
    const Tensor* tensor;
    const Tensor* buffer;
    int32_t buffer_row;
    D dims;
  };
  const Block kBlocks[] = {{conv2.inputs[1].get(), f.weight.get(), 0, {1024, 1, 3, 4}},
                           {conv4.inputs[1].get(), f.weight.get(), 3072, {16, 1, 1, 16}},
                           {conv0.inputs[1].get(), f.weight.get(), 3136, {8, 1, 1, 1024}},
                           {conv2.inputs[2].get(), f.bias.get(), 0, {1024, 1, 1, 1}},
                           {conv4.inputs[2].get(), f.bias.get(), 1024, {16, 1, 1, 1}},
                           {conv0.inputs[2].get(), f.bias.get(), 1040, {8, 1, 1, 1}}};
  for (const Block& b : kBlocks) {
    const std::string at = label + ": " + b.tensor->name;
    EXPECT_TRUE(b.tensor->IsRoot()) << at;
    EXPECT_EQ(b.tensor->GetTensorType(), kTensorSramBuffer) << at;
    EXPECT_EQ(b.tensor->GetElementType(), b.buffer->GetElementType()) << at;
    EXPECT_EQ(b.tensor->GetRealDim(), b.dims) << at;
    EXPECT_EQ(b.tensor->GetAlignedDim(), b.dims) << at;
    EXPECT_EQ(b.tensor->sram_range, b.buffer->sram_range) << at;
    // NCHW_8N4C keeps 8 rows of the weight buffer in an SRAM row, NHWC_4N 4 of the bias buffer.
    const int32_t per_row = b.buffer == f.weight.get() ? 8 : 4;
    EXPECT_EQ(b.tensor->sram_position, SramPosition(b.buffer->sram_position.GetSliceId(), b.buffer_row / per_row))
        << at;
  }

  const Inst& cut = *result.at(first + 4);
  EXPECT_EQ(cut.name, "CUT4C_fit") << label;
  EXPECT_EQ(cut.GetType(), MOVE_TENSOR) << label;
  const Tensor& padded = *cut.inputs.at(0);
  const Tensor& packed = *cut.outputs.at(0);
  EXPECT_EQ(padded.name, "FROM_F0B_fit") << label;
  EXPECT_EQ(packed.name, "TO_F0B_fit") << label;
  EXPECT_EQ(padded.GetParent(), &f0b) << label;
  EXPECT_EQ(packed.GetParent(), &f0b) << label;
  EXPECT_EQ(padded.GetRealDim(), D(n, e, 8, 4)) << label;
  EXPECT_EQ(padded.GetAlignedDim(), D(n, e, 8, 8)) << label;
  EXPECT_EQ(packed.GetRealDim(), D(n, e, 8, 4)) << label;
  EXPECT_EQ(packed.GetAlignedDim(), D(n, e, 8, 4)) << label;
  EXPECT_EQ(cut.written_roi, Roi({0, 0, 0, 0}, D(n, e, 8, 4))) << label;
}

TEST(Q7StepwiseFitTest, FlatPathMovesInAndOutAroundTheConvolutions) {
  struct Case {
    const char* name;
    D dims;
    Roi written;  ///< empty: the whole output
    uint32_t e;
    int32_t in_row;  ///< SRAM row of the region's start in the input and the output
  };
  const Case kCases[] = {
      {"1 x 2 x 8 x 4: one block of 8 columns per row", {1, 2, 8, 4}, {}, 2, 0},
      {"1 x 3 x 20 x 6 from row 1: three column blocks of two channel blocks per row",
       {1, 3, 20, 6},
       {{0, 1, 0, 0}, {1, 2, 20, 6}},
       12,
       6},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + ": " + c.name;
      Fit f = MakeFit(config, c.dims, c.e);
      if (!c.written.Empty()) f.inst->SetOutputWrittenRoi(c.written);
      const Roi roi = f.inst->GetOutputWrittenRoi();
      const InstList result = config.TransformStepwiseFit(f.inst);
      EXPECT_EQ(Names(result), (std::vector<std::string>{"F1-F1B_fit", "CONV2_fit", "CONV3_fit", "CONV4_fit",
                                                         "CONV0_fit", "CUT4C_fit", "F0B-F0_fit"}))
          << label;
      ASSERT_EQ(result.size(), 7u) << label;

      const Inst& move_in = *result[0];
      EXPECT_EQ(move_in.GetType(), MOVE_TENSOR) << label;
      const Tensor& from = *move_in.inputs.at(0);
      const Tensor& to = *move_in.outputs.at(0);
      EXPECT_EQ(from.name, "FROM_in") << label;
      EXPECT_EQ(from.GetRealDim(), roi.size) << label;
      EXPECT_EQ(from.GetAlignedDim(), f.in->GetAlignedDim()) << label;
      EXPECT_EQ(from.sram_range, f.in->sram_range) << label;
      EXPECT_EQ(from.sram_position, SramPosition(kInSlice, c.in_row)) << label;
      EXPECT_EQ(to.name, "TO_in") << label;
      EXPECT_EQ(to.GetRealDim(), roi.size) << label;
      EXPECT_EQ(to.GetAlignedDim(), roi.size.AlignCeil(D(1, 1, 8, 4))) << label;
      EXPECT_EQ(to.sram_range, f.buffers[2]->sram_range) << label;
      EXPECT_EQ(to.sram_position, f.buffers[2]->sram_position) << label;
      EXPECT_EQ(move_in.written_roi, Roi({0, 0, 0, 0}, roi.size)) << label;

      ExpectConvolutionChain(f, result, 1, c.e, label);

      const Inst& move_out = *result[6];
      EXPECT_EQ(move_out.GetType(), MOVE_TENSOR) << label;
      const Tensor& result_view = *move_out.inputs.at(0);
      const Tensor& out_view = *move_out.outputs.at(0);
      EXPECT_EQ(result_view.name, "FROM_out") << label;
      EXPECT_EQ(result_view.GetRealDim(), roi.size) << label;
      EXPECT_EQ(result_view.GetAlignedDim(), roi.size.AlignCeil(D(1, 1, 8, 4))) << label;
      EXPECT_EQ(result_view.sram_position, f.buffers[1]->sram_position) << label;
      EXPECT_EQ(out_view.name, "TO_out") << label;
      EXPECT_EQ(out_view.GetRealDim(), roi.size) << label;
      EXPECT_EQ(out_view.GetAlignedDim(), f.out->GetAlignedDim()) << label;
      EXPECT_EQ(out_view.sram_range, f.out->sram_range) << label;
      EXPECT_EQ(out_view.sram_position, SramPosition(kOutSlice, c.in_row)) << label;

      for (const auto& inst : result) EXPECT_EQ(inst->original_inst, f.inst) << label << ": " << inst->name;
    }
  }
}

// The channel-major path: the feature is reordered into 32-channel pixels, one 8W4C block of the
// flat buffer each, by the 8W4C-to-32C lowering (a pick per column), and the result is reordered
// back by the 32C-to-8W4C lowering (a pick per 4 channels).
TEST(Q7StepwiseFitTest, ChannelMajorPathReordersInAndOutAroundTheConvolutions) {
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    const std::string label = std::string(march) + ": 1 x 4 x 4 x 64";
    Fit f = MakeFit(config, {1, 4, 4, 64}, 32);
    const InstList result = config.TransformStepwiseFit(f.inst);
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) want.push_back("pick_TO_TO_in_W" + std::to_string(i));
    for (const char* conv : {"CONV2_fit", "CONV3_fit", "CONV4_fit", "CONV0_fit", "CUT4C_fit"}) want.push_back(conv);
    for (int c = 0; c < 64; c += 4) want.push_back("pick_dest_of_reordering_TO_out_C" + std::to_string(c));
    EXPECT_EQ(Names(result), want) << label;
    ASSERT_EQ(result.size(), want.size()) << label;

    // Column i of the feature lands in rows 2i and 2i + 1 of the flat buffer (two 32-channel
    // pixels' blocks to a column of 64 channels).
    for (int32_t i = 0; i < 4; ++i) {
      const Inst& pick = *result[static_cast<size_t>(i)];
      EXPECT_EQ(pick.GetType(), ROI_RESIZE) << label;
      EXPECT_EQ(pick.inputs.at(0)->sram_range, f.in->sram_range) << label;
      EXPECT_EQ(pick.outputs.at(0)->sram_range, f.buffers[2]->sram_range) << label;
      EXPECT_EQ(pick.outputs.at(0)->sram_position, SramPosition(kBufferSlices[2], 2 * i)) << label << " column " << i;
    }
    ExpectConvolutionChain(f, result, 4, 32, label);
    // The result's 32-channel pixels are read from the result buffer, pixel block c / 32 of each,
    // into channel block c / 4 of the output.
    for (int32_t c = 0; c < 64; c += 4) {
      const Inst& pick = *result[9 + static_cast<size_t>(c / 4)];
      EXPECT_EQ(pick.GetType(), ROI_RESIZE) << label;
      EXPECT_EQ(pick.inputs.at(0)->sram_position, SramPosition(kBufferSlices[1], c / 32)) << label << " C" << c;
      EXPECT_EQ(pick.outputs.at(0)->sram_range, f.out->sram_range) << label;
      EXPECT_EQ(pick.outputs.at(0)->sram_position, SramPosition(kOutSlice, c / 4)) << label << " C" << c;
    }
    for (const auto& inst : result) {
      EXPECT_EQ(inst->original_inst, f.inst) << label << ": " << inst->name;
      EXPECT_EQ(inst->written_roi, inst->GetOutputWrittenRoi()) << label << ": " << inst->name;
    }
  }
}

// A table whose rises all fit an int8 weight is summed over the steps: stage B reads stage A's
// clipped buffer alone, and the unclipped copy (CONV3 and F3) is never made, on either path.
TEST(Q7StepwiseFitTest, TableOfInt8RisesLeavesOutTheUnclippedCopy) {
  std::vector<int8_t> edges(StepwiseFitInst::kValueCount, -128);  // first rise -128 from 0
  std::fill(edges.begin() + 64, edges.end(), -1);                 // +127
  std::fill(edges.begin() + 128, edges.end(), 126);               // +127
  std::fill(edges.begin() + 192, edges.end(), -2);                // -128
  struct Case {
    const char* name;
    D dims;
    uint32_t e;
    std::vector<int8_t> table;
    size_t before;  ///< Insts ahead of CONV2
    size_t after;   ///< Insts after CUT4C
  };
  const Case kCases[] = {
      {"flat, zero table", {1, 2, 8, 4}, 2, std::vector<int8_t>(StepwiseFitInst::kValueCount, 0), 1, 1},
      {"flat, rises of 127 and -128", {1, 3, 20, 6}, 12, edges, 1, 1},
      {"channel-major, rises of 127 and -128", {1, 4, 4, 64}, 32, edges, 4, 16},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + ": " + c.name;
      Fit f = MakeFit(config, c.dims, c.e, c.table);
      const InstList result = config.TransformStepwiseFit(f.inst);
      ASSERT_EQ(result.size(), c.before + 4 + c.after) << label;
      const std::vector<std::string> names = Names(result);
      EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(c.before),
                                         names.begin() + static_cast<std::ptrdiff_t>(c.before + 4)),
                (std::vector<std::string>{"CONV2_fit", "CONV4_fit", "CONV0_fit", "CUT4C_fit"}))
          << label;
      const ConvInst& conv2 = AsConv(result.at(c.before));
      const ConvInst& conv4 = AsConv(result.at(c.before + 1));
      EXPECT_TRUE(conv2.has_relu) << label;
      ASSERT_EQ(conv4.inputs.size(), 3u) << label << ": no sum input";
      EXPECT_EQ(conv4.inputs[0]->name, "F2_fit") << label;
      EXPECT_EQ(conv4.inputs[0]->sram_range, f.buffers[0]->sram_range) << label;
      EXPECT_TRUE(conv4.has_relu) << label;
      for (const auto& inst : result) {
        for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
          EXPECT_NE(inst->GetInputOutput(i)->name, "F3_fit") << label << ": " << inst->name;
        }
        EXPECT_EQ(inst->original_inst, f.inst) << label << ": " << inst->name;
      }
    }
  }
}

TEST(Q7StepwiseFitTest, ThroughTransformInstsTheNestedReordersStayInPlaceLinkedToTheChainRoot) {
  const Q7Q7AConfig& config = RealQ7Config("Q7A");
  struct Case {
    const char* name;
    D dims;
    uint32_t e;
    size_t count;  ///< Insts the fit becomes
  };
  const Case kCases[] = {{"flat", {1, 2, 8, 4}, 2, 7}, {"channel-major", {1, 4, 4, 64}, 32, 25}};
  for (const Case& c : kCases) {
    Fit f = MakeFit(config, c.dims, c.e);
    std::shared_ptr<Inst> clone = f.inst->Clone();
    clone->core_id = 2;
    clone->pe_number = 1;
    clone->layer_group_id = 5;
    clone->segment_id = 3;
    Fit table_form = MakeFit(config, c.dims, c.e);
    table_form.inst->fit_mode_ = 0;
    const InstList direct = config.TransformStepwiseFit(clone);
    const InstList result = config.TransformInsts({table_form.inst, clone, table_form.inst});
    ASSERT_EQ(result.size(), c.count + 2) << c.name;
    EXPECT_EQ(result.front(), table_form.inst) << c.name << ": a fit in table form is kept";
    EXPECT_EQ(result.back(), table_form.inst) << c.name;
    std::vector<std::string> names;
    for (size_t i = 1; i <= c.count; ++i) {
      const Inst& inst = *result[i];
      names.push_back(inst.name);
      EXPECT_EQ(inst.original_inst, f.inst) << c.name << ": " << inst.name << " links to the clone's original";
      EXPECT_EQ(inst.core_id, 2) << c.name << ": " << inst.name;
      EXPECT_EQ(inst.pe_number, 1) << c.name << ": " << inst.name;
      EXPECT_EQ(inst.layer_group_id, 5) << c.name << ": " << inst.name;
      EXPECT_EQ(inst.segment_id, 3) << c.name << ": " << inst.name;
    }
    EXPECT_EQ(names, Names(direct)) << c.name << ": the lowering's own order";
  }
}

// Every byte that changed since `before` is one of `allowed` (in any order).
void ExpectOnlyChanged(const SramModel& model, const std::vector<uint8_t>& before, std::vector<uint64_t> allowed,
                       const std::string& label) {
  std::sort(allowed.begin(), allowed.end());
  const std::vector<uint64_t> changed = model.ChangedSince(before);
  EXPECT_FALSE(changed.empty()) << label;
  for (uint64_t a : changed) {
    ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), a)) << label << ": byte " << a << " changed";
  }
}

// The copies of the flat path on SRAM bytes (the convolutions are the hardware's: the test writes
// the last one's result itself). An 8W4C region of h x w x c lies in the flat buffer as one
// 8-pixel, 4-channel block per buffer row, in the order of its blocks: h, then channel blocks,
// then column blocks. The results come back the same way, four of the eight channels of each.
TEST(Q7StepwiseFitBytesTest, FlatPathCopiesBlocksIntoAndOutOfTheBuffers) {
  struct Case {
    const char* name;
    D dims;
    Roi written;  ///< empty: the whole output
    uint32_t e;
  };
  const Case kCases[] = {
      {"1 x 2 x 8 x 4", {1, 2, 8, 4}, {}, 2},
      {"1 x 3 x 20 x 6 from row 1", {1, 3, 20, 6}, {{0, 1, 0, 0}, {1, 2, 20, 6}}, 12},
      {"2 x 1 x 12 x 5", {2, 1, 12, 5}, {}, 4},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + ": " + c.name;
      Fit f = MakeFit(config, c.dims, c.e);
      SramModel model(config, 0x5A);
      // The weight and bias blocks keep their places: only the convolutions read them.
      for (Tensor* t : {f.in.get(), f.buffers[0].get(), f.buffers[1].get(), f.buffers[2].get(), f.out.get()}) {
        model.Place(*t);
      }
      if (!c.written.Empty()) f.inst->SetOutputWrittenRoi(c.written);
      const Roi roi = f.inst->GetOutputWrittenRoi();
      const std::vector<int64_t> input = Iota(c.dims.reduceMultiply());
      model.Write(*f.in, input);
      const InstList result = config.TransformStepwiseFit(f.inst);
      ASSERT_EQ(result.size(), 7u) << label;
      const std::shared_ptr<Tensor> f1b = result[1]->inputs.at(0);
      const std::shared_ptr<Tensor> f0b = result[4]->outputs.at(0);
      const std::shared_ptr<Tensor> packed = result[5]->outputs.at(0);
      const uint32_t column_blocks = AlignCeil(roi.size.w, 8) / 8;
      const uint32_t channel_blocks = AlignCeil(roi.size.c, 4) / 4;
      // The flat position of element (n, h, w, c) of the region.
      const auto flat = [&](const T4<int32_t>& x) {
        const int32_t row = static_cast<int32_t>((x.h * channel_blocks + x.c / 4) * column_blocks + x.w / 8);
        return T4<int32_t>(x.n, row, x.w % 8, x.c % 4);
      };
      std::vector<T4<int32_t>> region;
      for (uint32_t i = 0; i < roi.size.reduceMultiply(); ++i) {
        const D u = T4<uint32_t>::GetCoordFromIndex(roi.size, i);
        region.push_back(T4<int32_t>::FromUint64(u.n, u.h, u.w, u.c));
      }

      std::vector<uint8_t> before = model.bytes();
      model.Run(*result[0]);
      const std::vector<int64_t> flat_in = model.Read(*f1b);
      std::vector<uint64_t> allowed;
      for (const T4<int32_t>& x : region) {
        ASSERT_EQ(flat_in.at(ElementIndex(f1b->GetRealDim(), flat(x))), input.at(ElementIndex(c.dims, roi.coord + x)))
            << label << ": into the flat buffer at " << x.ToString(true);
        for (uint64_t a : model.RegionAddresses(*f1b, Roi(flat(x), {1, 1, 1, 1}))) allowed.push_back(a);
      }
      ExpectOnlyChanged(model, before, allowed, label + ": into the flat buffer");

      // The last convolution's 8 channels per pixel; the cut keeps the first 4 of each.
      const std::vector<int64_t> results = Iota(f0b->GetRealDim().reduceMultiply());
      std::vector<int64_t> reversed(results.rbegin(), results.rend());
      model.Write(*f0b, reversed);
      before = model.bytes();
      model.Run(*result[5]);
      const std::vector<int64_t> cut = model.Read(*packed);
      const D& p = packed->GetRealDim();
      for (uint32_t i = 0; i < cut.size(); ++i) {
        const D u = T4<uint32_t>::GetCoordFromIndex(p, i);
        const T4<int32_t> x = T4<int32_t>::FromUint64(u.n, u.h, u.w, u.c);
        ASSERT_EQ(cut[i], reversed.at(ElementIndex(f0b->GetRealDim(), x))) << label << ": cut at " << x.ToString(true);
      }
      ExpectOnlyChanged(model, before, model.RegionAddresses(*f0b, Roi({0, 0, 0, 0}, f0b->GetRealDim())),
                        label + ": the cut");

      before = model.bytes();
      model.Run(*result[6]);
      const std::vector<int64_t> written = model.Read(*f.out, roi);
      for (size_t i = 0; i < region.size(); ++i) {
        ASSERT_EQ(written[i], cut.at(ElementIndex(p, flat(region[i]))))
            << label << ": back into the output at " << region[i].ToString(true);
      }
      ExpectOnlyChanged(model, before, model.RegionAddresses(*f.out, roi), label + ": back into the output");
    }
  }
}

// The channel-major path on SRAM bytes: channel c of pixel (h, w) of the region lies in the flat
// buffer in row (h x W + w) x E + c / 32 (E 32-channel blocks to a pixel), column (c % 32) / 4,
// channel c % 4; the cut results come back from the same places. The reorders' scratch is the
// result buffer.
TEST(Q7StepwiseFitBytesTest, ChannelMajorPathReordersPixelsIntoAndOutOfTheBuffers) {
  struct Case {
    const char* name;
    D dims;
    Roi written;  ///< empty: the whole output
    uint32_t e;
  };
  const Case kCases[] = {
      {"1 x 2 x 2 x 40", {1, 2, 2, 40}, {}, 8},
      {"1 x 1 x 12 x 32: the input's column blocks go through the buffer", {1, 1, 12, 32}, {}, 12},
      {"1 x 3 x 3 x 64 from row 1", {1, 3, 3, 64}, {{0, 1, 0, 0}, {1, 2, 3, 64}}, 12},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + ": " + c.name;
      Fit f = MakeFit(config, c.dims, c.e);
      SramModel model(config, 0x5A);
      for (Tensor* t : {f.in.get(), f.buffers[0].get(), f.buffers[1].get(), f.buffers[2].get(), f.out.get()}) {
        model.Place(*t);
      }
      if (!c.written.Empty()) f.inst->SetOutputWrittenRoi(c.written);
      const Roi roi = f.inst->GetOutputWrittenRoi();
      const std::vector<int64_t> input = Iota(c.dims.reduceMultiply());
      model.Write(*f.in, input);
      const InstList result = config.TransformStepwiseFit(f.inst);
      const auto conv2 =
          std::find_if(result.begin(), result.end(), [](const auto& i) { return i->name == "CONV2_fit"; });
      ASSERT_NE(conv2, result.end()) << label;
      const size_t first = static_cast<size_t>(conv2 - result.begin());
      ASSERT_GE(result.size(), first + 6) << label;
      const std::shared_ptr<Tensor> f1b = result[first]->inputs.at(0);
      const std::shared_ptr<Tensor> f0b = result[first + 3]->outputs.at(0);
      const std::shared_ptr<Tensor> packed = result[first + 4]->outputs.at(0);
      const uint32_t blocks = AlignCeil(roi.size.c, 32) / 32;
      const auto flat = [&](const T4<int32_t>& x) {
        const int32_t row = (x.h * static_cast<int32_t>(roi.size.w) + x.w) * static_cast<int32_t>(blocks) + x.c / 32;
        return T4<int32_t>(x.n, row, (x.c % 32) / 4, x.c % 4);
      };
      std::vector<T4<int32_t>> region;
      for (uint32_t i = 0; i < roi.size.reduceMultiply(); ++i) {
        const D u = T4<uint32_t>::GetCoordFromIndex(roi.size, i);
        region.push_back(T4<int32_t>::FromUint64(u.n, u.h, u.w, u.c));
      }

      std::vector<uint8_t> before = model.bytes();
      model.Run(InstList(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(first)));
      const std::vector<int64_t> flat_in = model.Read(*f1b);
      for (const T4<int32_t>& x : region) {
        ASSERT_EQ(flat_in.at(ElementIndex(f1b->GetRealDim(), flat(x))), input.at(ElementIndex(c.dims, roi.coord + x)))
            << label << ": into the flat buffer at " << x.ToString(true);
      }
      std::vector<uint64_t> allowed = model.RegionAddresses(*f1b, Roi({0, 0, 0, 0}, f1b->GetRealDim()));
      for (uint64_t a : model.RegionAddresses(*f0b, Roi({0, 0, 0, 0}, f0b->GetRealDim()))) allowed.push_back(a);
      ExpectOnlyChanged(model, before, allowed, label + ": into the flat buffer");

      const std::vector<int64_t> results = Iota(f0b->GetRealDim().reduceMultiply());
      model.Write(*f0b, std::vector<int64_t>(results.rbegin(), results.rend()));
      model.Run(*result[first + 4]);
      const std::vector<int64_t> cut = model.Read(*packed);
      before = model.bytes();
      model.Run(InstList(result.begin() + static_cast<std::ptrdiff_t>(first + 5), result.end()));
      const std::vector<int64_t> written = model.Read(*f.out, roi);
      for (size_t i = 0; i < region.size(); ++i) {
        ASSERT_EQ(written[i], cut.at(ElementIndex(packed->GetRealDim(), flat(region[i]))))
            << label << ": back into the output at " << region[i].ToString(true);
      }
      ExpectOnlyChanged(model, before, model.RegionAddresses(*f.out, roi), label + ": back into the output");
    }
  }
}

TEST(Q7StepwiseFitDeathTest, OnlyConvolutionFormFitsWithSixInputs) {
  const Q7Q7AConfig& config = RealQ7Config("Q7 ");
  Fit table_form = MakeFit(config, {1, 2, 8, 4}, 2);
  table_form.inst->fit_mode_ = 0;
  EXPECT_EXIT(config.TransformStepwiseFit(table_form.inst), KilledBySignal(SIGABRT),
              "here stepwise fit must be Q7CONV mode");
  Fit five = MakeFit(config, {1, 2, 8, 4}, 2);
  five.inst->inputs.pop_back();
  EXPECT_EXIT(config.TransformStepwiseFit(five.inst), KilledBySignal(SIGABRT),
              "Q7CONV mode stepwise fit input number error");
  Fit other = MakeFit(config, {1, 2, 8, 4}, 2);
  EXPECT_EXIT(config.TransformStepwiseFit(MakeMoveTensorInst("move", other.in, other.out)), KilledBySignal(SIGABRT),
              "inst must be stepwise fit");
}

}  // namespace
}  // namespace qxdk
