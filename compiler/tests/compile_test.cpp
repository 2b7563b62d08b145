// Compiler::Compile: the order of its stages and pass lists, its markers, segment numbering,
// placement report, input-split checks, magic-output check, dumps and debug JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "compiler/tests/compiler_test_support.h"
#include "pass/lists/make_pass.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using testing::MakeChain;
using testing::MakeKindInst;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

// The log of the 26 code-generation steps, each followed by the state check, after the first one.
std::vector<std::string> CodegenLog() {
  // A null entry is a step that logs no name of its own, so the only trace of it in the log is the
  // state check that follows. Its place must still be kept: with 23 named steps, 26 checks after
  // the steps and one check in front, the log has 50 entries, and dropping a null would lose one
  // check.
  const char* const kSteps[26] = {"PrepareSegmentInsts",
                                  "SplitInputSegments",
                                  "CheckSpecialRegionRois",
                                  nullptr,  // marker 39
                                  "CheckSuminConvs",
                                  "BuildDynamicNSegments",
                                  "SplitBundleInsts(1)",
                                  "EmitCpuOperators",
                                  "CodegenStep9",
                                  "SplitFetchRoi",
                                  "DecideLoadStoreCompression",
                                  "RecordTensorSplits",
                                  "SplitRoisForSram",
                                  "SplitBundleInsts(0)",
                                  "CheckHardwareGroupConvs",
                                  "SplitDfconvWarpingGroups",
                                  "CheckT4Remainders",
                                  nullptr,  // workaround buffers
                                  "AddMagicOutput",
                                  "CheckFilterInterleaving",
                                  "AssignFunccalls",
                                  "ScheduleInsts",
                                  "CodegenStep23",
                                  "AddCheckInsts",
                                  nullptr,  // marker 46
                                  "AddExtraChecks"};
  // This check comes before the first step, which is why the count is 27 for 26 steps;
  // MarkersAndTheStateCheckAfterEveryCodegenStep asserts the same number on a real run.
  std::vector<std::string> log = {"CheckCodegenState"};
  for (const char* step : kSteps) {
    if (step != nullptr) log.push_back(step);
    // Outside the null test on purpose, since a step without a log entry is followed by the check
    // as well.
    log.push_back("CheckCodegenState");
  }
  return log;
}

// Builds the whole log of a compile without the execute flag or graph dumps. The test compares it
// entry by entry, so a stage that moves, runs twice or disappears fails it. Some stages do appear
// twice, such as DetermineConvKinds before and after the folding and PrepareDataLayouts on either
// side of the concat and conv3d steps, and neither entry may be merged into the other.
std::vector<std::string> ExpectedLog(bool sort_layer) {
  std::vector<std::string> log = {"CollectLayerSummary(original)", "ListA(3)", "ListB(256)",
                                  "CheckModelRestrictions(0)", "ListC(256, map)"};
  // List D is the one optional entry here. It has to stand between lists C and E, so it is pushed
  // between the two fixed parts of the log.
  if (sort_layer) log.push_back("ListD(1)");
  for (const char* entry : {"ListE(256, map)",
                            "ListF(256, map)",
                            "CollectLayerSummary(after_group_conv)",
                            "DetermineConvKinds",
                            "PadConvLeft",
                            "FoldConvolutions",
                            "DetermineConvKinds",
                            "BundleConvolutions(true)",
                            "PadConvInputs",
                            "RequireTensorForms",
                            "BundleConvolutions(false)",
                            "CollectLayerSummary(after_sparsity)",
                            "DetermineCompression",
                            "PrepareDataLayouts",
                            "ApplyDataLayouts",
                            "LowerConcatLayers",
                            "PreprocessConv3d",
                            "PrepareDataLayouts",
                            "ListG(256, map)",
                            "CheckModelRestrictions(1)",
                            "ListH(1)",
                            "PrepareCodeGeneration",
                            "DetermineLayerGroups"}) {
    log.push_back(entry);
  }
  // Code generation starts once the layer groups are determined and ends before the final DDR
  // allocation, so its 50 entries go between those two parts.
  for (const std::string& entry : CodegenLog()) log.push_back(entry);
  // Mode 1 is the final allocation. A compile with the execute flag also makes one with mode 0
  // before it, which ExecuteDiscardsThePreliminaryAllocation covers. CheckSuminConvs is seen a
  // second time here, after its run within code generation.
  for (const char* entry : {"AllocateDdr(1)", "CompressWeights", "CheckSuminConvs", "PlaceOutputs",
                            "FixStoreInstructions", "BuildCpuSegments", "WritePackedModel"}) {
    log.push_back(entry);
  }
  return log;
}

TEST(CompileTest, StagesAndPassListsRunInOrder) {
  for (const bool sort_layer : {false, true}) {
    std::vector<std::string> log;
    CompilerOptions options = OptionsFor(kMarchV31);
    // Set explicitly in both rounds, so that the expected log does not rest on the option's
    // default.
    options.detailed_optimizations[kSortLayer].enabled = sort_layer ? 1 : 0;
    auto compiler = MakeRecordingCompiler(options, MakeChain({POOLING, POOLING}), log);
    EXPECT_EQ(compiler->Compile(), 0);
    EXPECT_EQ(log, ExpectedLog(sort_layer)) << "sort-layer " << sort_layer;
    // The graph is back with the Compiler and has not been copied.
    EXPECT_EQ(compiler->insts.size(), 2u);
  }
}

TEST(CompileTest, PassListsHoldTheirClassesInOrder) {
  using pass::PassId;
  // One row per pass list: its letter, its length, and the classes at its two ends. The passes in
  // between are pinned only by the length and, for a few, by the flag checks after the loop.
  struct Case {
    char list;
    size_t size;
    PassId first;
    PassId last;
  };
  // List D holds a single pass, so its first and last class are the same. A pass added to or taken
  // from a list changes the size here, and may shift the fixed indexes used below for lists A, E
  // and F.
  const Case cases[] = {
      {'A', 10, PassId::kPassMergeViewInst, PassId::kPassHandleFpnRoiresizeLegacyRoi},
      {'B', 2, PassId::kPassRemoveUnsupportedOutputOp, PassId::kPassCheckRealDimVectorMapper},
      {'C', 12, PassId::kPassSetInputSource, PassId::kPassBroadcastSquantiParam},
      {'D', 1, PassId::kPassSortLayerByTotalSizeOfLiveTensor, PassId::kPassSortLayerByTotalSizeOfLiveTensor},
      {'E', 10, PassId::kPassRemoveUselessViewInst, PassId::kPassRemoveExtraOutputCpuOp},
      {'F', 72, PassId::kPassTransform16bitConv, PassId::kPassMergeConcatArgmaxAmax},
      {'G', 22, PassId::kPassReshapeSmallConv, PassId::kPassRemoveUnusedNodes},
      {'H', 2, PassId::kPassCheckWarping, PassId::kPassCheckModelBeforeAllocateSram},
  };
  for (const Case& c : cases) {
    // The letter is cast straight to the enum, so this relies on each enumerator having its
    // letter's character code as its value.
    const pass::PassList list = pass::MakeCompilePassList(static_cast<pass::CompilePassList>(c.list));
    // An assertion that stops the test, because front() and back() of an empty list in the next
    // lines would be undefined behaviour.
    ASSERT_EQ(list.size(), c.size) << c.list;
    // typeid of the dereferenced pointer gives the dynamic class, so this compares classes and not
    // objects or their constructor arguments. Two passes of one class with different flags look
    // equal here, which is why the flags get checks of their own.
    EXPECT_EQ(typeid(*list.front()), typeid(*pass::MakePass(c.first))) << c.list;
    EXPECT_EQ(typeid(*list.back()), typeid(*pass::MakePass(c.last))) << c.list;
    // No two neighbours are the same object, so the runner's twice-in-a-row check never applies.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_NE(list[i], list[i - 1]) << c.list;
  }
  // The transpose merges take true in list A and false in list E.
  const auto a = pass::MakeCompilePassList(pass::CompilePassList::A);
  const auto e = pass::MakeCompilePassList(pass::CompilePassList::E);
  // The cast to a reference throws std::bad_cast if another class stands at this index, so each of
  // these lines checks the pass's position as well as its flag.
  EXPECT_TRUE(dynamic_cast<pass::PassMergeBreadthTransposeInst&>(*a[1]).flag());
  EXPECT_TRUE(dynamic_cast<pass::PassMergeDepthTransposeInst&>(*a[2]).flag());
  EXPECT_FALSE(dynamic_cast<pass::PassMergeBreadthTransposeInst&>(*e[4]).flag());
  EXPECT_FALSE(dynamic_cast<pass::PassMergeDepthTransposeInst&>(*e[5]).flag());
  // List F: the element-type change takes true at its first place (9th) and false at its second.
  const auto f = pass::MakeCompilePassList(pass::CompilePassList::F);
  EXPECT_TRUE(dynamic_cast<pass::PassChangeElementTypeAndEndianness&>(*f[8]).flag());
  // Index 52 is the 53rd of the list's 72 passes. The same class stands at both places, and only
  // the flag tells the two apart.
  EXPECT_FALSE(dynamic_cast<pass::PassChangeElementTypeAndEndianness&>(*f[52]).flag());
}

// Compares the set of completed markers exactly, so a marker that is set too many fails the test
// as surely as one that is missing. The second compile changes a single input, the list that step
// 25 tests, to show that marker 46 depends on it.
TEST(CompileTest, MarkersAndTheStateCheckAfterEveryCodegenStep) {
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), MakeChain({POOLING}), log);
  compiler->Compile();
  // 6 and 9 come from the recording stages; 7, 13, 23, 39 and 53 from Compile itself; 46 stays
  // out while the list step 25 tests is empty.
  EXPECT_EQ(compiler->completed_steps, (std::set<int>{6, 7, 9, 13, 23, 39, 53}));
  // 27 is one check before the first step plus one after each of the 26 steps, as CodegenLog
  // builds it.
  EXPECT_EQ(std::count(log.begin(), log.end(), "CheckCodegenState"), 27);
  EXPECT_TRUE(compiler->workaround_buffers.empty());

  std::vector<std::string> second_log;
  auto with_list = MakeRecordingCompiler(OptionsFor(kMarchV31), MakeChain({POOLING}), second_log);
  // Filled before Compile runs, since step 25 looks at the list during code generation. One entry
  // is enough to make it non-empty.
  with_list->codegen_step25_list.push_back("request");
  with_list->Compile();
  EXPECT_EQ(with_list->completed_steps.count(46), 1u);
}

// Takes away one stage at a time that records a marker and expects the later stage that needs the
// marker to stop the compile. Each case runs in a child because the internal error ends the
// process.
TEST(CompileTest, MissingPrerequisiteMarkersAreInternalErrors) {
  struct Case {
    const char* name;
    bool record_fold;
    bool record_layouts;
    const char* message;
  };
  const Case cases[] = {
      {"no marker 9 after the second bundling", false, true, "folding may generate sparse weight"},
      {"no marker 6 before the weight reorder", true, false, "weight layout dim is prerequisite before weight reorder"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      std::vector<std::string> log;
      CompileSteps steps = testing::RecordingSteps(log);
      // The recording stage sets its marker as it runs, so an empty function in its place leaves
      // the marker unset while the rest of the compile goes on as usual. Without the folding stage
      // marker 9 is missing, without the layout stage marker 6.
      if (!c.record_fold) steps.fold_convolutions = [](Compiler&) {};
      if (!c.record_layouts) steps.apply_data_layouts = [](Compiler&) {};
      Compiler compiler(OptionsFor(kMarchV31), MakeChain({POOLING}), std::move(steps));
      compiler.Compile();
    });
    // This internal error ends the child by a signal, unlike the one of the magic-output test,
    // which exits with status 2. The signal's number is left open.
    EXPECT_NE(result.signal, 0) << c.name;
    EXPECT_NE(result.output.find(std::string("internal error: ") + c.message), std::string::npos) << c.name << "\n"
                                                                                                  << result.output;
  }
}

// Neighbouring accelerator Insts share a segment, while a CPU or runtime-compiled Inst gets one to
// itself. For TOP_K, POOLING, POOLING, TOP_K, POOLING the numbers are 0, 1, 1, 2, 3: the two
// poolings in the middle share segment 1, and the last one opens segment 3 because a CPU Inst came
// between. CPU Insts have PE number 0, the others the number asked for, up to the march's count.
TEST(CompileTest, SegmentsAndPeNumbers) {
  struct Case {
    const char* name;
    std::vector<int32_t> kinds;
    uint32_t pe_num;
    std::vector<int16_t> want_segments;
    std::vector<uint8_t> want_pe;
  };
  // TOP_K runs on the CPU, ROI_ALIGN is compiled by the runtime, POOLING runs on the accelerator.
  const Case cases[] = {
      {"accelerator only", {POOLING, POOLING, POOLING}, 1, {0, 0, 0}, {1, 1, 1}},
      {"CPU first", {TOP_K, POOLING, POOLING, TOP_K, POOLING}, 1, {0, 1, 1, 2, 3}, {0, 1, 1, 0, 1}},
      {"two CPU Insts in a row", {POOLING, TOP_K, TOP_K, POOLING}, 1, {0, 1, 2, 3}, {1, 0, 0, 1}},
      {"runtime-compiled keeps its PEs", {ROI_ALIGN, POOLING}, 1, {0, 1}, {1, 1}},
      {"pe-num 0", {POOLING, TOP_K}, 0, {0, 1}, {0, 0}},
      {"pe-num above the march's", {POOLING}, 200, {0}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    CompilerOptions options = OptionsFor(kMarchV31);
    options.pe_num = c.pe_num;
    auto compiler = MakeRecordingCompiler(options, MakeChain(c.kinds), log);
    compiler->Compile();
    std::vector<int16_t> segments;
    std::vector<uint8_t> pes;
    // Segment and PE number are read from the Insts after Compile, in graph order, so the expected
    // vectors need one entry for each kind in the case's chain.
    for (const auto& inst : compiler->insts) {
      segments.push_back(inst->segment_id);
      pes.push_back(inst->pe_number);
    }
    EXPECT_EQ(segments, c.want_segments) << c.name;
    std::vector<uint8_t> want_pe = c.want_pe;
    // Above the march's own count the accelerator gets the march's count.
    if (c.pe_num > compiler->march_config->pe_num) {
      // Overwrites every entry, so the 0 in the row for pe-num 200 is not what gets compared. This
      // fits only because that row has no CPU Inst; one added to it would be expected to have the
      // march's count instead of 0.
      for (size_t i = 0; i < want_pe.size(); ++i) want_pe[i] = static_cast<uint8_t>(compiler->march_config->pe_num);
    }
    EXPECT_EQ(pes, want_pe) << c.name;
  }
}

TEST(CompileTest, PlacementLinesArePrintedOncePerText) {
  // Names no other test uses: the set of printed lines lives as long as the process.
  const ChildResult result = RunInChild([] {
    std::vector<std::string> log;
    // The order of kinds matches kNames below: the two TOP_K Insts at the ends get the same name,
    // so they produce the same line of text, and the second one must not be printed.
    auto insts = MakeChain({TOP_K, POOLING, ROI_ALIGN, TOP_K});
    const char* const kNames[] = {"placed_twice", "on_accelerator", "just_in_time", "placed_twice"};
    for (size_t i = 0; i < insts.size(); ++i) insts[i]->name = kNames[i];
    auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), std::move(insts), log);
    compiler->Compile();
  });
  // Stops here if the child failed, since the counts below would then say nothing about the
  // report.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(CountOccurrences(result.output, "WARNING: Layer \"placed_twice\" will be executed on CPU\n"), 1)
      << result.output;
  EXPECT_EQ(CountOccurrences(result.output, "INFO: Layer \"just_in_time\" will be JUST-IN-TIME compiled by runtime.\n"),
            1)
      << result.output;
  // An Inst that runs on the accelerator is the normal case and gets no line, so its name must not
  // appear in the output.
  EXPECT_EQ(CountOccurrences(result.output, "on_accelerator"), 0) << result.output;
}

TEST(CompileTest, SplitByInputDimsChecks) {
  // Two model inputs; the recording stage reads a split's first four numbers as N, H, W, C.
  struct Case {
    const char* name;
    // The outer vector has one entry per model input, in input-index order; each entry lists that
    // input's splits, and each split is its list of dimensions.
    std::vector<std::vector<std::vector<double>>> entries;
    const char* message;  // null: passes
  };
  // Equal neighbours pass: in the second case the second input has 1, 1, 1, 1 twice. In the fourth
  // case input 0 also repeats its split, and the error comes from input 1, where the third number
  // falls from 4 to 2 although the others stay the same.
  const Case cases[] = {
      {"one split each", {{{1, 2, 2, 1}}, {{1, 9, 9, 9}}}, nullptr},
      {"increasing splits", {{{1, 2, 2, 1}, {1, 4, 4, 1}}, {{1, 1, 1, 1}, {1, 1, 1, 1}}}, nullptr},
      {"too few entries",
       {{{1, 2, 2, 1}}},
       "ERROR: The model actually has 2 inputs, but only 1 specified in --split-by-input-dims\n"},
      {"a split smaller than the one before",
       {{{1, 2, 2, 1}, {1, 2, 2, 1}}, {{1, 4, 4, 1}, {1, 4, 2, 1}}},
       "ERROR: Extra dims should be sorted in increasing order, but this is not followed for model index 1\n"},
      {"different split counts",
       {{{1, 2, 2, 1}, {1, 4, 4, 1}}, {{1, 2, 2, 1}}},
       "ERROR: All inputs should have specify same number of dims for --split-by-input-dims\n"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      auto a = testing::MakeFeature("a");
      auto b = testing::MakeFeature("b");
      a->SetFeatureType(kFeatureModelInput);
      b->SetFeatureType(kFeatureModelInput);
      // The input indexes run against the order of the Insts: `a` is read by the first Inst but
      // has index 1. If the inputs were taken in graph order, `a` would come first and the check
      // after Compile would notice.
      a->SetInputIndex(1);
      b->SetInputIndex(0);
      std::vector<std::shared_ptr<Inst>> insts = {MakeKindInst(POOLING, "pa", {a}), MakeKindInst(POOLING, "pb", {b})};
      std::vector<std::string> log;
      CompilerOptions options = OptionsFor(kMarchV31);
      options.split_dims = c.entries;
      auto compiler = MakeRecordingCompiler(options, std::move(insts), log);
      // In the failing cases the child ends inside this call with status 2, so the order check
      // after it is reached only by the cases that pass. Its own status 7 differs from both 0 and
      // 2 and therefore shows up as a failure.
      compiler->Compile();
      // The inputs are taken in input-index order: b first.
      if (log.size() > 1 && log[1] != "SplitByInputDims(b)") std::exit(7);
    });
    if (c.message == nullptr) {
      EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.output;
    } else {
      EXPECT_EQ(result.exit_code, 2) << c.name;
      EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n" << result.output;
    }
  }
}

TEST(CompileTest, MagicOutputMustBeTheLastStoreOfEveryCore) {
  // One accelerator segment of three function calls: core 0 stores `last` in its last call, core 1
  // stores `other` in its last call and nothing in the call before.
  struct Case {
    const char* name;
    bool core1_stores_magic;
    bool magic_bytes;
    int want_status;
  };
  const Case cases[] = {
      {"every core ends with the magic output", true, true, 0},
      {"core 1 ends with another tensor", false, true, 2},
      {"no check without --dev-magic-output", false, false, 0},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      auto magic = testing::MakeFeature("magic");
      // The role 3 is what marks this tensor as the magic output; `other` keeps the role it was
      // made with.
      magic->attributes->special_ddr_role = 3;
      auto other = testing::MakeFeature("other");
      auto store = [](const std::shared_ptr<Tensor>& tensor) { return MakeKindInst(STORE, "store", {tensor}); };
      std::vector<std::string> log;
      CompileSteps steps = testing::RecordingSteps(log);
      // Replaces the stage that would form the segments, so the check sees a schedule built by
      // hand. The number in each call is its core. Core 1's final call holds no store, so its last
      // store is found two calls back, in the third call. The first two calls store `other` on
      // both cores and the passing case still succeeds: only a core's last store counts, and a
      // POOLING after it in the same call does not matter.
      steps.determine_layer_groups = [&](Compiler& compiler) {
        CodegenState segment;
        segment.funccalls.push_back({{store(other)}, 1});
        segment.funccalls.push_back({{store(other), MakeKindInst(POOLING, "p")}, 0});
        segment.funccalls.push_back({{store(c.core1_stores_magic ? magic : other)}, 1});
        segment.funccalls.push_back({{store(magic), MakeKindInst(POOLING, "q")}, 0});
        segment.funccalls.push_back({{MakeKindInst(POOLING, "r")}, 1});
        compiler.segments.push_back(std::move(segment));
        // A CPU segment without function calls follows the accelerator segment. It stores no magic
        // output, and the passing case shows that the check does not ask it to.
        CodegenState cpu;
        cpu.cpu_operator = 1;
        compiler.segments.push_back(std::move(cpu));
      };
      CompilerOptions options = OptionsFor(kMarchV31);
      // The check runs only when magic bytes are given. The third case leaves them empty and
      // succeeds although core 1 ends with `other`, the very schedule that fails in the second
      // case.
      if (c.magic_bytes) options.magic_output.assign(16, 0x5a);
      Compiler compiler(std::move(options), MakeChain({POOLING}), std::move(steps));
      compiler.Compile();
    });
    EXPECT_EQ(result.exit_code, c.want_status) << c.name << "\n" << result.output;
    if (c.want_status == 2) {
      EXPECT_NE(result.output.find("internal error: Invalid store instruction. Must be the last one\n\n"),
                std::string::npos)
          << result.output;
    }
  }
}

TEST(CompileTest, GraphDumpsOnlyWithDevDumpGraph) {
  for (const bool dump : {false, true}) {
    std::vector<std::string> log;
    // The output prefix is joined directly to the file names, so it needs its trailing slash to
    // give out/000_original.dot.
    CompilerOptions options = OptionsFor(kMarchV31, "out/");
    options.dev_dump_graph = dump ? 1 : 0;
    auto compiler = MakeRecordingCompiler(options, MakeChain({POOLING}), log);
    compiler->Compile();
    std::vector<std::string> dumps;
    for (const std::string& entry : log) {
      // rfind with position 0 can match only at the start of the string, so this is a prefix test.
      // Filtering the log leaves the order of the other stages to the test that compares the whole
      // log.
      if (entry.rfind("DumpInstGraphToDot", 0) == 0) dumps.push_back(entry);
    }
    const std::vector<std::string> want =
        dump ? std::vector<std::string>{"DumpInstGraphToDot(out/000_original.dot)",
                                        "DumpInstGraphToDot(out/001_after_mapper.dot)",
                                        "DumpInstGraphToDot(out/002_after_stage1_5_graph_optimize.dot)"}
             : std::vector<std::string>{};
    EXPECT_EQ(dumps, want) << "dump " << dump;
  }
}

// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which the caller sees as a mismatch and not as an error of its own.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CompileTest, DebugJsonHoldsTheOneFlag) {
  for (const bool skip : {false, true}) {
    ScopedTempDir dir;
    std::vector<std::string> log;
    // The slash is added because the prefix goes directly in front of the file name; without it
    // the file would land beside the temporary directory and not in it.
    CompilerOptions options = OptionsFor(kMarchV31, dir.path() + "/");
    options.enable_debug_json = 1;
    CompileSteps steps = testing::RecordingSteps(log);
    // The flag is set during the pass lists.
    steps.run_passes = [skip](pass::PassManager& pm, uint32_t, pass::PassList&, const pass::TensorMap*) {
      // Sets the flag through the pass manager's pointer to the options. It reaches the file only
      // if that pointer leads to the options the Compiler writes from, so a pass manager working
      // on a copy would leave false in the JSON.
      if (skip) pm.compiler_options_->sim_skip_nobatch_test = true;
    };
    Compiler compiler(std::move(options), MakeChain({POOLING}), std::move(steps));
    compiler.Compile();
    // Compares the whole file, so a further key, a space or a final newline would fail the test.
    EXPECT_EQ(ReadWhole(dir.File("qxdk-cc-debug.json")),
              skip ? "{\"sim_skip_nobatch_test\":true}" : "{\"sim_skip_nobatch_test\":false}");
  }
  // Without the option nothing is written.
  ScopedTempDir dir;
  std::vector<std::string> log;
  MakeRecordingCompiler(OptionsFor(kMarchV31, dir.path() + "/"), MakeChain({POOLING}), log)->Compile();
  EXPECT_FALSE(std::ifstream(dir.File("qxdk-cc-debug.json")).good());
}

TEST(CompileTest, DebugJsonInAMissingDirectoryFailsAfterTheWriter) {
  const ChildResult result = RunInChild([] {
    std::vector<std::string> log;
    CompilerOptions options = OptionsFor(kMarchV31, "/nonexistent-qxdk-dir/");
    options.enable_debug_json = 1;
    CompileSteps steps = testing::RecordingSteps(log);
    // Prints a line so that the parent can see from the captured output that the writer ran, and
    // where it did so relative to the error.
    steps.write_packed_model = [](Compiler&) { std::fprintf(stderr, "writer ran\n"); };
    Compiler compiler(std::move(options), MakeChain({POOLING}), std::move(steps));
    compiler.Compile();
  });
  EXPECT_EQ(result.exit_code, 2);
  const size_t writer = result.output.find("writer ran\n");
  const size_t error = result.output.find("ERROR: cannot create file. Does /nonexistent-qxdk-dir/ exist? ");
  // Both searches must succeed before the positions are compared. npos is the largest size_t, so
  // with the error missing the comparison below would hold and prove nothing.
  ASSERT_NE(writer, std::string::npos) << result.output;
  ASSERT_NE(error, std::string::npos) << result.output;
  EXPECT_LT(writer, error);
}

TEST(CompileTest, ExecuteDiscardsThePreliminaryAllocation) {
  auto placed = testing::MakeFeature("placed");
  // A recognisable index that is set before the compile. The allocation step below never changes
  // it, so any other value afterwards was put there by Compile.
  placed->attributes->ddr_index = 64;
  std::vector<std::string> log;
  CompileSteps steps = testing::RecordingSteps(log);
  std::vector<DdrPlacementRecord> seen_records;
  // Called twice, with mode 0 for the preliminary allocation and mode 1 for the final one. Each
  // call adds one record and returns `placed` among its tensors. As it takes the place of the
  // recording stage, it has to write its own log entry.
  steps.allocate_ddr = [&](Compiler& compiler, uint32_t mode) {
    log.push_back("AllocateDdr(" + std::to_string(mode) + ")");
    compiler.ddr_records.push_back({128});
    return DdrAllocation{{placed}, {{256}}, {}};
  };
  CompilerOptions options = OptionsFor(kMarchV31);
  options.execute_flag = 1;
  Compiler compiler(std::move(options), MakeChain({POOLING}), std::move(steps));
  compiler.Compile();
  // 2147483647 is the largest int32_t. Compile resets the index of the tensors that the
  // preliminary allocation returned, so that nothing of that placement carries over into the final
  // one.
  EXPECT_EQ(placed->attributes->ddr_index, 2147483647);
  // The final allocation's record stays; the preliminary one's was dropped.
  ASSERT_EQ(compiler.ddr_records.size(), 1u);
  const auto first = std::find(log.begin(), log.end(), "AllocateDdr(0)");
  const auto second = std::find(log.begin(), log.end(), "AllocateDdr(1)");
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace qxdk
