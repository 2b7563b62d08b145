// The first generation's reorder from NHCW_8W4C to NHWC_32C: the block moves into the buffer, the
// picks per output column, the refusals, and both run on the SRAM model against a plain copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Builds both configurations once and returns a reference that stays valid for the rest of the
// run. Every code other than kMarchQ7 selects the Q7A configuration. The cast to a reference
// throws std::bad_cast if a configuration is of another type, so a wrong one does not pass
// silently.
const Q7Q7AConfig& Config(uint32_t code) {
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  return dynamic_cast<const Q7Q7AConfig&>(code == kMarchQ7 ? *q7 : *q7a);
}

const char* Name(uint32_t code) { return code == kMarchQ7 ? "Q7 " : "Q7A"; }

// The input, its buffer and the output of a reorder, placed in SRAM.
struct Fixture {
  std::shared_ptr<Tensor> in, buffer, out;
  std::shared_ptr<ReorderInst> reorder;
};

// A reorder of `dims` whose buffer holds `buffer_c` channels of 8 columns; it writes `written`
// (empty: all of the output).
Fixture MakeReorder(SramModel& model, const T4<uint32_t>& dims, uint32_t buffer_c, const Roi& written = Roi()) {
  // The buffer goes in as the reorder's second input, after the tensor to be reordered; the
  // transform identifies the two by that order. It has the batch and height of the full tensor
  // even when only some rows are written.
  Fixture f;
  f.in = testing::MakeSramTensor("in", dims, LAYOUT_NHCW_8W4C);
  f.buffer = testing::MakeSramTensor("buffer", {dims.n, dims.h, 8, buffer_c}, LAYOUT_NHCW_8W4C);
  f.buffer->SetTensorType(kTensorSramBuffer);
  f.out = testing::MakeSramTensor("out", dims, LAYOUT_NHWC_32C);
  model.Place(*f.in);
  model.Place(*f.buffer);
  model.Place(*f.out);
  f.reorder = MakeReorderInst("reorder", f.in, f.out);
  f.reorder->inputs.push_back(f.buffer);
  if (!written.Empty()) f.reorder->SetOutputWrittenRoi(written);
  return f;
}

TEST(Q7TransformReorderNHCW8W4CToNHWC32CTest, MovesTheBlocksIntoTheBufferThenPicksEachColumn) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t buffer_c;
    Roi written;
    uint32_t moves;               // the input's 8-column blocks moved into the buffer
    T4<uint32_t> source_aligned;  // of the "FROM_" view
  };
  // The buffer needs the channels of every 8-column block stacked: 20 columns make 3 blocks, and 3
  // x 16 = 48 channels. The source view lays the channel blocks side by side, so 16 channels
  // become 4 x 8 = 32 columns of 4 channels, and its aligned channel count is 4 per moved block,
  // here 12. An input 8 wide is one block already and its buffer stays unused.
  const Case kCases[] = {
      // 8 wide: no moves, the picks read the input itself from the written region's start.
      {"8 wide", {1, 2, 8, 64}, 4, Roi(), 0, {1, 2, 128, 4}},
      {"8 wide from row 1", {1, 3, 8, 40}, 4, Roi({0, 1, 0, 0}, {1, 2, 8, 40}), 0, {1, 2, 80, 4}},
      // 20 wide: three blocks of 16 channels, one above the other in the buffer.
      {"20 wide", {1, 2, 20, 16}, 48, Roi(), 3, {1, 2, 32, 12}},
      // 10 wide: columns 8 and 9 read the second block, 16 channels further on.
      {"10 columns", {1, 2, 10, 16}, 32, Roi(), 2, {1, 2, 32, 8}},
  };
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const Q7Q7AConfig& march = Config(code);
    for (const Case& c : kCases) {
      const std::string label = std::string(Name(code)) + " " + c.name;
      SramModel model(march);
      Fixture f = MakeReorder(model, c.dims, c.buffer_c, c.written);
      const Roi roi = f.reorder->GetOutputWrittenRoi();
      const InstList insts = march.TransformReorderNHCW8W4CToNHWC32C(f.reorder);
      // One move per 8-column block, then one pick per output column: 20 wide gives 3 + 20 = 23
      // instructions. The moves come first because the picks read what they leave in the buffer.
      ASSERT_EQ(insts.size(), c.moves + roi.size.w) << label;
      // Number of 4-channel blocks, rounded up: 40 channels give 10, 16 give 4.
      const uint32_t n_c = (roi.size.c + 3) / 4;

      const Tensor* column = nullptr;
      for (uint32_t b = 0; b < c.moves; ++b) {
        const Inst& move = *insts[b];
        const std::string block = "BW" + std::to_string(b);
        ASSERT_EQ(move.GetType(), MOVE_TENSOR) << label;
        EXPECT_EQ(move.name, "MOVE_" + block + "_of_reorder") << label;
        const Tensor& from = *move.inputs.at(0);
        const Tensor& to = *move.outputs.at(0);
        EXPECT_EQ(from.name, block + "in") << label;
        EXPECT_EQ(to.name, block + "NHWC_of_reorder") << label;
        // Every move takes a full 8 columns, also the last one. For 20 columns the third block
        // covers 16 to 23, of which the last four are alignment padding that no pick reads.
        EXPECT_EQ(from.GetRealDim(), T4<uint32_t>(roi.size.n, roi.size.h, 8, roi.size.c)) << label;
        EXPECT_EQ(from.GetAlignedDim(), f.in->GetAlignedDim()) << label;
        EXPECT_EQ(to.GetRealDim(), from.GetRealDim()) << label;
        EXPECT_EQ(to.GetAlignedDim(), T4<uint32_t>(roi.size.n, roi.size.h, 8, 4 * c.moves * n_c)) << label;
        EXPECT_EQ(from.sram_position, f.in->GetSramPositionOfRootCoord(
                                          march, roi.coord + T4<int32_t>(0, 0, static_cast<int32_t>(8 * b), 0)))
            << label;
        EXPECT_EQ(to.sram_range, f.buffer->sram_range) << label;
        // The root that the destination views are cut from. It stays valid while insts is alive
        // and serves below to work out where in the buffer each pick reads.
        column = to.GetParentOrSelf();
        EXPECT_EQ(from.GetParentOrSelf()->attributes->region, kFeatureNormal) << label;
      }

      const std::string source_name = c.moves > 0 ? "FROM_NHWC_of_reorder" : "FROM_in";
      for (uint32_t i = 0; i < roi.size.w; ++i) {
        const auto* pick = dynamic_cast<const RoiResizeInst*>(insts.at(c.moves + i).get());
        ASSERT_NE(pick, nullptr) << label;
        const std::string suffix = "_W" + std::to_string(i);
        EXPECT_EQ(pick->name, "pick_TO_out" + suffix) << label;
        const Tensor& from = *pick->inputs.at(0);
        const Tensor& to = *pick->outputs.at(0);
        EXPECT_EQ(from.name, source_name + suffix) << label;
        EXPECT_EQ(to.name, "TO_out" + suffix) << label;
        // The same bytes seen as one wide row: each 4-channel block becomes 8 more columns, so the
        // channels of one pixel lie 8 columns apart.
        EXPECT_EQ(from.GetRealDim(), T4<uint32_t>(roi.size.n, roi.size.h, 8 * n_c, 4)) << label;
        EXPECT_EQ(from.GetAlignedDim(), c.source_aligned) << label;
        EXPECT_EQ(from.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << label;
        EXPECT_EQ(to.GetRealDim(), T4<uint32_t>(roi.size.n, roi.size.h, n_c, 4)) << label;
        const T4<uint32_t> out_aligned = f.out->GetAlignedDim();
        // The output gets the same treatment: an aligned row of w pixels by c channels is seen as
        // w x c / 4 columns of 4 channels, which keeps the number of elements and the step to the
        // next row.
        EXPECT_EQ(to.GetAlignedDim(), T4<uint32_t>(out_aligned.n, out_aligned.h, out_aligned.w * out_aligned.c / 4, 4))
            << label;
        // The pixel inside its 8-column block is the start, and a step of 2048 with 8 fractional
        // bits is 8 columns. Output column 10 of a 16-channel tensor starts at 10 % 8 = 2 and
        // reads columns 2, 10, 18 and 26, four channels each, which makes its 16 channels.
        EXPECT_EQ(pick->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, static_cast<int32_t>(i % 8) * 256}))
            << label << suffix;
        EXPECT_EQ(pick->step_with_decimal_, (HwPair<int32_t>{256, 2048})) << label;
        EXPECT_EQ(pick->step_decimal_bit_num_, (HwPair<int32_t>{8, 8})) << label;
        EXPECT_EQ(pick->resizing_roi_size_,
                  (HwPair<int32_t>{static_cast<int32_t>(roi.size.h), static_cast<int32_t>(8 * n_c)}))
            << label;
        EXPECT_EQ(pick->pad_mode_, 0) << label;
        EXPECT_EQ(pick->intermediate_result_type_, 1) << label;
        EXPECT_EQ(pick->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), to.GetRealDim())) << label;
        // With moves, block i / 8 begins 4 x n_c channels further on in the buffer: column 10 with
        // 16 channels reads from channel 16. Without moves all picks start at the input's written
        // region and differ only in their start coordinate.
        const SramPosition read =
            c.moves > 0 ? column->GetSramPositionOfRootCoord(march, {0, 0, 0, static_cast<int32_t>(i / 8 * 4 * n_c)})
                        : f.in->GetSramPositionOfRootCoord(march, roi.coord);
        EXPECT_EQ(from.sram_position, read) << label << suffix;
        EXPECT_EQ(to.sram_position,
                  f.out->GetSramPositionOfRootCoord(march, roi.coord + T4<int32_t>(0, 0, static_cast<int32_t>(i), 0)))
            << label << suffix;
      }
    }
  }
}

TEST(Q7TransformReorderNHCW8W4CToNHWC32CDeathTest, RefusedReorders) {
  const Q7Q7AConfig& march = Config(kMarchQ7);
  // The buffer is required at both widths, even at 8 where it is not used. The newline appended to
  // the shorter message matters: without it the pattern would also match the longer one.
  for (const auto& [width, message] : {std::pair<uint32_t, const char*>{8, "one input, one buffer no-used"},
                                       std::pair<uint32_t, const char*>{20, "one input, one buffer"}}) {
    SramModel model(march);
    Fixture f = MakeReorder(model, {1, 2, width, 16}, 48);
    f.reorder->inputs.pop_back();
    EXPECT_EXIT(march.TransformReorderNHCW8W4CToNHWC32C(f.reorder), KilledBySignal(SIGABRT),
                std::string("internal error: ") + message + "\n")
        << width;
  }
  {
    // The output starts at channel 16 of its root; the input at channel 8 of its own is not
    // looked at.
    auto in_root = testing::MakeSramTensor("in", {1, 2, 8, 64}, LAYOUT_NHCW_8W4C);
    auto out_root = testing::MakeSramTensor("out", {1, 2, 8, 64}, LAYOUT_NHWC_32C);
    // Both offsets are off a 32-channel boundary here, so the message that appears shows that the
    // output is checked first.
    auto in = in_root->CreateChild(Roi({0, 0, 0, 8}, {1, 2, 8, 32}));
    auto reorder = MakeReorderInst("reorder", in, out_root->CreateChild(Roi({0, 0, 0, 16}, {1, 2, 8, 32})));
    // The input stands in as its own buffer, just to satisfy the count of two inputs so that the
    // channel checks are reached.
    reorder->inputs.push_back(in);
    EXPECT_EXIT(march.TransformReorderNHCW8W4CToNHWC32C(reorder), KilledBySignal(SIGABRT),
                "internal error: output coord must be 32C aligned because of its layout");
    // Channel 32 satisfies the output's condition, and now the input's channel 8 is the one
    // refused.
    reorder->outputs[0] = out_root->CreateChild(Roi({0, 0, 0, 32}, {1, 2, 8, 32}));
    EXPECT_EXIT(march.TransformReorderNHCW8W4CToNHWC32C(reorder), KilledBySignal(SIGABRT),
                "internal error: input coord must be 32C aligned because output is so");
  }
  {
    // The layouts are swapped and no buffer is added. The layout message still appears, so that
    // check comes before the count of inputs.
    auto reorder = MakeReorderInst("reorder", testing::MakeSramTensor("in", {1, 2, 8, 32}, LAYOUT_NHWC_32C),
                                   testing::MakeSramTensor("out", {1, 2, 8, 32}, LAYOUT_NHCW_8W4C));
    EXPECT_EXIT(march.TransformReorderNHCW8W4CToNHWC32C(reorder), KilledBySignal(SIGABRT),
                "internal error: only 8W4C -> 32C reordering can come here");
    auto move = MakeMoveTensorInst("move", reorder->inputs[0], reorder->outputs[0]);
    // The expected text is a regular expression, hence the escaped parentheses; an instruction
    // that is not a reorder fails this condition before anything else is looked at.
    EXPECT_EXIT(march.TransformReorderNHCW8W4CToNHWC32C(move), KilledBySignal(SIGABRT), "inst->IsReorder\\(\\)");
  }
}

TEST(Q7TransformReorderNHCW8W4CToNHWC32CTest, MovesAndPicksOnTheSramModelCopyWhatAPlainLoopCopies) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t buffer_c;
    Roi written;
  };
  // These cases run the instructions and compare elements. The last but one combines a start at
  // row 1 with 40 channels, which do not fill the second 32-channel block; its buffer holds 3 x 40
  // = 120 channels.
  const Case kCases[] = {
      {"8 wide", {2, 3, 8, 64}, 4, Roi()},
      {"8 wide, 40 channels from row 1", {1, 3, 8, 40}, 4, Roi({0, 1, 0, 0}, {1, 2, 8, 40})},
      {"20 wide", {1, 2, 20, 16}, 48, Roi()},
      {"20 wide, 40 channels from row 1", {1, 3, 20, 40}, 120, Roi({0, 1, 0, 0}, {1, 2, 20, 40})},
      {"10 columns", {2, 2, 10, 16}, 32, Roi()},
  };
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const Q7Q7AConfig& march = Config(code);
    for (const Case& c : kCases) {
      const std::string label = std::string(Name(code)) + " " + c.name;
      SramModel model(march, 0xA5);
      Fixture f = MakeReorder(model, c.dims, c.buffer_c, c.written);
      const size_t count = c.dims.reduceMultiply();
      const std::vector<int64_t> values = testing::Iota(count);
      model.Write(*f.in, values);
      std::vector<int64_t> old_out(count);
      // Gives the output known old values from -1 to -77, which fit in int8, so that elements
      // outside the written region can be checked for having kept them.
      for (size_t i = 0; i < count; ++i) old_out[i] = -1 - static_cast<int64_t>(i % 77);
      model.Write(*f.out, old_out);
      const Roi written = f.reorder->GetOutputWrittenRoi();
      // The expected output starts as the old contents and takes the input's element at the same
      // coordinates inside the written region. This plain loop knows nothing of blocks or layouts,
      // which makes it an independent measure of the transform.
      std::vector<int64_t> want = old_out;
      const T4<int32_t> end = written.OuterEndCoord();
      for (int32_t n = written.coord.n; n < end.n; ++n)
        for (int32_t h = written.coord.h; h < end.h; ++h)
          for (int32_t w = written.coord.w; w < end.w; ++w)
            for (int32_t ch = written.coord.c; ch < end.c; ++ch) {
              const size_t i = testing::ElementIndex(c.dims, {n, h, w, ch});
              want[i] = values[i];
            }

      const InstList insts = march.TransformReorderNHCW8W4CToNHWC32C(f.reorder);
      // The snapshot follows both writes, so the setup itself does not count as a change.
      const std::vector<uint8_t> before = model.bytes();
      model.Run(insts);
      EXPECT_EQ(model.Read(*f.out), want) << label;
      EXPECT_EQ(model.Read(*f.in), values) << label;
      // Only the written region and the buffer the blocks go through change.
      std::vector<uint64_t> allowed = model.RegionAddresses(*f.out, written);
      const std::vector<uint64_t> buffer =
          model.RegionAddresses(*f.buffer, Roi(T4<int32_t>(0, 0, 0, 0), f.buffer->GetAlignedDim()));
      allowed.insert(allowed.end(), buffer.begin(), buffer.end());
      // Two address lists were joined, so they have to be sorted again before binary_search can be
      // used. An address in neither, such as the output's padding or a row outside the written
      // region, must keep its byte.
      std::sort(allowed.begin(), allowed.end());
      for (const uint64_t changed : model.ChangedSince(before)) {
        ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), changed)) << label << ": byte " << changed;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
