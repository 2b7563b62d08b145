// Compiler::AddMagicOutputs over hand-made segments.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::KindInst;
using testing::MakeFeature;

// Checks how AddMagicOutputs wraps the instructions of each core in a segment: an inverse pattern
// is loaded and stored before them, and the pattern itself after them, both into one extra model
// output per core. The tests build segments from OnCore and Segment, run the step once and inspect
// names, positions and output indices. The magic outputs take the lowest indices, so existing
// model outputs move up. kDigits spells the bytes of kMagic in hexadecimal, as they appear in the
// generated names, so the two constants must change together.
const std::vector<uint8_t> kMagic{0xfe, 0xef, 0xdc, 0xcd, 0xba, 0xab, 0x98, 0x89,
                                  0x76, 0x67, 0x54, 0x45, 0x32, 0x23, 0x10, 0x01};
const std::string kDigits = "feefdccdbaab98897667544532231001";

class MagicOutputTest : public ::testing::Test {
 protected:
  // The log belongs to the test fixture, so it outlives the compilers, which are locals of the
  // test bodies. With magic false the option keeps its default, and the step is expected to add
  // nothing.
  std::unique_ptr<Compiler> MakeCompilerFor(uint32_t march, uint32_t cores, bool magic = true) {
    CompilerOptions options = testing::OptionsFor(march);
    options.core_num = cores;
    if (magic) options.magic_output = kMagic;
    return std::make_unique<Compiler>(std::move(options), testing::MakeChain({POOLING}), testing::RecordingSteps(log_));
  }

  std::vector<std::string> log_;
};

std::shared_ptr<Inst> OnCore(const std::string& name, uint8_t core, std::vector<std::shared_ptr<Tensor>> in = {}) {
  auto inst = std::make_shared<KindInst>(POOLING, name, std::move(in), std::vector{MakeFeature(name + "_out")});
  inst->core_id = core;
  inst->pe_number = 1;
  // The same for every instruction, even in a later segment; the segment number in the generated
  // names is expected to come from elsewhere, as the two-core test shows.
  inst->segment_id = 0;
  return inst;
}

CodegenState Segment(std::vector<std::shared_ptr<Inst>> insts, uint32_t kind = 0) {
  CodegenState segment;
  segment.cpu_operator = kind;
  segment.insts = std::move(insts);
  return segment;
}

std::vector<std::string> Names(const CodegenState& segment) {
  std::vector<std::string> names;
  for (const auto& inst : segment.insts) names.push_back(inst->name);
  return names;
}

TEST_F(MagicOutputTest, SingleCoreModelGetsOneOutputAtIndexZero) {
  auto compiler = MakeCompilerFor(kMarchQ7, 1);
  auto model_output = MakeFeature("model_out");
  model_output->SetFeatureType(kFeatureModelOutput);
  model_output->SetOutputIndex(0);
  auto a = OnCore("a", 0);
  auto b = OnCore("b", 0, {a->outputs[0]});
  b->outputs[0] = model_output;
  compiler->segments.push_back(Segment({a, b}));
  compiler->AddMagicOutputs();
  const std::string tail = "_seg_0_core_0_for_magic_output_" + kDigits;
  // The inverse is stored before a and the value after b, so the output holds the final pattern
  // only once the core's own instructions in this segment are through.
  EXPECT_EQ(Names(compiler->segments[0]),
            (std::vector<std::string>{"load_magic_inverse" + tail, "store_magic_inverse" + tail, "a", "b",
                                      "load_magic_value" + tail, "store_magic_value" + tail}));
  // Moved from 0 to 1, because the one magic output takes index 0.
  EXPECT_EQ(model_output->GetOutputIndex(), 1);
  const auto& insts = compiler->segments[0].insts;
  const Tensor& magic = *insts[1]->GetInput(0);
  EXPECT_EQ(magic.name, "magic_output_" + kDigits);
  EXPECT_EQ(magic.GetOutputIndex(), 0);
  EXPECT_EQ(magic.attributes->special_ddr_role, 3);
  EXPECT_EQ(magic.attributes->located_region, kOutputRegions);
  EXPECT_EQ(magic.attributes->output_kind, 10u);
  EXPECT_EQ(magic.attributes->ddr_alignment, 4096u);
  // Compares addresses: both stores must write the same output tensor, or the value would not
  // replace the inverse.
  EXPECT_EQ(insts[5]->GetInput(0), &magic);
  // The loads bring the inverse first and the pattern last.
  const Tensor& inverse = *insts[0]->GetOutput(0);
  const Tensor& value = *insts[4]->GetOutput(0);
  EXPECT_EQ(inverse.name, "magic_inverse");
  EXPECT_EQ(inverse.GetData<int8_t>().front(), 0x01);
  // The elements are signed, so 0xfe reads back as -2. Without the cast the literal would be 254
  // and the comparison would fail.
  EXPECT_EQ(inverse.GetData<int8_t>().back(), static_cast<int8_t>(0xfe));
  EXPECT_EQ(value.name, "magic_value");
  EXPECT_EQ(value.GetData<int8_t>().front(), static_cast<int8_t>(0xfe));
  EXPECT_EQ(inverse.attributes->located_region, kParamRegion);
  // The new Insts take their neighbour's core and original.
  EXPECT_EQ(insts[0]->original_inst.get(), a.get());
  EXPECT_EQ(insts[5]->original_inst.get(), b.get());
  EXPECT_EQ(compiler->options.output_layouts.front(), kLayoutTnxRaw);
}

TEST_F(MagicOutputTest, TwoCoresGetOneOutputEach) {
  auto compiler = MakeCompilerFor(kMarchQ7A, 2);
  auto model_output = MakeFeature("model_out");
  model_output->SetFeatureType(kFeatureModelOutput);
  model_output->SetOutputIndex(0);
  auto a = OnCore("a", 0);
  auto b = OnCore("b", 1);
  b->outputs[0] = model_output;
  compiler->segments.push_back(Segment({a, b}));
  // A CPU segment gets nothing and is not counted; the core-0-only segment gets core 0's four.
  compiler->segments.push_back(Segment({OnCore("cpu", 0)}, 1));
  compiler->segments.push_back(Segment({OnCore("c", 0)}));
  // Taken before the call, because the check at the end counts only the entries that the step
  // adds.
  const size_t layouts = compiler->options.output_layouts.size();
  compiler->AddMagicOutputs();
  // Two magic outputs, one for each core, come first, so the model's own output moves from 0 to 2.
  EXPECT_EQ(model_output->GetOutputIndex(), 2);
  const auto& first = compiler->segments[0].insts;
  // The 2 original instructions plus 4 for each of 2 cores. The ASSERT guards the fixed indices
  // below, which go up to 9.
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[1]->GetInput(0)->name, "magic_output_core0_" + kDigits);
  EXPECT_EQ(first[1]->GetInput(0)->GetOutputIndex(), 0);
  // Core 0's four around a, then core 1's around b.
  EXPECT_EQ(first[2], a);
  EXPECT_EQ(first[7], b);
  EXPECT_EQ(first[6]->name, "store_magic_inverse_seg_0_core_1_for_magic_output_core1_" + kDigits);
  EXPECT_EQ(first[6]->GetInput(0)->GetOutputIndex(), 1);
  EXPECT_EQ(first[6]->core_id, 1);
  EXPECT_EQ(first[9]->name, "store_magic_value_seg_0_core_1_for_magic_output_core1_" + kDigits);
  EXPECT_EQ(compiler->segments[1].insts.size(), 1u);
  // The segment is third in the list but is named seg_1, since the CPU segment before it is not
  // counted. It reuses the output of core 0 from the first segment.
  EXPECT_EQ(Names(compiler->segments[2]),
            (std::vector<std::string>{"load_magic_inverse_seg_1_core_0_for_magic_output_core0_" + kDigits,
                                      "store_magic_inverse_seg_1_core_0_for_magic_output_core0_" + kDigits, "c",
                                      "load_magic_value_seg_1_core_0_for_magic_output_core0_" + kDigits,
                                      "store_magic_value_seg_1_core_0_for_magic_output_core0_" + kDigits}));
  // Two new entries, not three: layouts are added per magic output, not per segment in which a
  // core writes it.
  EXPECT_EQ(compiler->options.output_layouts.size(), layouts + 2);
}

TEST_F(MagicOutputTest, WithoutTheOptionNothingChanges) {
  auto compiler = MakeCompilerFor(kMarchQ7, 1, false);
  compiler->segments.push_back(Segment({OnCore("a", 0)}));
  compiler->AddMagicOutputs();
  EXPECT_EQ(compiler->segments[0].insts.size(), 1u);
}

TEST_F(MagicOutputTest, SecondGenerationStops) {
  auto compiler = MakeCompilerFor(kMarchV31, 1);
  compiler->segments.push_back(Segment({OnCore("a", 0)}));
  // An unsupported march is reported as an ordinary error with exit status 2, unlike the internal
  // error expected in the next test. The call runs in a child process because it does not return.
  EXPECT_EXIT(compiler->AddMagicOutputs(), ::testing::ExitedWithCode(2),
              "ERROR: --dev-magic-output not implemented for the current march");
}

TEST_F(MagicOutputTest, AMagicValueNotOfTheBusWidthIsAnInternalError) {
  auto compiler = MakeCompilerFor(kMarchQ7, 1);
  compiler->options.magic_output.pop_back();  // 15 bytes on a 16-byte bus
  compiler->segments.push_back(Segment({OnCore("a", 0)}));
  EXPECT_DEATH(compiler->AddMagicOutputs(), "internal error: \nPlease contact QXDK team");
}

}  // namespace
}  // namespace qxdk
