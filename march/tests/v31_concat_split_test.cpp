// The second generation's lowering of CONCAT_SPLIT: the work mode by layout block and march, the
// fills and buffer views it makes, what it keeps and refuses, and concatenations and splits of
// random small shapes carried out in the test SRAM model against plain loops.
#include "march/v31_concat_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using testing::MakeSramTensor;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Negative markers for the tables below. The expected work modes there are 4, 5 and 6, so a marker
// can't be mistaken for a mode.
constexpr int32_t kInternalError = -1;
constexpr int32_t kUnknownLayout = -2;

// Death tests match this as a regular expression against the child's error output, so the line
// break between the two sentences has to appear there too.
const char* const kInternalErrorText = "internal error: \nPlease contact QXDK team";

// The configs are function-local statics, built on the first call and kept until the process ends,
// so the returned reference may be held. Any march other than V31 and V3E falls through to the V3S
// config.
const V31Config& Config(uint32_t march) {
  static const V31Config v31(kMarchV31);
  static const V31Config v3e(kMarchV3E);
  static const V31Config v3s(kMarchV3S);
  return march == kMarchV31 ? v31 : march == kMarchV3E ? v3e : v3s;
}

// Takes the single size entry from the real output extent along the axis, so the parts must add up
// to it: inputs of W 10 and 6 need an output of W 16. The reduction by 4 only keeps the dimension
// index in range; the instruction itself receives the axis unreduced.
std::shared_ptr<ConcatSplitInst> MakeConcat(const std::string& name, int32_t axis,
                                            const std::vector<std::shared_ptr<Tensor>>& ins,
                                            const std::shared_ptr<Tensor>& out) {
  const auto joined = static_cast<int32_t>(out->GetRealDim().dim(static_cast<uint32_t>(axis) % 4));
  return MakeConcatSplitInst(name, axis, ins, {out}, {joined});
}

// The offset is where the output begins in the input along the axis. It is stored after
// construction because the factory call takes no offset; INT32_MAX stands for an offset that was
// not set and is expected to read from 0.
std::shared_ptr<ConcatSplitInst> MakeSplit(const std::string& name, int32_t axis, const std::shared_ptr<Tensor>& in,
                                           const std::shared_ptr<Tensor>& out, int32_t offset) {
  auto split = MakeConcatSplitInst(name, axis, {in}, {out}, {static_cast<int32_t>(out->GetRealDim().dim(axis))});
  split->fixed_offset = offset;
  return split;
}

// Both steps throw on a mismatch, std::out_of_range for a short list and std::bad_cast for another
// instruction type, so a wrong lowering fails the test and is not read as a fill.
const SliceFillInst& Fill(const InstList& insts, size_t i) { return dynamic_cast<const SliceFillInst&>(*insts.at(i)); }

TEST(V31ConcatSplitTest, WorkModeByOutputBlockAndMarch) {
  struct Row {
    const char* name;
    // Block extents in n, h, w, c order: 2H16W8C is {1, 2, 16, 8}.
    T4<uint32_t> block;
    int32_t v31, v3e, v3s;
  };
  // The same block can be valid on one march and fatal on another. A W block of 32 gives mode 5 on
  // V3E and V3S but dies on V31, while 512 gives mode 5 on V31 and V3S but dies on V3E. A block of
  // an unlisted shape ends in the unknown-layout error on all three marches.
  const Row kRows[] = {
      {"2H16W8C", {1, 2, 16, 8}, 6, kInternalError, kInternalError},
      {"2H16W2C", {1, 2, 16, 2}, 6, kInternalError, kInternalError},
      {"2H8W16C", {1, 2, 8, 16}, kInternalError, 6, kInternalError},
      {"all c of 512", {1, 1, 1, 512}, 4, kInternalError, 4},
      {"32C", {1, 1, 1, 32}, kInternalError, kInternalError, kInternalError},
      {"256C", {1, 1, 1, 256}, kInternalError, kInternalError, kInternalError},
      {"64W", {1, 1, 64, 1}, 5, 5, 5},
      {"256W", {1, 1, 256, 1}, 5, 5, 5},
      {"32W", {1, 1, 32, 1}, kInternalError, 5, 5},
      {"512W", {1, 1, 512, 1}, 5, kInternalError, 5},
      {"native", {1, 1, 1, 1}, kUnknownLayout, kUnknownLayout, kUnknownLayout},
      {"2H32W4C", {1, 2, 32, 4}, kUnknownLayout, kUnknownLayout, kUnknownLayout},
      {"2H16W32C", {1, 2, 16, 32}, kUnknownLayout, kUnknownLayout, kUnknownLayout},
  };
  for (const Row& row : kRows) {
    // Only the first element spells out std::pair; it fixes the element type from which the two
    // braced ones are built.
    for (const auto& [march, want] : {std::pair{kMarchV31, row.v31}, {kMarchV3E, row.v3e}, {kMarchV3S, row.v3s}}) {
      const std::string label = std::string(row.name) + " on " + MarchDisplayName(march);
      // The two failures are told apart by how the process ends. EXPECT_DEATH takes any abnormal
      // end with the right text, while the unknown layout must exit with code 2. Both run the call
      // in a child process, so the loop carries on afterwards.
      if (want == kInternalError) {
        EXPECT_DEATH(GetConcatSplitWorkMode(Config(march), row.block), kInternalErrorText) << label;
      } else if (want == kUnknownLayout) {
        EXPECT_EXIT(GetConcatSplitWorkMode(Config(march), row.block), ::testing::ExitedWithCode(2),
                    "ERROR: unknown concat&split layout")
            << label;
      } else {
        EXPECT_EQ(GetConcatSplitWorkMode(Config(march), row.block), want) << label;
      }
    }
  }
}

// Joins W extents 10 and 6 into 16 and checks each field of the two resulting fills. The boxes are
// the same on all three marches; only the layout and the work mode differ.
TEST(V31ConcatSplitTest, WorkedConcatAlongW) {
  struct Row {
    uint32_t march;
    uint32_t layout;
    int32_t work_mode;
  };
  const Row kRows[] = {
      {kMarchV31, LAYOUT_NHCW_2H16W8C, 6},
      {kMarchV3E, LAYOUT_NHCW_2H8W8C, 6},
      {kMarchV3S, LAYOUT_NHCW_64W, 5},
  };
  for (const Row& row : kRows) {
    const std::string label = MarchDisplayName(row.march);
    auto a = MakeSramTensor("a", {1, 4, 10, 8}, row.layout);
    auto b = MakeSramTensor("b", {1, 4, 6, 8}, row.layout);
    auto out = MakeSramTensor("out", {1, 4, 16, 8}, row.layout);
    // Gives the output an explicit SRAM range and position, so that the comparison with the buffer
    // views below shows these values being carried over.
    out->sram_range = SramRange(4, Config(row.march).slice_height, 16, 2, 40);
    out->sram_position = SramPosition(16, 2);
    const InstList insts = V31Config::TransformConcatSplit(Config(row.march), MakeConcat("cat", 2, {a, b}, out));
    ASSERT_EQ(insts.size(), 2u) << label;
    // Input boxes count from the start of each input, output boxes from the start of the joined
    // tensor. So b is read at W 0 to 6 and lands at W 10 to 16.
    const struct {
      const char* name;
      const char* view;
      std::shared_ptr<Tensor> in;
      T4<int32_t> in_end, out_begin, out_end;
    } kFills[] = {{"CONCAT0_cat", "BF0_out", a, {1, 4, 10, 8}, {0, 0, 0, 0}, {1, 4, 10, 8}},
                  {"CONCAT1_cat", "BF1_out", b, {1, 4, 6, 8}, {0, 0, 10, 0}, {1, 4, 16, 8}}};
    // Holds the parent of the first view for comparison with the second. The raw pointer stays
    // valid because the fills in insts own the views, which own their parent.
    const Tensor* buffer = nullptr;
    for (size_t i = 0; i < 2; ++i) {
      const SliceFillInst& f = Fill(insts, i);
      const auto& want = kFills[i];
      EXPECT_EQ(f.name, want.name) << label;
      // Fatal on failure, because the checks below index both inputs.
      ASSERT_EQ(f.inputs.size(), 2u) << label;
      EXPECT_EQ(f.inputs[0], want.in) << label << " " << f.name;
      EXPECT_EQ(f.outputs, (std::vector<std::shared_ptr<Tensor>>{out})) << label << " " << f.name;
      EXPECT_EQ(f.begin_, T4<int32_t>(0, 0, 0, 0)) << label << " " << f.name;
      EXPECT_EQ(f.end_, want.in_end) << label << " " << f.name;
      EXPECT_EQ(f.output_begin_, want.out_begin) << label << " " << f.name;
      EXPECT_EQ(f.output_end_, want.out_end) << label << " " << f.name;
      EXPECT_EQ(f.step_, T4<int32_t>(1, 1, 1, 1)) << label << " " << f.name;
      EXPECT_EQ(f.output_step_, T4<int32_t>(1, 1, 1, 1)) << label << " " << f.name;
      EXPECT_EQ(f.work_mode_, row.work_mode) << label << " " << f.name;
      // The written region is stored as begin and size, the box as begin and end. For b, 16 - 10
      // gives a size of 6 at W 10.
      EXPECT_EQ(f.GetOutputWrittenRoi(), Roi(want.out_begin, (want.out_end - want.out_begin).ToUnsigned()))
          << label << " " << f.name;
      EXPECT_EQ(f.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << label << " " << f.name;

      // The second input is a view of one buffer that stands at the output's storage.
      const Tensor& view = *f.inputs[1];
      EXPECT_EQ(view.name, want.view) << label;
      ASSERT_NE(view.parent_tensor, nullptr) << label << " " << view.name;
      // The first pass records the parent and the second must find the same one; a separate buffer
      // for each part would fail here.
      if (buffer == nullptr) buffer = view.parent_tensor.get();
      EXPECT_EQ(view.parent_tensor.get(), buffer) << label << ": one buffer for all parts";
      // Each view has the dimensions of the whole output, not of its part: both are 16 wide here,
      // not 10 and 6.
      EXPECT_EQ(view.GetRealDim(), out->GetRealDim()) << label;
      EXPECT_EQ(view.GetAlignedDim(), out->GetAlignedDim()) << label;
      EXPECT_EQ(view.sram_range, out->sram_range) << label;
      EXPECT_EQ(view.sram_position, out->sram_position) << label;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->name, "BF_out") << label;
    EXPECT_TRUE(buffer->IsRoot()) << label;
    // Compares the attribute pointers: the buffer occupies the same storage as the output, but a
    // change to its attributes must not reach the output.
    EXPECT_NE(buffer->attributes, out->attributes) << label << ": the buffer has attributes of its own";
  }
}

// The parts cover W 0 to 16, 16 to 48 and 48 to 64 of the output. A fill is made only for a part
// that the written region, reduced by its margins, overlaps.
TEST(V31ConcatSplitTest, WrittenRegionChoosesTheParts) {
  // Builds new tensors on each call, so no case sees attributes or regions left by an earlier one.
  const auto tensors = [] {
    return std::vector<std::shared_ptr<Tensor>>{MakeSramTensor("a", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C),
                                                MakeSramTensor("b", {1, 2, 32, 8}, LAYOUT_NHCW_2H16W8C),
                                                MakeSramTensor("c", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C)};
  };
  const auto out = [] { return MakeSramTensor("out", {1, 2, 64, 8}, LAYOUT_NHCW_2H16W8C); };
  struct Case {
    const char* name;
    Roi written;
    // The margins are taken off the two ends of the written region. A begin margin of 20 on W 0 to
    // 64 leaves 20 to 64, which lies past the first part's end at 16.
    T4<int32_t> margin_begin, margin_end;
    std::vector<std::string> fills;
  };
  // In the second case W 40 to 56 takes 40 to 48 from b and 48 to 56 from c. In the last case
  // margins of 1 at both ends of two rows leave no row, and the result is an empty list, not an
  // error.
  const Case kCases[] = {
      {"the middle part only", Roi({0, 0, 16, 0}, {1, 2, 32, 8}), {}, {}, {"CONCAT1_cat"}},
      {"the end of one part and the next", Roi({0, 0, 40, 0}, {1, 2, 16, 8}), {}, {}, {"CONCAT1_cat", "CONCAT2_cat"}},
      {"a reference extent that misses the first part",
       Roi({0, 0, 0, 0}, {1, 2, 64, 8}),
       {0, 0, 20, 0},
       {},
       {"CONCAT1_cat", "CONCAT2_cat"}},
      {"an empty reference extent", Roi({0, 0, 0, 0}, {1, 2, 64, 8}), {0, 1, 0, 0}, {0, 1, 0, 0}, {}},
  };
  for (const Case& c : kCases) {
    auto concat = MakeConcat("cat", 2, tensors(), out());
    concat->written_roi = c.written;
    concat->written_margin_begin = c.margin_begin;
    concat->written_margin_end = c.margin_end;
    const InstList insts = V31Config::TransformConcatSplit(Config(kMarchV31), concat);
    std::vector<std::string> names;
    // The number in a fill's name is the index of its input, not of the fill, so the list can
    // begin with CONCAT1.
    for (const auto& inst : insts) names.push_back(inst->name);
    EXPECT_EQ(names, c.fills) << c.name;
  }
  // The second part's box: from its own start, although the region begins inside it.
  auto concat = MakeConcat("cat", 2, tensors(), out());
  concat->written_roi = Roi({0, 0, 40, 0}, {1, 2, 16, 8});
  const InstList insts = V31Config::TransformConcatSplit(Config(kMarchV31), concat);
  ASSERT_EQ(insts.size(), 2u);
  // Along W the region starts at 40 and the part at 16, so reading begins at 40 - 16 = 24 within
  // the part and runs to its end at 32. The output box keeps the region's own start of 40.
  EXPECT_EQ(Fill(insts, 0).begin_, T4<int32_t>(0, 0, 24, 0));
  EXPECT_EQ(Fill(insts, 0).end_, T4<int32_t>(1, 2, 32, 8));
  EXPECT_EQ(Fill(insts, 0).output_begin_, T4<int32_t>(0, 0, 40, 0));
  EXPECT_EQ(Fill(insts, 1).begin_, T4<int32_t>(0, 0, 0, 0));
  // The region ends at W 56 and this part starts at 48, so only its first 8 columns are read.
  EXPECT_EQ(Fill(insts, 1).end_, T4<int32_t>(1, 2, 8, 8));
  EXPECT_EQ(Fill(insts, 1).output_begin_, T4<int32_t>(0, 0, 48, 0));
}

// A part takes up the extent of its input's root, not of the view handed in. That is why the
// output is 8 + 24 + 8 = 40 wide, where the view's own width would give 26.
TEST(V31ConcatSplitTest, PartsFollowTheRootsOfTheirInputs) {
  // The second input is a 10-wide view of a 24-wide root: the third part starts after all 24.
  auto a = MakeSramTensor("a", {1, 2, 8, 8}, LAYOUT_NHCW_2H16W8C);
  auto big = MakeSramTensor("big", {1, 2, 24, 8}, LAYOUT_NHCW_2H16W8C);
  auto b = big->CreateChild(Roi({0, 0, 4, 0}, {1, 2, 10, 8}));
  auto c = MakeSramTensor("c", {1, 2, 8, 8}, LAYOUT_NHCW_2H16W8C);
  auto out = MakeSramTensor("out", {1, 2, 40, 8}, LAYOUT_NHCW_2H16W8C);
  const InstList insts = V31Config::TransformConcatSplit(Config(kMarchV31), MakeConcat("cat", 2, {a, b, c}, out));
  ASSERT_EQ(insts.size(), 3u);
  // The middle fill covers W 8 to 32, the full 24 columns of the root, although b shows only 10 of
  // them.
  EXPECT_EQ(Fill(insts, 1).output_begin_, T4<int32_t>(0, 0, 8, 0));
  EXPECT_EQ(Fill(insts, 1).output_end_, T4<int32_t>(1, 2, 32, 8));
  EXPECT_EQ(Fill(insts, 2).output_begin_, T4<int32_t>(0, 0, 32, 0));
}

TEST(V31ConcatSplitTest, SplitReadsAtTheOffsetOfItsOutput) {
  struct Row {
    uint32_t march;
    uint32_t layout;
    int32_t offset;
    // The start of the written region with the split offset added along W. Row 1 and offset 5 give
    // {0, 1, 5, 0}; an unset offset adds nothing.
    T4<int32_t> want_begin;
    int32_t work_mode;
  };
  // INT32_MAX marks fixed_offset as unset. Adding it as a number would overflow, so the lowering
  // has to read it as 0.
  const int32_t kUnset = std::numeric_limits<int32_t>::max();
  const Row kRows[] = {
      {kMarchV31, LAYOUT_NHCW_2H16W8C, 5, {0, 1, 5, 0}, 6},
      {kMarchV3E, LAYOUT_NHCW_2H8W8C, kUnset, {0, 1, 0, 0}, 6},
      {kMarchV3S, LAYOUT_NHCW_256W, 3, {0, 1, 3, 0}, 5},
  };
  for (const Row& row : kRows) {
    const std::string label = MarchDisplayName(row.march);
    auto in = MakeSramTensor("in", {1, 4, 24, 8}, row.layout);
    auto out = MakeSramTensor("out", {1, 4, 12, 8}, row.layout);
    auto split = MakeSplit("sp", 2, in, out, row.offset);
    // The second region is narrower than the first, rows 2 to 4 against rows 1 to 4. The boxes
    // checked below follow the first, while the margins have to reach the fill as they stand on
    // the split.
    split->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 3, 12, 8}), Roi({0, 2, 0, 0}, {1, 2, 12, 8}));
    const InstList insts = V31Config::TransformConcatSplit(Config(row.march), split);
    ASSERT_EQ(insts.size(), 1u) << label;
    const SliceFillInst& f = Fill(insts, 0);
    EXPECT_EQ(f.name, "SPLIT_sp") << label;
    EXPECT_EQ(f.inputs.at(0), in) << label;
    EXPECT_EQ(f.inputs.at(1)->name, "BF_out") << label;
    EXPECT_TRUE(f.inputs.at(1)->IsRoot()) << label;
    EXPECT_EQ(f.inputs.at(1)->GetRealDim(), out->GetRealDim()) << label;
    EXPECT_EQ(f.outputs, (std::vector<std::shared_ptr<Tensor>>{out})) << label;
    EXPECT_EQ(f.begin_, row.want_begin) << label;
    // With offset 5 the read box runs over W 5 to 17 of the 24-wide input, and over rows 1 to 4,
    // the three rows of the written region.
    EXPECT_EQ(f.end_, row.want_begin + T4<uint32_t>(1, 3, 12, 8)) << label;
    EXPECT_EQ(f.output_begin_, T4<int32_t>(0, 1, 0, 0)) << label;
    EXPECT_EQ(f.output_end_, T4<int32_t>(1, 4, 12, 8)) << label;
    EXPECT_EQ(f.work_mode_, row.work_mode) << label;
    // The region and both margins are copied unchanged from the split, so a later pass still finds
    // the narrower extent on the fill.
    EXPECT_EQ(f.written_roi, split->written_roi) << label;
    EXPECT_EQ(f.written_margin_begin, split->written_margin_begin) << label;
    EXPECT_EQ(f.written_margin_end, split->written_margin_end) << label;
  }
}

// TransformConcatSplit refuses a native layout and also refuses extra_inputs_mode 1. Such an
// instruction can only come through TransformInsts if it is handed back before it gets there.
TEST(V31ConcatSplitTest, DdrLayersComeBackUnchanged) {
  for (const uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    // Neither the layout nor the work mode is looked at.
    auto a = MakeSramTensor("a", {1, 2, 8, 8}, LAYOUT_NHWC_NATIVE);
    auto b = MakeSramTensor("b", {1, 2, 8, 8}, LAYOUT_NHWC_NATIVE);
    auto out = MakeSramTensor("out", {1, 2, 16, 8}, LAYOUT_NHWC_NATIVE);
    auto concat = MakeConcat("cat", 2, {a, b}, out);
    concat->view_mode = 1;
    concat->extra_inputs_mode = 1;
    concat->core_id = 3;
    const InstList insts = Config(march).TransformInsts({concat});
    ASSERT_EQ(insts.size(), 1u) << MarchDisplayName(march);
    // The very same object is returned, not a copy, and its original_inst stays null because
    // nothing replaced it.
    EXPECT_EQ(insts[0], concat) << MarchDisplayName(march);
    EXPECT_EQ(insts[0]->original_inst, nullptr) << MarchDisplayName(march);
  }
}

// Goes through TransformInsts, not straight to the lowering, because the core, the layer group and
// the link to the replaced instruction are checked on its result.
TEST(V31ConcatSplitTest, TransformInstsReplacesTheConcatAndStampsItsFills) {
  auto a = MakeSramTensor("a", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);
  auto b = MakeSramTensor("b", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);
  auto concat = MakeConcat("cat", 2, {a, b}, MakeSramTensor("out", {1, 2, 32, 8}, LAYOUT_NHCW_2H16W8C));
  concat->core_id = 2;
  concat->layer_group_id = 5;
  const InstList insts = Config(kMarchV31).TransformInsts({concat});
  ASSERT_EQ(insts.size(), 2u);
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->GetType(), SLICE_FILL) << inst->name;
    EXPECT_EQ(inst->core_id, 2) << inst->name;
    EXPECT_EQ(inst->layer_group_id, 5) << inst->name;
    // Each fill points back to the concat it came from, which lets a later step trace both fills
    // to one source instruction.
    EXPECT_EQ(inst->original_inst, concat) << inst->name;
  }
}

TEST(V31ConcatSplitTest, Refusals) {
  // The default layout has a valid work mode on V31, so a case that keeps it fails only for the
  // defect it sets up.
  const auto feature = [](const char* name, const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHCW_2H16W8C) {
    return MakeSramTensor(name, dims, layout);
  };
  // A layout that cannot be lowered ends with exit code 2. The broken instructions in the table
  // below are only required to die with their message.
  EXPECT_EXIT(
      V31Config::TransformConcatSplit(Config(kMarchV31), MakeConcat("cat", 2,
                                                                    {feature("a", {1, 2, 8, 8}, LAYOUT_NHWC_NATIVE),
                                                                     feature("b", {1, 2, 8, 8}, LAYOUT_NHWC_NATIVE)},
                                                                    feature("out", {1, 2, 16, 8}, LAYOUT_NHWC_NATIVE))),
      ::testing::ExitedWithCode(2), "ERROR: unknown concat&split layout");

  // A valid 8 + 8 = 16 concat with tensors of its own on each call. The cases below damage one
  // property each without touching the others.
  const auto concat = [&] {
    return MakeConcat("cat", 2, {feature("a", {1, 2, 8, 8}), feature("b", {1, 2, 8, 8})}, feature("o", {1, 2, 16, 8}));
  };
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"not a concat",
                   MakeSliceFillInst("sf", {feature("a", {1, 2, 8, 8})}, {feature("b", {1, 2, 8, 8})}, {0, 0, 0, 0},
                                     {1, 2, 8, 8}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2, 8, 8}, {1, 1, 1, 1}),
                   "need a concat_split"});
  auto extra = concat();
  extra->extra_inputs_mode = 1;
  cases.push_back({"the extra-inputs mode", extra, "v31 concat split support normal work mode"});
  // The number of inputs decides which rules apply: none or one is judged as a split, two as a
  // concat. So an instruction without inputs is expected to fail with the split message.
  auto no_input = MakeConcatSplitInst("sp", 2, {}, {feature("o", {1, 2, 8, 8})}, {8});
  cases.push_back({"a split without input", no_input, "split input number must be 1"});
  auto two_outputs = MakeConcatSplitInst("sp", 2, {feature("i", {1, 2, 16, 8})},
                                         {feature("o1", {1, 2, 8, 8}), feature("o2", {1, 2, 8, 8})}, {8, 8});
  cases.push_back(
      {"a split of two outputs", two_outputs, "split output number must be 1 here, IR should be split before here"});
  auto two = MakeConcatSplitInst("cat", 2, {feature("a", {1, 2, 8, 8}), feature("b", {1, 2, 8, 8})},
                                 {feature("o1", {1, 2, 16, 8}), feature("o2", {1, 2, 16, 8})}, {16, 16});
  cases.push_back({"a concat of two outputs", two, "concat output number must be 1"});
  // Directions 0 to 3 stand for n, h, w and c, so 4 is the first invalid value. It is set after
  // construction, so the instruction is otherwise complete.
  auto axis = concat();
  axis->direction = 4;
  cases.push_back({"an axis past c", axis, "invalid index for direction 4"});
  auto no_mapper = concat();
  // Clears the dimension map of the second input only, which shows that the check goes beyond the
  // first input.
  no_mapper->inputs[1]->attributes->real_dim_mapper.clear();
  cases.push_back({"an input without dims", no_mapper, "should SetRealDimVectorAndMapper first"});
  for (const Case& c : cases) {
    EXPECT_DEATH(V31Config::TransformConcatSplit(Config(kMarchV31), c.inst), c.message) << c.name;
  }
}

// ---- Concatenations and splits carried out in the SRAM model ----

struct ModelSetup {
  uint32_t march;
  uint32_t layout;
  uint32_t element_type;
};

// A march appears only with layouts its lowering accepts: a 32W setup works on V3E, for example,
// but the block table above has it die on V31. Check a new pair against that table before adding
// it.
const ModelSetup kModelSetups[] = {
    {kMarchV31, LAYOUT_NHCW_2H16W8C, ELEMENT_TYPE_INT8}, {kMarchV31, LAYOUT_NHCW_256W, ELEMENT_TYPE_INT8},
    {kMarchV31, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16},   {kMarchV3E, LAYOUT_NHCW_2H8W8C, ELEMENT_TYPE_INT8},
    {kMarchV3E, LAYOUT_NHCW_32W, ELEMENT_TYPE_INT8},     {kMarchV3S, LAYOUT_NHCW_64W, ELEMENT_TYPE_INT8},
};

// The values stay within the int8 range, so the same generator serves the int8 and int16 setups
// without loss. The distribution uses int32_t because the standard does not allow it to be
// instantiated with an 8-bit type.
std::vector<int64_t> RandomValues(std::mt19937& random, size_t count) {
  std::uniform_int_distribution<int32_t> value(-128, 127);
  std::vector<int64_t> values(count);
  for (int64_t& v : values) v = value(random);
  return values;
}

// Visits the absolute coordinates of the region, with c running fastest. A region with a zero
// extent calls f not once.
template <typename F>
void ForEach(const Roi& r, F f) {
  const T4<int32_t> e = r.OuterEndCoord();
  for (int32_t n = r.coord.n; n < e.n; ++n)
    for (int32_t h = r.coord.h; h < e.h; ++h)
      for (int32_t w = r.coord.w; w < e.w; ++w)
        for (int32_t c = r.coord.c; c < e.c; ++c) f(T4<int32_t>(n, h, w, c));
}

// Half-open in each dimension: the begin is inside and the end is outside. For W 10 to 16, 15 is
// contained and 16 is not.
bool Contains(const Roi& r, const T4<int32_t>& x) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (x.dim(d) < r.coord.dim(d) || x.dim(d) >= r.OuterEndCoord().dim(d)) return false;
  }
  return true;
}

// A random sub-box of `dims`.
Roi RandomRegion(std::mt19937& random, const T4<uint32_t>& dims) {
  // The end is drawn from a + 1 upwards, so the box is never empty: with an extent of 5, a = 4
  // forces b = 5 and a size of 1. Each extent must be at least 1, or the subtraction wraps.
  Roi r;
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t a = std::uniform_int_distribution<uint32_t>(0, dims.dim(d) - 1)(random);
    const uint32_t b = std::uniform_int_distribution<uint32_t>(a + 1, dims.dim(d))(random);
    r.coord.dim(d) = static_cast<int32_t>(a);
    r.size.dim(d) = b - a;
  }
  return r;
}

// Every byte that changed belongs to `region` of `out`.
void ExpectOnlyRegionChanged(const SramModel& model, const std::vector<uint8_t>& before, const Tensor& out,
                             const Roi& region, const std::string& label) {
  // The binary search below needs these addresses in ascending order.
  const std::vector<uint64_t> allowed = model.RegionAddresses(out, region);
  for (const uint64_t changed : model.ChangedSince(before)) {
    ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), changed)) << label << ": byte " << changed;
  }
}

TEST(V31ConcatSplitTest, RandomConcatenationsInSramEqualAPlainConcatenation) {
  // The fixed seed makes a failing round repeatable. Each draw moves the generator on, so adding
  // or removing one changes the shapes and values of the rounds after it.
  std::mt19937 random(102);
  std::uniform_int_distribution<uint32_t> small(1, 3);
  for (const ModelSetup& s : kModelSetups) {
    for (int round = 0; round < 12; ++round) {
      const int32_t axis = static_cast<int32_t>(random() % 4);
      const uint32_t parts = 2 + random() % 2;
      const T4<uint32_t> base(small(random), 1 + random() % 5, 1 + random() % 40, 1 + random() % 20);
      std::vector<T4<uint32_t>> dims(parts, base);
      T4<uint32_t> out_dims = base;
      // Starts the joined extent at zero, and the loop adds each part to it. The other three
      // extents stay equal across parts, as a concatenation requires.
      out_dims.dim(static_cast<uint32_t>(axis)) = 0;
      for (T4<uint32_t>& d : dims) {
        // W gets up to 40 elements and the other axes up to 9, so parts along W can cross the
        // 16-element block of 2H16W8C and start in the middle of one.
        d.dim(static_cast<uint32_t>(axis)) = 1 + random() % (axis == 2 ? 40 : 9);
        out_dims.dim(static_cast<uint32_t>(axis)) += d.dim(static_cast<uint32_t>(axis));
      }
      const std::string label = std::string(MarchDisplayName(s.march)) + " layout " + std::to_string(s.layout) +
                                " axis " + std::to_string(axis) + " round " + std::to_string(round);

      SramModel model(Config(s.march), 0xC3);
      std::vector<std::shared_ptr<Tensor>> ins;
      std::vector<std::vector<int64_t>> in_values;
      for (uint32_t i = 0; i < parts; ++i) {
        ins.push_back(MakeSramTensor("in" + std::to_string(i), dims[i], s.layout, s.element_type));
        model.Place(*ins.back());
        in_values.push_back(RandomValues(random, dims[i].reduceMultiply()));
        model.Write(*ins.back(), in_values.back());
      }
      auto out = MakeSramTensor("out", out_dims, s.layout, s.element_type);
      model.Place(*out);
      // Gives the output known contents first, so that elements outside the written region can be
      // checked for having kept them.
      const std::vector<int64_t> old_out = RandomValues(random, out_dims.reduceMultiply());
      model.Write(*out, old_out);

      auto concat = MakeConcat("cat", axis, ins, out);
      // Rounds 0, 3, 6 and 9 write the whole output; the others write a random box, which may miss
      // some parts altogether.
      const Roi written = round % 3 == 0 ? Roi({0, 0, 0, 0}, out_dims) : RandomRegion(random, out_dims);
      concat->SetOutputWrittenRoi(written);
      // Taken after the inputs and the old output are in place, so that only the bytes changed by
      // the fills count as changes.
      const std::vector<uint8_t> before = model.bytes();
      model.Run(V31Config::TransformConcatSplit(Config(s.march), concat));

      const std::vector<int64_t> got = model.Read(*out);
      // A failed ASSERT inside the lambda leaves only that call, so the remaining elements are
      // still compared.
      ForEach(Roi({0, 0, 0, 0}, out_dims), [&](const T4<int32_t>& x) {
        int64_t want = old_out[testing::ElementIndex(out_dims, x)];
        if (Contains(written, x)) {
          T4<int32_t> local = x;
          uint32_t part = 0;
          // Walks along the parts until the coordinate falls inside one. With parts of 10 and 6, W
          // 12 becomes W 2 of part 1. It ends because x lies within the sum of the parts.
          while (local.dim(static_cast<uint32_t>(axis)) >= static_cast<int32_t>(dims[part].dim(axis))) {
            local.dim(static_cast<uint32_t>(axis)) -= static_cast<int32_t>(dims[part].dim(axis));
            ++part;
          }
          want = in_values[part][testing::ElementIndex(dims[part], local)];
        }
        ASSERT_EQ(got[testing::ElementIndex(out_dims, x)], want) << label << " at " << x.ToString(true);
      });
      // The element comparison cannot see padding or other tensors; this check works on raw bytes
      // and catches writes that land there.
      ExpectOnlyRegionChanged(model, before, *out, written, label);
    }
  }
}

TEST(V31ConcatSplitTest, RandomSplitsInSramEqualAPlainSlice) {
  std::mt19937 random(103);
  for (const ModelSetup& s : kModelSetups) {
    for (int round = 0; round < 12; ++round) {
      const uint32_t axis = random() % 4;
      const T4<uint32_t> in_dims(1 + random() % 3, 1 + random() % 6, 1 + random() % 48, 1 + random() % 24);
      T4<uint32_t> out_dims = in_dims;
      out_dims.dim(axis) = 1 + random() % in_dims.dim(axis);
      // The offset may be anything that keeps the output inside the input. An input of 48 and an
      // output of 12 allow 0 to 36, both included.
      const uint32_t offset = random() % (in_dims.dim(axis) - out_dims.dim(axis) + 1);
      const std::string label = std::string(MarchDisplayName(s.march)) + " layout " + std::to_string(s.layout) +
                                " axis " + std::to_string(axis) + " round " + std::to_string(round);

      SramModel model(Config(s.march), 0x3C);
      auto in = MakeSramTensor("in", in_dims, s.layout, s.element_type);
      auto out = MakeSramTensor("out", out_dims, s.layout, s.element_type);
      model.Place(*in);
      model.Place(*out);
      const std::vector<int64_t> in_values = RandomValues(random, in_dims.reduceMultiply());
      const std::vector<int64_t> old_out = RandomValues(random, out_dims.reduceMultiply());
      model.Write(*in, in_values);
      model.Write(*out, old_out);

      // With an offset of 0, even rounds leave it unset and odd rounds pass 0 explicitly; both
      // have to read the same elements.
      auto split =
          MakeSplit("sp", static_cast<int32_t>(axis), in, out,
                    offset == 0 && round % 2 == 0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(offset));
      const Roi written = round % 3 == 0 ? Roi({0, 0, 0, 0}, out_dims) : RandomRegion(random, out_dims);
      split->SetOutputWrittenRoi(written);
      const std::vector<uint8_t> before = model.bytes();
      model.Run(V31Config::TransformConcatSplit(Config(s.march), split));

      const std::vector<int64_t> got = model.Read(*out);
      ForEach(Roi({0, 0, 0, 0}, out_dims), [&](const T4<int32_t>& x) {
        // Output element x comes from the input at x plus the offset along the axis, but only
        // inside the written region. Elsewhere the old value must survive.
        T4<int32_t> from = x;
        from.dim(axis) += static_cast<int32_t>(offset);
        const int64_t want = Contains(written, x) ? in_values[testing::ElementIndex(in_dims, from)]
                                                  : old_out[testing::ElementIndex(out_dims, x)];
        ASSERT_EQ(got[testing::ElementIndex(out_dims, x)], want) << label << " at " << x.ToString(true);
      });
      ExpectOnlyRegionChanged(model, before, *out, written, label);
    }
  }
}

TEST(V31ConcatSplitTest, ConcatIntoATileOfItsOutputWritesThatTileOnly) {
  // The output is rows 2 and 3 of the joined tensor, as a layer group's tile; the fills write
  // through the tile's place in SRAM.
  const V31Config& config = Config(kMarchV31);
  SramModel model(config, 0x11);
  auto a = MakeSramTensor("a", {1, 4, 10, 8}, LAYOUT_NHCW_2H16W8C);
  auto b = MakeSramTensor("b", {1, 4, 6, 8}, LAYOUT_NHCW_2H16W8C);
  auto joined = MakeSramTensor("joined", {1, 4, 16, 8}, LAYOUT_NHCW_2H16W8C);
  for (Tensor* t : {a.get(), b.get(), joined.get()}) model.Place(*t);
  std::mt19937 random(104);
  // Element counts of the whole tensors: 4 * 10 * 8 = 320, 4 * 6 * 8 = 192 and 4 * 16 * 8 = 512.
  const std::vector<int64_t> va = RandomValues(random, 320), vb = RandomValues(random, 192),
                             old = RandomValues(random, 512);
  model.Write(*a, va);
  model.Write(*b, vb);
  model.Write(*joined, old);
  const Roi tile({0, 2, 0, 0}, {1, 2, 16, 8});
  auto out = joined->CreateChild(tile);
  // The tile is not placed on its own. It takes the range of its root and the position that the
  // root gives to the tile's first coordinate, and both must be set before the lowering reads
  // them.
  out->sram_range = joined->sram_range;
  out->sram_position = joined->GetSramPositionOfRootCoord(config, tile.coord);
  auto concat = MakeConcat("cat", 2, {a, b}, out);
  // The written region is given in the coordinates of the root, starting at row 2, not at row 0 of
  // the tile.
  concat->SetOutputWrittenRoi(tile);
  const std::vector<uint8_t> before = model.bytes();
  model.Run(V31Config::TransformConcatSplit(config, concat));

  // Reads the root, not the tile, so rows 0 and 1 are also checked for keeping their old values.
  const std::vector<int64_t> got = model.Read(*joined);
  ForEach(Roi({0, 0, 0, 0}, {1, 4, 16, 8}), [&](const T4<int32_t>& x) {
    int64_t want = old[testing::ElementIndex({1, 4, 16, 8}, x)];
    if (Contains(tile, x)) {
      // The first 10 columns come from a and the rest from b, so W 12 is W 2 of b. Rows are not
      // shifted: row 2 of the tile's root is row 2 of the inputs.
      want = x.w < 10 ? va[testing::ElementIndex({1, 4, 10, 8}, x)]
                      : vb[testing::ElementIndex({1, 4, 6, 8}, T4<int32_t>(x.n, x.h, x.w - 10, x.c))];
    }
    ASSERT_EQ(got[testing::ElementIndex({1, 4, 16, 8}, x)], want) << x.ToString(true);
  });
  ExpectOnlyRegionChanged(model, before, *joined, tile, "tile");
}

}  // namespace
}  // namespace qxdk
