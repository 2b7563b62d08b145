// The split of grouped channel maxima into one clone per group, on hand-built segments of both
// generations.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/pool_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

struct Fixture {
  explicit Fixture(uint32_t march = kMarchV31)
      : compiler(testing::OptionsFor(march), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}
  CodegenState& AddSegment(InstList insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  // Has to stay declared above compiler: members are built in declaration order, and the
  // constructor passes log to RecordingSteps while it builds compiler.
  std::vector<std::string> log;
  Compiler compiler;
};

std::shared_ptr<ChannelMaxInst> ChannelMax(uint32_t groups, uint32_t out_channels, int32_t return_choice = 1) {
  auto cm = MakeChannelMaxInst("cm", testing::MakeFeature("in", {1, 4, 4, 32}),
                               testing::MakeFeature("cm_out", {1, 4, 4, out_channels}));
  cm->group_number = groups;
  cm->return_choice = return_choice;
  return cm;
}

struct Written {
  std::string name;
  int32_t c;
  uint32_t channels;
  bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w) {
  return out << w.name << " c" << w.c << "+" << w.channels;
}

// Asks GetOutputWrittenRoi instead of reading written_roi, because an all-zero written_roi stands
// for the whole output: an unsplit cm with 4 output channels reads as c0+4, not c0+0.
std::vector<Written> WrittenChannels(const InstList& insts) {
  std::vector<Written> result;
  for (const auto& inst : insts) {
    const Roi roi = inst->GetOutputWrittenRoi();
    result.push_back({inst->name, roi.coord.c, roi.size.c});
  }
  return result;
}

TEST(CheckT4RemaindersTest, GroupedChannelMaximaBecomeOneClonePerGroupWhereTheyStood) {
  struct Case {
    const char* name;
    uint32_t groups;
    uint32_t out_channels;
    int32_t return_choice;
    Roi written;  // all zero: the whole output
    // Clone g starts at the region's first channel plus g times the region's channels over the
    // groups. In the moved region 8 / 2 = 4, so the starts are 4 and 8, while the expected size
    // stays 1: the step between clones and the width of one clone are separate numbers.
    std::vector<Written> want;
  } cases[] = {
      {"one channel per group",
       4,
       4,
       1,
       {},
       {{"before", 0, 16}, {"cm_g0", 0, 1}, {"cm_g1", 1, 1}, {"cm_g2", 2, 1}, {"cm_g3", 3, 1}, {"after", 0, 16}}},
      {"index and value: two channels per group",
       4,
       8,
       3,
       {},
       {{"before", 0, 16}, {"cm_g0", 0, 2}, {"cm_g1", 2, 2}, {"cm_g2", 4, 2}, {"cm_g3", 6, 2}, {"after", 0, 16}}},
      {"a written region moves every group",
       2,
       16,
       2,
       Roi(T4<int32_t>(0, 0, 0, 4), T4<uint32_t>(1, 4, 4, 8)),
       {{"before", 0, 16}, {"cm_g0", 4, 1}, {"cm_g1", 8, 1}, {"after", 0, 16}}},
      {"one group stays whole", 1, 4, 1, {}, {{"before", 0, 16}, {"cm", 0, 4}, {"after", 0, 16}}},
  };
  for (const Case& c : cases) {
    // A new compiler for each case, since completed_steps is compared as a whole set and must hold
    // 38 alone.
    Fixture f;
    auto cm = ChannelMax(c.groups, c.out_channels, c.return_choice);
    cm->written_roi = c.written;
    auto before = testing::MakeKindInst(POOLING, "before");
    auto after = testing::MakeKindInst(POOLING, "after");
    f.AddSegment({before, cm, after});
    f.compiler.CheckT4Remainders();
    const InstList& insts = f.compiler.segments[0].insts;
    EXPECT_EQ(WrittenChannels(insts), c.want) << c.name;
    EXPECT_EQ(f.compiler.completed_steps, std::set<int>{38}) << c.name;
    for (const auto& inst : insts) {
      // Skips before and after, and also an unsplit cm, whose name lacks the _g; the one-group
      // case rests on the list comparison above.
      if (inst->name.rfind("cm_g", 0) != 0) continue;
      EXPECT_EQ(inst->GetType(), CHANNEL_MAX) << c.name;
      EXPECT_EQ(inst->original_inst, cm) << c.name;
      EXPECT_EQ(inst->outputs, cm->outputs) << c.name;
      const Roi roi = inst->GetOutputWrittenRoi();
      EXPECT_EQ(roi.size.h, 4u) << c.name << ": the other axes keep the written region";
    }
  }
}

// Four groups over four channels do split on the default march, as the test above shows, so here
// only the march in the first block and the nonzero cpu_operator in the second can hold the split
// back. The lists compare shared pointers: the very same cm must remain, not an equal copy.
TEST(CheckT4RemaindersTest, FirstGenerationAndCpuSegmentsKeepGroupedChannelMaximaWhole) {
  {
    Fixture f(kMarchQ7);
    auto cm = ChannelMax(4, 4);
    f.AddSegment({cm});
    f.compiler.CheckT4Remainders();
    EXPECT_EQ(f.compiler.segments[0].insts, InstList{cm});
    EXPECT_EQ(f.compiler.completed_steps, std::set<int>{38}) << "the id is recorded though nothing is split";
  }
  {
    Fixture f;
    auto cm = ChannelMax(4, 4);
    f.AddSegment({cm}, 3);
    f.compiler.CheckT4Remainders();
    EXPECT_EQ(f.compiler.segments[0].insts, InstList{cm});
  }
}

// Each case breaks one condition. 6 channels leave a remainder of 2 over 4 groups. In the second,
// the region's 8 channels divide evenly but its start, 2, is no multiple of 4. In the third, start
// 0, size 8 and even the margin of 4 all divide by 4, so the margin itself is what stops the step.
TEST(CheckT4RemaindersDeathTest, GroupsThatDoNotDivideTheWrittenChannels) {
  struct Case {
    const char* name;
    uint32_t out_channels;
    Roi written;
    bool channel_margin;
  } cases[] = {
      {"6 channels in 4 groups", 6, {}, false},
      {"a written region from channel 2", 16, Roi(T4<int32_t>(0, 0, 0, 2), T4<uint32_t>(1, 4, 4, 8)), false},
      {"a margin in C", 16, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 4, 4, 8)), true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto cm = ChannelMax(4, c.out_channels);
    cm->written_roi = c.written;
    if (c.channel_margin) cm->written_margin_end.c = 4;
    f.AddSegment({cm});
    // All cases die with the same text, which has no detail after the colon, so only the case name
    // in the output tells them apart.
    EXPECT_DEATH(f.compiler.CheckT4Remainders(), "internal error: \nPlease contact QXDK team") << c.name;
  }
}

}  // namespace
}  // namespace qxdk
