// The extra writes of RoiResize outputs that wrap round their SRAM range, or end in a later slice
// group than they start in, on the second first-generation chip: where the extra and its check go,
// the region it writes again, and the resizes left as they are.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/tests/funccall_test_support.h"
#include "inst/roi_insts.h"
#include "inst/structure_insts.h"
#include "march/make_march_config.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using Names = std::vector<std::vector<std::string>>;

std::string Text(const Roi& roi) { return roi.coord.ToString(true) + "/" + roi.size.ToString(true); }

struct ExtraWriteFixture {
  ExtraWriteFixture() : f(kMarchQ7A, false), sram(Real(f.compiler)) {}

  static const MarchConfig& Real(Compiler& compiler) {
    compiler.march_config = MakeMarchConfig(kMarchQ7A);
    return *compiler.march_config;
  }

  // A half-scale resize of a 20 x 12 input into a 40 x 24 output in 8W4C blocks, three blocks to
  // an output row. Its output's range holds exactly its 120 block rows; the output starts
  // `start_row` rows into the range, so it wraps round the range's end unless that is 0.
  std::shared_ptr<RoiResizeInst> Resize(const std::string& name, uint32_t start_row) {
    auto in = testing::MakeSramTensor(name + "_in", {1, 20, 12, 4}, LAYOUT_NHCW_8W4C);
    auto out = testing::MakeSramTensor(name + "_out", {1, 40, 24, 4}, LAYOUT_NHCW_8W4C);
    sram.Place(*in);
    sram.Place(*out);
    EXPECT_EQ(sram.FootprintRows(*out), 120u);
    out->sram_position = out->sram_position.Advance(&sram_march(), static_cast<int32_t>(start_row), out->sram_range);
    return std::make_shared<RoiResizeInst>(name, in, out, HwPair<int32_t>{0, 0}, HwPair<int32_t>{20, 12},
                                           HwPair<int32_t>{128, 128}, HwPair<int32_t>{8, 8}, 1, 1);
  }
  const MarchConfig& sram_march() const { return *f.compiler.march_config; }

  void AddCall(InstList insts) {
    if (f.compiler.segments.empty()) f.AddSegment({});
    FunccallRecord call;
    call.insts = std::move(insts);
    f.compiler.segments[0].funccalls.push_back(std::move(call));
  }
  const InstList& CallInsts(size_t k = 0) { return f.compiler.segments[0].funccalls[k].insts; }

  testing::FunccallFixture f;
  testing::SramModel sram;
};

std::shared_ptr<Inst> CheckOf(const std::shared_ptr<Inst>& inst) {
  return std::make_shared<CheckInst>(inst->name + "_check", inst);
}

TEST(AddExtraChecksTest, AWrappingResizeIsWrittenAgainAfterItsCheck) {
  ExtraWriteFixture x;
  auto resize = x.Resize("resize", 30);
  resize->core_id = 1;
  auto other = testing::MakeKindInst(POOLING, "other");
  x.AddCall({resize, CheckOf(resize), other});
  x.f.compiler.AddExtraChecks();
  EXPECT_EQ(testing::CallNames(x.f.compiler.segments[0]),
            (Names{{"resize", "resize_check", "resize_extra", "check_resize_extra", "other"}}));
  const InstList& insts = x.CallInsts();
  const Inst& extra = *insts[2];
  EXPECT_EQ(extra.GetType(), ROI_RESIZE);
  EXPECT_EQ(extra.original_inst, resize);
  EXPECT_EQ(extra.outputs, resize->outputs);
  // Rows 30 to 39 of the output lie past the wrap: 90 block rows precede them in the range.
  EXPECT_EQ(Text(extra.GetOutputWrittenRoi()), "0,30,0,0/1,10,24,4");
  EXPECT_EQ(Text(resize->GetOutputWrittenRoi()), "0,0,0,0/1,40,24,4");
  const auto& check = dynamic_cast<const CheckInst&>(*insts[3]);
  ASSERT_EQ(check.checked_insts.size(), 1u);
  EXPECT_EQ(*check.checked_insts.begin(), insts[2]);
  EXPECT_EQ(check.core_id, 1);
  EXPECT_EQ(check.original_inst, resize);
  EXPECT_TRUE(x.f.compiler.completed_steps.contains(47));
}

TEST(AddExtraChecksTest, TheExtraStartsAtTheFirstBlockPastTheWrap) {
  struct Case {
    uint32_t start_row;
    const char* want;
  };
  // 89 block rows before the wrap: the third block of row 29; 1: the second block of row 0.
  const Case kCases[] = {{31, "0,29,16,0/1,11,8,4"}, {119, "0,0,8,0/1,40,16,4"}, {1, "0,39,16,0/1,1,8,4"}};
  for (const Case& c : kCases) {
    ExtraWriteFixture x;
    auto resize = x.Resize("resize", c.start_row);
    x.AddCall({resize, CheckOf(resize)});
    x.f.compiler.AddExtraChecks();
    ASSERT_EQ(x.CallInsts().size(), 4u) << c.start_row;
    EXPECT_EQ(Text(x.CallInsts()[2]->GetOutputWrittenRoi()), c.want) << c.start_row;
  }
}

TEST(AddExtraChecksTest, AResizeEndingInALaterSliceGroupWritesItsFirstBlockAgainAfterItsCheck) {
  ExtraWriteFixture x;
  auto in = testing::MakeSramTensor("resize_in", {1, 20, 12, 4}, LAYOUT_NHCW_8W4C);
  auto out = testing::MakeSramTensor("resize_out", {1, 40, 24, 4}, LAYOUT_NHCW_8W4C);
  x.sram.Place(*in);
  // The output's 120 block rows start 40 rows before the end of its range's first slice group.
  x.sram.Place(*out, 64, x.sram_march().slice_height - 40, 120);
  auto resize = std::make_shared<RoiResizeInst>("resize", in, out, HwPair<int32_t>{0, 0}, HwPair<int32_t>{20, 12},
                                                HwPair<int32_t>{128, 128}, HwPair<int32_t>{8, 8}, 1, 1);
  auto other = testing::MakeKindInst(POOLING, "other");
  x.AddCall({resize, CheckOf(resize), other});
  x.f.compiler.AddExtraChecks();
  EXPECT_EQ(testing::CallNames(x.f.compiler.segments[0]),
            (Names{{"resize", "resize_check", "resize_first_block", "check_resize_first_block", "other"}}));
  const InstList& insts = x.CallInsts();
  EXPECT_EQ(insts[2]->GetType(), ROI_RESIZE);
  EXPECT_EQ(insts[2]->outputs, resize->outputs);
  EXPECT_EQ(Text(insts[2]->GetOutputWrittenRoi()), "0,0,0,0/1,1,8,4");
  EXPECT_EQ(Text(resize->GetOutputWrittenRoi()), "0,0,0,0/1,40,24,4");
  const auto& check = dynamic_cast<const CheckInst&>(*insts[3]);
  ASSERT_EQ(check.checked_insts.size(), 1u);
  EXPECT_EQ(*check.checked_insts.begin(), insts[2]);
}

TEST(AddExtraChecksTest, ResizesThatDoNotWrapAndOtherMarchesAreLeftAlone) {
  ExtraWriteFixture x;
  auto resize = x.Resize("resize", 0);
  x.AddCall({resize, CheckOf(resize)});
  x.f.compiler.AddExtraChecks();
  EXPECT_EQ(testing::CallNames(x.f.compiler.segments[0]), (Names{{"resize", "resize_check"}}));

  for (uint32_t code : {kMarchQ7, kMarchV31}) {
    ExtraWriteFixture y;
    auto wrapping = y.Resize("resize", 30);
    y.AddCall({wrapping, CheckOf(wrapping)});
    y.f.compiler.march_config = MakeMarchConfig(code);
    y.f.compiler.AddExtraChecks();
    EXPECT_EQ(testing::CallNames(y.f.compiler.segments[0]), (Names{{"resize", "resize_check"}})) << code;
    EXPECT_TRUE(y.f.compiler.completed_steps.contains(47));
  }
}

TEST(AddExtraChecksTest, AnExtraMustBePlacedInItsOwnCall) {
  const auto run = [](bool second_before_check, bool split) {
    ExtraWriteFixture x;
    auto a = x.Resize("a", 30);
    auto b = x.Resize("b", 20);
    if (split) {
      x.AddCall({a});
      x.AddCall({CheckOf(a)});
    } else if (second_before_check) {
      x.AddCall({a, b, CheckOf(a), CheckOf(b)});
    } else {
      x.AddCall({a, CheckOf(a), b, CheckOf(b)});
    }
    x.f.compiler.AddExtraChecks();
  };
  run(false, false);
  EXPECT_DEATH(run(true, false), "internal error: Unchecked RoiResize exists\\?");
  EXPECT_DEATH(run(false, true), "internal error: Unchecked RoiResize exists\\?");
}

}  // namespace
}  // namespace qxdk
