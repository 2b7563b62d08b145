// The steps around the layer-group search: the checks of the list, the forming of segment
// records, and the adviser process with its sockets.
#include "compiler/layer_group_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "inst/tensor.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTestInst;
using testing::MakeTestMarch;

// A chain of instructions over features: (type, segment, layer group, core) per instruction.
struct Step {
  int32_t type;
  int16_t segment;
  int16_t group;
  uint8_t core;
};

// Each step reads the tensor the step before it wrote, so consecutive instructions depend on each
// other through a shared tensor object. An empty list gives an empty vector.
std::vector<std::shared_ptr<Inst>> Chain(const std::vector<Step>& steps) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> previous = MakeFeature("in");
  previous->SetFeatureType(kFeatureModelInput);
  for (size_t i = 0; i < steps.size(); ++i) {
    std::shared_ptr<Tensor> next = MakeFeature("t" + std::to_string(i));
    // Only the last tensor is the model output. With a single step, that step reads the model
    // input and writes the model output, and no intermediate exists.
    if (i + 1 == steps.size()) {
      next->SetAsModelOutput();
    } else {
      next->SetAsIntermediate();
    }
    auto inst = MakeTestInst(steps[i].type, "i" + std::to_string(i), {previous}, {next});
    inst->segment_id = steps[i].segment;
    inst->layer_group_id = steps[i].group;
    inst->core_id = steps[i].core;
    // One PE number throughout keeps the chain within the rule that a segment has a single PE; a
    // test that wants a mismatch changes it afterwards.
    inst->pe_number = 0;
    insts.push_back(inst);
    previous = next;
  }
  return insts;
}

// Answers 1.2.3 for whichever operator is asked and returns 0. Three different numbers let a test
// notice swapped version fields.
const OperatorVersionLookup kVersion = [](qxrt_version_t* out, uint32_t) {
  out->major = 1;
  out->minor = 2;
  out->patch = 3;
  return 0;
};

// Gives "mask:instruction count " per record, with a trailing space after the last one. The
// conversion to int prints the mask as a number, since a character-sized integer would be streamed
// as a character.
std::string Masks(const std::vector<CodegenState>& records) {
  std::ostringstream out;
  for (const CodegenState& r : records) out << int{r.segment_info.core_mask} << ':' << r.insts.size() << ' ';
  return out.str();
}

TEST(SegmentFormingTest, OneSegmentOnOneCore) {
  const auto march = MakeTestMarch(kMarchQ7);
  CompilerOptions options;
  // The group changes from 0 to 1 but the core does not, so a new layer group alone starts no new
  // record.
  const auto records = FormSegmentRecords(Chain({{POOLING, 0, 0, 0}, {POOLING, 0, 1, 0}}), options, *march, kVersion);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].index, 0u);
  EXPECT_EQ(records[0].segment_info.core_mask, 1);
  EXPECT_EQ(records[0].cpu_operator, 0u);
  // No instructions means no records, not one empty record.
  EXPECT_TRUE(FormSegmentRecords({}, options, *march, kVersion).empty());
}

TEST(SegmentFormingTest, TwoCoresCutAtEveryChangeOfTheCoreMask) {
  const auto march = MakeTestMarch(kMarchQ7);
  CompilerOptions options;
  options.core_num = 2;
  // Groups on core 0, core 1, both cores, core 0.
  const auto records = FormSegmentRecords(
      Chain({{POOLING, 0, 0, 0}, {POOLING, 0, 1, 1}, {POOLING, 0, 2, 0}, {POOLING, 0, 2, 1}, {POOLING, 0, 3, 0}}),
      options, *march, kVersion);
  // All five instructions carry segment 0, so the cuts come from the cores alone. A group's mask
  // has bit 0 for core 0 and bit 1 for core 1: group 2 has an instruction on each, giving 1 + 2 =
  // 3 with two instructions. The last group returns to mask 1 but is not merged with the first
  // record.
  EXPECT_EQ(Masks(records), "1:1 2:1 3:2 1:1 ");
}

TEST(SegmentFormingTest, CpuInstructionFormsItsOwnSegment) {
  const auto march = MakeTestMarch(kMarchQ7);
  CompilerOptions options;
  // Group numbers restart in each segment, so the CPU instruction is group 0 of segment 1.
  const auto records =
      FormSegmentRecords(Chain({{POOLING, 0, 0, 0}, {HEATMAP_POST_PROCESS, 1, 0, 0}}), options, *march, kVersion);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].cpu_operator, 13u);
  EXPECT_EQ(records[1].index, 1u);
  EXPECT_EQ(records[1].segment_info.operator_version[0], 1);
  EXPECT_EQ(records[1].segment_info.operator_version[1], 2);
  EXPECT_EQ(records[1].segment_info.operator_version[2], 3);
  EXPECT_EQ(CpuOperatorCode(GATHER), 17u);
  EXPECT_EQ(CpuOperatorCode(TOP_K), 20u);
  // A type that has no CPU operator code throws instead of returning a default.
  EXPECT_THROW(CpuOperatorCode(CONV), std::out_of_range);
}

TEST(SegmentFormingDeathTest, NumberingErrors) {
  const auto march = MakeTestMarch(kMarchQ7);
  CompilerOptions options;
  // Segment numbers step from 3 to 5, leaving out 4.
  EXPECT_DEATH(FormSegmentRecords(Chain({{POOLING, 3, 0, 0}, {POOLING, 5, 0, 0}}), options, *march, kVersion),
               "segment index must be consecutive");
  // The group number runs on from 0 to 1 across the segment border, where it has to restart.
  EXPECT_DEATH(FormSegmentRecords(Chain({{POOLING, 0, 0, 0}, {POOLING, 1, 1, 0}}), options, *march, kVersion),
               "layer group index must start from 0");
  EXPECT_DEATH(FormSegmentRecords(Chain({{POOLING, 0, 0, 0}, {POOLING, 0, 2, 0}}), options, *march, kVersion),
               "layer group index must be consecutive");
  auto pe = Chain({{POOLING, 0, 0, 0}, {POOLING, 0, 0, 0}});
  // Segment, group and core are equal for both instructions, so the PE number is the only thing
  // left to object to.
  pe[1]->pe_number = 1;
  EXPECT_DEATH(FormSegmentRecords(pe, options, *march, kVersion), "PE number in a segment must be the same");
}

TEST(LayerGroupChecksDeathTest, WrittenRoisAndDdrLayers) {
  auto insts = Chain({{POOLING, 0, 0, 0}});
  insts[0]->written_roi = Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 4, 16));
  EXPECT_DEATH(CheckWrittenRois(insts), "Layer: i0's written roi should be complete output tensor");
  // A default-constructed region is accepted, unlike the explicit one above that covers only part
  // of the output.
  insts[0]->written_roi = Roi();
  CheckWrittenRois(insts);

  auto views = Chain({{POOLING, 0, 0, 0}, {POOLING, 0, 0, 0}});
  // The cast is unchecked; it relies on Chain building its instructions with MakeTestInst.
  for (auto& inst : views) static_cast<testing::TestInst&>(*inst).view_mode = true;
  EXPECT_DEATH(CheckDdrLayerDependencies(views), "There is invalid dependency between ddr layers\\.");
  // The pair is rejected only while both are in view mode; an ordinary instruction may read what a
  // view wrote.
  static_cast<testing::TestInst&>(*views[1]).view_mode = false;
  CheckDdrLayerDependencies(views);
}

TEST(LayerGroupChecksDeathTest, EveryGeneratedInstructionHasASourceLayer) {
  const auto model = Chain({{POOLING, 0, 0, 0}, {POOLING, 0, 0, 0}});
  std::vector<LayerSummary> summaries(2);
  // Being a key of the first summary is enough; the mapped value stays empty.
  summaries[0].per_layer[model[0]] = {};
  // The second snapshot, taken later, is not the source-layer map.
  summaries[1].per_layer[model[1]] = {};
  auto clone = model[0]->Clone();  // stands for the instruction it was cloned from
  CheckSourceLayers({model[0], clone}, summaries);
  EXPECT_DEATH(CheckSourceLayers({model[0], model[1]}, summaries), "source layer is not set");
  // Cloning does not help an instruction whose origin is missing from the first snapshot.
  EXPECT_DEATH(CheckSourceLayers({model[1]->Clone()}, summaries), "source layer is not set");
  EXPECT_DEATH(CheckSourceLayers({model[0]}, {}), "source layer is not set");
}

TEST(LayerGroupChecksDeathTest, SramSharingOfGeneratedInstructions) {
  const auto march = MakeTestMarch(kMarchQ7);
  auto insts = Chain({{ELEMENTWISE, 0, 0, 0}});
  Inst& inst = *insts[0];
  // The input sits at slice 0 and the output at slice 8, so they have no slice in common and the
  // first check passes.
  inst.inputs[0]->sram_range = SramRange::OneGroup(4, march->slice_height, 0);
  inst.inputs[0]->sram_position = SramPosition(0, 0);
  inst.outputs[0]->sram_range = SramRange::OneGroup(4, march->slice_height, 8);
  inst.outputs[0]->sram_position = SramPosition(8, 0);
  CheckInstSramSharing(inst, *march);
  // The output moved onto the input's slices at another row: slices shared without leave.
  inst.outputs[0]->sram_range = SramRange(4, march->slice_height, 0, 8, 8);
  inst.outputs[0]->sram_position = SramPosition(0, 8);
  EXPECT_DEATH(CheckInstSramSharing(inst, *march),
               "inst ELEMENTWISE, i0 does not allow sharing slices between input/output 0 and 1");
}

// A test instruction that counts as a global pooling.
class GlobalPooling : public testing::TestInst {
 public:
  using TestInst::TestInst;
  // The instruction type stays POOLING; this override alone makes it count as global.
  bool IsGlobalPooling() const override { return true; }
};

TEST(PartialSumTensorsTest, GlobalPoolingsGetALinkedTemporary) {
  const auto march = MakeTestMarch(kMarchV31);
  // 40 channels are not a multiple of 64, so the rounding up to 64 shows in the aligned dimension
  // checked below.
  auto out = MakeFeature("pooled", {1, 1, 1, 40});
  // The output's own split unit is not the partial sums' granule.
  out->attributes->stage_dim_a = {1, 2, 16, 8};
  std::vector<std::shared_ptr<Inst>> insts{
      std::make_shared<GlobalPooling>(POOLING, "gp", std::vector{MakeFeature("in")}, std::vector{out})};
  PreparePartialSumTensors(*march, insts);
  const std::shared_ptr<Tensor> temp = out->attributes->temp_tensor;
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->name, "temporary_pooled");
  EXPECT_TRUE(temp->IsRoot());
  EXPECT_NE(temp->attributes, out->attributes) << "its own attributes";
  EXPECT_EQ(temp->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(temp->GetLayout(), 214u);
  EXPECT_EQ(temp->GetAlignedDim(), (T4<uint32_t>{1, 1, 1, 64}));
  EXPECT_EQ(temp->attributes->located_region, 4);
  EXPECT_EQ(temp->attributes->min_sram_layout_alignment, (T4<uint32_t>{1, 1, 1, 64}));
  EXPECT_EQ(temp->attributes->stage_dim_a, (T4<uint32_t>{1, 1, 1, 64})) << "tiles cut whole alignment units";
  // A second run must not replace the temporary, hence the comparison of pointers and not of
  // contents.
  PreparePartialSumTensors(*march, insts);
  EXPECT_EQ(out->attributes->temp_tensor, temp) << "a root with a temporary keeps it";
}

TEST(PartialSumTensorsDeathTest, OnlyTheMarchesWithAChannelAlignment) {
  const auto march = MakeTestMarch(kMarchQ7);
  std::vector<std::shared_ptr<Inst>> insts{
      std::make_shared<GlobalPooling>(POOLING, "gp", std::vector{MakeFeature("in")}, std::vector{MakeFeature("out")})};
  EXPECT_DEATH(PreparePartialSumTensors(*march, insts), "consider add other condition below");
}

TEST(AdviserProcessTest, StartsWithOneSocketPerWorkerAndStops) {
  ScopedTempDir dir;
  const std::string script = dir.File("lgpilot");
  const std::string args = dir.File("args");
  {
    // The enclosing block closes the stream, so the script is completely written before it is
    // started.
    std::ofstream out(script);
    // Writes its arguments, then reads the stop word of every socket.
    out << "#!/bin/bash\necho \"$@\" > " << args << "\nshift\nfor fd in \"$@\"; do\n"
        << "  dd bs=4 count=1 status=none <&$fd | od -An -tu4 >> " << args << ".stops\ndone\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  AdviserProcess adviser;
  adviser.Start(script, 4);
  ASSERT_EQ(adviser.sockets.size(), 4u);
  for (const ipc::Socket& s : adviser.sockets) {
    EXPECT_GE(s.fd, 0);
    EXPECT_EQ(s.peer_fd, -1) << "the adviser's ends are closed here";
  }
  // The files below are read only after this call, because the script fills them while it runs and
  // reads its stop words.
  adviser.Stop();
  std::ifstream in(args);
  std::string line;
  // The first line holds the mode word followed by one descriptor number per socket.
  std::getline(in, line);
  std::istringstream words(line);
  std::string word;
  words >> word;
  EXPECT_EQ(word, "normal");
  int count = 0;
  while (words >> word) ++count;
  EXPECT_EQ(count, 4);
  // The script takes four bytes from each socket and prints them as one unsigned decimal number,
  // so four sockets give four values.
  std::ifstream stops(args + ".stops");
  int value = 0;
  int ones = 0;
  while (stops >> value) ones += value == 1 ? 1 : 0;
  EXPECT_EQ(ones, 4) << "the value 1 on every socket";
  adviser.CloseSockets();

  const std::string path = AdviserProcess::AdviserPath();
  char exe[4096];
  // readlink does not terminate the string, so the length it returns is used to build the path.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  // The comparison is textual and the ".." stays in place: an executable /a/bin/t gives
  // /a/bin/../sbin/lgpilot.
  EXPECT_EQ(path, self.substr(0, self.rfind('/')) + "/../sbin/lgpilot");
}

TEST(AdviserProcessTest, OneSocketPerWorkerOnlyWhenAGoalIsOptimised) {
  CompilerOptions options;
  options.jobs = 4;
  options.detailed_optimizations[kOptimalLayerGroup].enabled = 1;
  EXPECT_EQ(AdviserSocketCount(options, kGoalCycle), 4u);
  // Four jobs and the enabled optimisation still give one socket for this goal.
  EXPECT_EQ(AdviserSocketCount(options, kGoalFirst), 1u);
  options.detailed_optimizations[kOptimalLayerGroup].enabled = 0;
  EXPECT_EQ(AdviserSocketCount(options, kGoalBalance), 1u);
}

TEST(AdviserProcessDeathTest, AnAdviserEndingWithAnErrorEndsTheCompile) {
  ScopedTempDir dir;
  const std::string script = dir.File("lgpilot");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // its mode is changed.
  std::ofstream(script) << "#!/bin/sh\nexit 5\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // The statement runs in a child process, so the test survives the exit. The script's status 5 is
  // not passed on; the compile ends with 2.
  EXPECT_EXIT(
      {
        AdviserProcess adviser;
        adviser.Start(script, 1);
        adviser.Stop();
      },
      ::testing::ExitedWithCode(2), "internal error: child pid exit with error, happen when ml codegen finished\n");
}

}  // namespace
}  // namespace qxdk
