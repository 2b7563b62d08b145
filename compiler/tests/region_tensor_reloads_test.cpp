// The reloads of special-region tensors on hand-built segments: which reads load, what a load
// carries, and the two reads that stop the compile.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/movement_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The compiler is built for kMarchQ7 with a chain of one POOLING, but the tests never compile that
// chain. They append segments by hand and call CheckSpecialRegionRois directly, so the instruction
// lists hold just what a test put there plus what the pass adds.
struct Fixture {
  Fixture() : compiler(testing::OptionsFor(kMarchQ7), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}
  // A nonzero `cpu_operator` makes the segment one that runs on the CPU, which the pass leaves
  // without loads; the default 0 gives an ordinary segment.
  CodegenState& AddSegment(InstList insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  // Members are constructed in declaration order and the constructor hands `log` to RecordingSteps
  // while building `compiler`, so `log` has to stay declared first.
  std::vector<std::string> log;
  Compiler compiler;
};

// `is_sram_needed` is cleared because the pass aborts on a special-region tensor that has it set,
// as the last death test shows.
std::shared_ptr<Tensor> SpecialTensor(const std::string& name, uint8_t region) {
  auto tensor = testing::MakeFeature(name);
  tensor->attributes->special_region_id = region;
  tensor->attributes->is_sram_needed = false;
  return tensor;
}

// A reader of the whole of `in` on `core`.
std::shared_ptr<Inst> Reader(const std::string& name, const std::shared_ptr<Tensor>& in, uint8_t core) {
  // The core decides which region contents the read is checked against, and a load inserted for
  // this reader takes over both its core and its `pe_number`.
  auto inst = MakeMoveTensorInst(name, in, testing::MakeFeature(name + "_out"));
  inst->core_id = core;
  inst->pe_number = 1;
  return inst;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// The pass tracks the last tensor loaded for each pair of core and region, and puts a load before
// a read that finds another one there. In "A, B, A in turn" B displaces A in region 0, so the
// third read loads A again; in "one load per core" the load for core 1 leaves core 0's copy in
// place, so r2 needs none.
TEST(CheckSpecialRegionRoisTest, LoadsWhereTheRegionOfTheCoreHoldsAnotherTensor) {
  struct Read {
    char tensor;  // 'A' or 'B' in region 0, 'C' in region 1, '-' a plain feature
    uint8_t core;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"two reads of one tensor", {{'A', 0}, {'A', 0}}, {"load_A", "r0", "r1"}},
      {"A, B, A in turn", {{'A', 0}, {'B', 0}, {'A', 0}}, {"load_A", "r0", "load_B", "r1", "load_A", "r2"}},
      {"one load per core", {{'A', 0}, {'A', 1}, {'A', 0}}, {"load_A", "r0", "load_A", "r1", "r2"}},
      {"each region holds its own",
       {{'A', 0}, {'C', 0}, {'A', 0}, {'C', 0}},
       {"load_A", "r0", "load_C", "r1", "r2", "r3"}},
      {"plain features load nothing", {{'-', 0}, {'A', 0}, {'-', 0}}, {"r0", "load_A", "r1", "r2"}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one segment per compiler, so index 0 below is the case's
    // own segment.
    Fixture f;
    auto a = SpecialTensor("A", 0);
    auto b = SpecialTensor("B", 0);
    auto other_region = SpecialTensor("C", 1);
    auto plain = testing::MakeFeature("plain");
    InstList insts;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const Read& read = c.reads[i];
      auto in = read.tensor == 'A' ? a : read.tensor == 'B' ? b : read.tensor == 'C' ? other_region : plain;
      insts.push_back(Reader("r" + std::to_string(i), in, read.core));
    }
    f.AddSegment(insts);
    f.compiler.CheckSpecialRegionRois();
    EXPECT_EQ(Names(f.compiler.segments[0].insts), c.want) << c.name;
    EXPECT_EQ(f.compiler.completed_steps, std::set<int>{49}) << c.name;
  }
}

TEST(CheckSpecialRegionRoisTest, TheLoadWritesTheWholeTensorForItsReader) {
  Fixture f;
  auto a = SpecialTensor("A", 3);
  auto origin = Reader("origin", a, 1);
  // The clone, not `origin`, goes into the segment. Its `pe_number` of 2 differs from the 1 that
  // Reader gave `origin`, so the checks below tell which of the two the load copied from.
  auto reader = origin->Clone();
  reader->name = "reader";
  reader->core_id = 1;
  reader->pe_number = 2;
  f.AddSegment({reader});

  f.compiler.CheckSpecialRegionRois();

  ASSERT_EQ(f.compiler.segments[0].insts.size(), 2u);
  const Inst& load = *f.compiler.segments[0].insts[0];
  EXPECT_EQ(load.GetType(), LOAD);
  EXPECT_EQ(load.outputs, std::vector{a});
  EXPECT_TRUE(load.inputs.empty());
  // The region starts at zero and spans all of the 1 x 4 x 4 x 16 feature, whatever part a later
  // reader might want.
  EXPECT_EQ(load.written_roi, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 4, 4, 16)));
  EXPECT_EQ(load.core_id, 1);
  EXPECT_EQ(load.pe_number, 2);
  EXPECT_EQ(load.original_inst, origin) << "a clone's loads belong to the clone's layer";
}

// All three segments read A on core 0, yet "second" gets its own load: what "first" loaded is not
// carried over a segment boundary.
TEST(CheckSpecialRegionRoisTest, EverySegmentStartsWithItsRegionsUnknownAndCpuSegmentsStayAsTheyAre) {
  Fixture f;
  auto a = SpecialTensor("A", 0);
  f.AddSegment({Reader("first", a, 0)});
  f.AddSegment({Reader("on_cpu", a, 0)}, 5);
  f.AddSegment({Reader("second", a, 0)});

  f.compiler.CheckSpecialRegionRois();

  EXPECT_EQ(Names(f.compiler.segments[0].insts), (std::vector<std::string>{"load_A", "first"}));
  EXPECT_EQ(Names(f.compiler.segments[1].insts), (std::vector<std::string>{"on_cpu"}));
  EXPECT_EQ(Names(f.compiler.segments[2].insts), (std::vector<std::string>{"load_A", "second"}));
}

TEST(CheckSpecialRegionRoisDeathTest, ReadsThatTheRegionCannotServe) {
  {
    Fixture f;
    auto a = SpecialTensor("A", 0);
    auto part = Reader("part", a, 0);
    // This read starts at row 1 and covers 2 of the 4 rows, so it is not the full tensor that a
    // load brings in.
    part->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 1, 0, 0), T4<uint32_t>(1, 2, 4, 16)));
    f.AddSegment({part});
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test and the
    // second block still runs.
    EXPECT_DEATH(f.compiler.CheckSpecialRegionRois(),
                 "internal error: Currently assuming tensor in special region always use full roi");
  }
  {
    Fixture f;
    auto a = SpecialTensor("A", 0);
    // Undoes the setting of SpecialTensor: a tensor cannot both live in a special region and ask
    // for SRAM.
    a->attributes->is_sram_needed = true;
    f.AddSegment({Reader("reader", a, 0)});
    EXPECT_DEATH(f.compiler.CheckSpecialRegionRois(), "internal error: \nPlease contact QXDK team");
  }
}

}  // namespace
}  // namespace qxdk
