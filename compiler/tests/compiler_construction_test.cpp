// Construction of the Compiler: options reconciled with the march, the SRAM configuration of the
// second generation, the checked and copied input graph, and the assembler of each march.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "backend/assembler/q7_assembler.h"
#include "backend/assembler/v31_assembler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using testing::MakeChain;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

// The switches the reconciliation may turn off.
constexpr DetailedOptimizationRow kReconciled[] = {
    kSparse,          kAlignedSplitting,  kFixedSram,     kShareSliceDiffWidth,         kSlideWindow,
    kLoadStoreBuffer, kStartFromEndCycle, kBroadcastConv, kPingPongSingleBroadcastConv, kDepthwise,
    kCompress,        kCompressParam};

// Starts from the plain options for the march and enables just the rows in kReconciled, so a
// listed switch that is off after construction was turned off either by the test or by the
// constructor. Rows outside the list keep their defaults.
CompilerOptions AllSwitchesOn(uint32_t march) {
  CompilerOptions options = OptionsFor(march);
  for (DetailedOptimizationRow row : kReconciled) options.detailed_optimizations[row].enabled = 1;
  return options;
}

// Reads back the rows in kReconciled by the name stored in each row, so the expected sets below
// must spell the option names exactly. A set makes the comparison independent of row order, and
// gtest prints the names that differ.
std::set<std::string> SwitchesOn(const CompilerOptions& options) {
  std::set<std::string> on;
  for (DetailedOptimizationRow row : kReconciled) {
    if (options.detailed_optimizations[row].enabled) on.insert(options.detailed_optimizations[row].name);
  }
  return on;
}

// Each case builds a Compiler and compares the options it holds afterwards with the expected set.
// The constructor does the reconciling; no pipeline stage has to run for the switches to change.
TEST(CompilerConstructionTest, OptionsAreReconciledWithTheMarch) {
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<DetailedOptimizationRow> off;  // switches the user turned off
    bool single_conv;
    std::set<std::string> want_on;
  };
  const std::set<std::string> kAll = {"sparse",
                                      "aligned-splitting",
                                      "fixed-sram",
                                      "share-slice-diff-width",
                                      "slide-window",
                                      "load-store-buffer",
                                      "start-from-end-cycle",
                                      "broadcast-conv",
                                      "ping-pong-single-broadcast-conv",
                                      "depthwise",
                                      "compress",
                                      "compress-param"};
  // Builds an expected set by removing names from the full list. Erasing an unknown name does
  // nothing, so a misspelled name leaves the real switch in the expected set and the case fails
  // instead of passing by accident.
  auto without = [&](std::set<std::string> names) {
    std::set<std::string> result = kAll;
    for (const auto& name : names) result.erase(name);
    return result;
  };
  // Worked numbers: kMarchV31 starts with twelve switches and loses two, leaving ten; single_conv
  // takes two more, leaving eight. A march without slide window drags other switches down with it,
  // but a user turning slide window off on kMarchV31 loses that one switch alone, leaving nine.
  const Case cases[] = {
      {"doraq keeps what it has", kMarchV31, {}, false, without({"fixed-sram", "share-slice-diff-width"})},
      {"velna lacks slide window: its two companions go too",
       kMarchQ7,
       {},
       false,
       {"aligned-splitting", "depthwise", "compress-param"}},
      {"single conv turns the broadcasts off",
       kMarchV31,
       {},
       true,
       without({"fixed-sram", "share-slice-diff-width", "broadcast-conv", "ping-pong-single-broadcast-conv"})},
      {"slide window switched off keeps its companions",
       kMarchV31,
       {kSlideWindow},
       false,
       without({"fixed-sram", "share-slice-diff-width", "slide-window"})},
      {"compress off", kMarchV31, {kCompress}, false, without({"fixed-sram", "share-slice-diff-width", "compress"})},
  };
  for (const Case& c : cases) {
    CompilerOptions options = AllSwitchesOn(c.march);
    // The user's choices must be in place before construction, since the constructor takes the
    // options by value and reconciles its own copy. Changing this local object afterwards would
    // have no effect on the compiler.
    for (DetailedOptimizationRow row : c.off) options.detailed_optimizations[row].enabled = 0;
    options.single_conv = c.single_conv ? 1 : 0;
    // The recording stages capture this vector by reference, so it has to outlive the compiler.
    // Declaring it first ensures that, because locals are destroyed in reverse order.
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(options, MakeChain({POOLING}), log);
    EXPECT_EQ(SwitchesOn(compiler->options), c.want_on) << c.name;
  }
}

// Checks the other half of the reconciliation: the switches also alter the MarchConfig the
// compiler owns. Three compilers are built for the same march, and each must show the effect of
// its own options, with no carry-over from the one before.
TEST(CompilerConstructionTest, MarchCapabilitiesFollowTheSwitches) {
  std::vector<std::string> log;
  // doraq with everything on keeps its capabilities.
  auto full = MakeRecordingCompiler(AllSwitchesOn(kMarchV31), MakeChain({POOLING}), log);
  EXPECT_EQ(full->march_config->compression_mode, 3u);
  EXPECT_TRUE(full->march_config->compress_weights_enabled);
  EXPECT_TRUE(full->march_config->conv_config.conv_flag_f);
  EXPECT_EQ(full->march_config->conv_config.module_num, 2u);

  // Four options change together here, so the checks that follow describe their combined effect.
  // When one fails, vary the options one at a time to find which of them drives that field.
  CompilerOptions options = AllSwitchesOn(kMarchV31);
  options.detailed_optimizations[kCompressParam].enabled = 0;
  options.detailed_optimizations[kSlideWindow].enabled = 0;
  options.detailed_optimizations[kSparse].enabled = 0;
  options.single_conv = 1;
  auto reduced = MakeRecordingCompiler(options, MakeChain({POOLING}), log);
  EXPECT_EQ(reduced->march_config->compression_mode, 3u);  // compression stays; only parameters go
  EXPECT_FALSE(reduced->march_config->compress_weights_enabled);
  EXPECT_FALSE(reduced->march_config->enable_switches[3]);
  EXPECT_FALSE(reduced->march_config->conv_config.conv_switches[0]);
  EXPECT_FALSE(reduced->march_config->conv_config.conv_flag_f);
  EXPECT_EQ(reduced->march_config->conv_config.module_num, 1u);

  options = AllSwitchesOn(kMarchV31);
  // Turning compression off takes the mode from 3 to 0 and also clears the weight compression
  // capability, although the compress-param row was left on. The option table above shows that row
  // staying on in this situation, so the capability and the row can disagree.
  options.detailed_optimizations[kCompress].enabled = 0;
  auto uncompressed = MakeRecordingCompiler(options, MakeChain({POOLING}), log);
  EXPECT_EQ(uncompressed->march_config->compression_mode, 0u);
  EXPECT_FALSE(uncompressed->march_config->compress_weights_enabled);
}

// An execute request survives construction when parsed is 1 and is reset to 0 when parsed is 0, so
// options filled in by other code cannot ask for execution.
TEST(CompilerConstructionTest, ExecuteOnlyFromTheCompilersOwnCommandLine) {
  for (const int32_t parsed : {0, 1}) {
    CompilerOptions options = OptionsFor(kMarchV31);
    options.parsed = parsed;
    options.execute_flag = 1;
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(options, MakeChain({POOLING}), log);
    EXPECT_EQ(compiler->options.execute_flag, parsed == 1 ? 1 : 0) << parsed;
  }
}

TEST(CompilerConstructionTest, SramConfiguration) {
  struct Case {
    const char* name;
    uint32_t march;
    const char* env;  // QXDK_V313_SRAM_CFG, null: unset
    // The value -1 stands for no --sram-size given; other values are megabytes.
    int32_t sram_size;
    uint32_t want_slices;
    uint32_t want_height;
    std::vector<std::string> want_info;
  };
  // The sizes match slices times rows times 8 bytes: 512 x 1024 x 8 is 4 MB and 768 x 1024 x 8 is
  // 6 MB. The same 2 MB has two shapes, 512 slices of 512 rows on kMarchV3S and 256 slices of 1024
  // rows on kMarchV3E, so both numbers are checked.
  const Case cases[] = {
      {"doraq-k317-03 alone", kMarchV3S, nullptr, -1, 512, 1024, {}},
      {"doraq-k317-03, 6M, then --sram-size 6",
       kMarchV3S,
       "6M",
       6,
       768,
       1024,
       {"INFO: config compile for 6M sram\n", "INFO: custom sram size set\n"}},
      {"doraq-k317-03, 2M", kMarchV3S, "2M", -1, 512, 512, {"INFO: config compile for 2M sram\n"}},
      {"doraq-k317-03, 2M, then --sram-size 2",
       kMarchV3S,
       "2M",
       2,
       512,
       512,
       {"INFO: config compile for 2M sram\n", "INFO: custom sram size set\n"}},
      {"doraq-k317-03, --sram-size 4", kMarchV3S, nullptr, 4, 512, 1024, {"INFO: custom sram size set\n"}},
      {"doraq-e, --sram-size 2", kMarchV3E, nullptr, 2, 256, 1024, {"INFO: custom sram size set\n"}},
      {"doraq, --sram-size 6", kMarchV31, nullptr, 6, 768, 1024, {"INFO: custom sram size set\n"}},
  };
  for (const Case& c : cases) {
    // Each case runs in a child process so that its environment change cannot leak into later
    // cases or tests, and so that the messages printed during construction can be examined as
    // text.
    const ChildResult result = RunInChild([&] {
      if (c.env != nullptr) {
        setenv("QXDK_V313_SRAM_CFG", c.env, 1);
      } else {
        // Unsetting matters as much as setting: a value inherited from the shell that runs the
        // tests would otherwise choose the SRAM for the cases that expect the default.
        unsetenv("QXDK_V313_SRAM_CFG");
      }
      CompilerOptions options = OptionsFor(c.march);
      options.sram_size_mb = c.sram_size;
      std::vector<std::string> log;
      auto compiler = MakeRecordingCompiler(options, MakeChain({POOLING}), log);
      const MarchConfig& march = *compiler->march_config;
      const bool v3s = c.march == kMarchV3S;
      // A kMarchV3S compiler works with kMarchV31 as its march and remembers the requested one
      // separately. The dpp_size_a check applies once the environment or the option has set a
      // size: 512 slices give 512 x 64 = 32768, and 768 give 49152.
      const bool ok =
          march.slice_num == c.want_slices && march.slice_height == c.want_height &&
          (!v3s || (march.march == kMarchV31 && march.requested_march == kMarchV3S)) &&
          (c.env == nullptr && c.sram_size == -1 ? true : march.dpp_config.dpp_size_a == c.want_slices * 8 * 8);
      std::fprintf(stderr, "slices %u height %u\n", march.slice_num, march.slice_height);
      // The verdict travels back as the exit code, because an expectation recorded inside the
      // child would not reach the parent's test result. The line printed just before shows the
      // actual geometry when the parent reports a failure.
      std::exit(ok ? 0 : 1);
    });
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.output;
    for (const std::string& line : c.want_info) {
      EXPECT_GE(CountOccurrences(result.output, line), 1) << c.name << "\n" << result.output;
    }
    // A case with no expected lines must print no INFO text at all, which pins down that the
    // default configuration is silent.
    if (c.want_info.empty()) {
      EXPECT_EQ(result.output.find("INFO: "), std::string::npos) << c.name << result.output;
    }
  }
}

TEST(CompilerConstructionTest, SramConfigurationErrors) {
  struct Case {
    const char* name;
    uint32_t march;
    const char* env;
    int32_t sram_size;
    int want_exit;  // -1: an internal error
    const char* want_text;
  };
  // Read this with the table of accepted sizes: --sram-size passes when it names the SRAM already
  // in effect. On kMarchV3S, 2 is accepted under QXDK_V313_SRAM_CFG=2M but refused with the
  // variable unset, where 4 MB applies. The expected texts are matched as substrings, so some stop
  // partway through the message.
  const Case cases[] = {
      {"unknown sram configuration", kMarchV3S, "8M", -1, 2, "ERROR: QXDK_V313_SRAM_CFG support 2M,4M,6M only\n"},
      {"unknown --sram-size", kMarchV31, nullptr, 3, 2, "ERROR: --sram-size only support 2, 4, 6M\n"},
      {"--sram-size on velna", kMarchQ7, nullptr, 2, 2,
       "ERROR: --sram-size is taken on doraq, doraq-e and doraq-k317-03 only: velna has one SRAM, which its packed "
       "models run on\n"},
      {"--sram-size on velna2", kMarchQ7A, nullptr, 6, 2, "ERROR: --sram-size is taken on doraq, doraq-e and"},
      // The simulator and the runtime run every packed model of a march in one SRAM: a smaller or
      // larger one would address rows and slices the model does not mean.
      {"doraq, --sram-size 2", kMarchV31, nullptr, 2, 2,
       "ERROR: --sram-size 2 asks for 2 MB (512 slices of 512 rows), but the SRAM that doraq's packed models run on "
       "is 6 MB (768 slices of 1024 rows): give --sram-size 6 or leave it out\n"},
      {"doraq, --sram-size 4", kMarchV31, nullptr, 4, 2,
       "ERROR: --sram-size 4 asks for 4 MB (512 slices of 1024 rows), but the SRAM that doraq's packed models"},
      {"doraq-e, --sram-size 4", kMarchV3E, nullptr, 4, 2,
       "ERROR: --sram-size 4 asks for 4 MB (512 slices of 1024 rows), but the SRAM that doraq-e's packed models run "
       "on is 2 MB (256 slices of 1024 rows): give --sram-size 2 or leave it out\n"},
      {"doraq-e, --sram-size 6", kMarchV3E, nullptr, 6, 2, "ERROR: --sram-size 6 asks for 6 MB (768 slices of 1024"},
      {"doraq-k317-03, 6M, then --sram-size 2", kMarchV3S, "6M", 2, 2,
       "ERROR: --sram-size 2 asks for 2 MB (512 slices of 512 rows), but the SRAM that doraq-k317-03's packed models "
       "run on as QXDK_V313_SRAM_CFG chooses it here is 6 MB (768 slices of 1024 rows): give --sram-size 6, or "
       "compile and run under QXDK_V313_SRAM_CFG=2M\n"},
      {"doraq-k317-03, --sram-size 2", kMarchV3S, nullptr, 2, 2,
       "is 4 MB (512 slices of 1024 rows): give --sram-size 4, or compile and run under QXDK_V313_SRAM_CFG=2M\n"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      if (c.env != nullptr) {
        setenv("QXDK_V313_SRAM_CFG", c.env, 1);
      } else {
        unsetenv("QXDK_V313_SRAM_CFG");
      }
      CompilerOptions options = OptionsFor(c.march);
      options.sram_size_mb = c.sram_size;
      std::vector<std::string> log;
      // The result is dropped because construction itself is expected to end the process with the
      // error code.
      MakeRecordingCompiler(options, MakeChain({POOLING}), log);
    });
    if (c.want_exit == -1) {
      EXPECT_NE(result.signal, 0) << c.name;
    } else {
      EXPECT_EQ(result.exit_code, c.want_exit) << c.name;
    }
    EXPECT_NE(result.output.find(c.want_text), std::string::npos) << c.name << "\n" << result.output;
  }
}

TEST(CompilerConstructionTest, InputGraphIsCheckedAndCopied) {
  auto insts = MakeChain({POOLING, POOLING});
  // The link is set so that the test can see the constructor clear it. Likewise pe_num is 7 below
  // because OptionsFor already gives 1, which would be harder to tell from a default.
  insts[1]->original_inst = insts[0];
  std::vector<std::string> log;
  CompilerOptions options = OptionsFor(kMarchV31);
  options.pe_num = 7;
  auto compiler = MakeRecordingCompiler(options, insts, log);
  // Exactly one stage runs during construction, the summary of the original graph; the log would
  // show any other recorded stage that the constructor started to call.
  EXPECT_EQ(log, std::vector<std::string>{"CollectLayerSummary(original)"});
  ASSERT_EQ(compiler->insts.size(), 2u);
  // The vector is passed by value, but its elements are shared pointers, so the caller's handles
  // still name the same Insts and identity can be compared.
  EXPECT_EQ(compiler->insts[0], insts[0]);  // the graph is moved in, not copied
  EXPECT_EQ(compiler->insts[1]->original_inst, nullptr);
  EXPECT_EQ(compiler->insts[0]->pe_number, 7);
  // The copy has its own Insts and tensors, and keeps the tensor shared between them shared.
  ASSERT_EQ(compiler->input_graph_copy.size(), 2u);
  EXPECT_NE(compiler->input_graph_copy[0], insts[0]);
  EXPECT_NE(compiler->input_graph_copy[0]->outputs[0], insts[0]->outputs[0]);
  EXPECT_EQ(compiler->input_graph_copy[0]->outputs[0], compiler->input_graph_copy[1]->inputs[0]);
}

TEST(CompilerConstructionTest, OutputsWithoutExtentsStopConstruction) {
  struct Case {
    const char* name;
    bool zero_channels;  // else: no dimension mapper
    const char* message;
  };
  const Case cases[] = {
      {"C 0", true, "internal error: output real dim must be greater than 0"},
      {"no mapper", false, "internal error: should SetRealDimVectorAndMapper first"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      // The chain is valid at first, then one output is replaced. The second Inst still reads the
      // tensor it was built with, so the bad tensor is reachable only as an output of the first.
      auto insts = MakeChain({POOLING, POOLING});
      if (c.zero_channels) {
        insts[0]->outputs[0] = testing::MakeFeature("empty", {1, 4, 4, 0});
      } else {
        // Leaves out the two calls MakeFeature makes after creating a tensor, setting the default
        // mapper and the real extents.
        insts[0]->outputs[0] = Tensor::CreateFeature("unmapped", ELEMENT_TYPE_INT8);
      }
      std::vector<std::string> log;
      MakeRecordingCompiler(OptionsFor(kMarchV31), insts, log);
    });
    // These are internal errors, so the child must die from a signal, unlike the option errors
    // above, which exit with code 2.
    EXPECT_NE(result.signal, 0) << c.name;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n" << result.output;
  }
}

TEST(CompilerConstructionTest, AssemblerByMarch) {
  struct Case {
    uint32_t march;
    bool second_generation;
  };
  const Case cases[] = {{kMarchQ7, false}, {kMarchQ7A, false}, {kMarchV31, true}, {kMarchV3E, true}, {kMarchV3S, true}};
  for (const Case& c : cases) {
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), MakeChain({POOLING}), log);
    ASSERT_NE(compiler->assembler, nullptr) << MarchDisplayName(c.march);
    const Assembler& assembler = *compiler->assembler;
    // Applied to a reference to a polymorphic object, typeid gives the dynamic type, and the match
    // is exact: a class derived from V31Assembler would fail here. Together the two checks require
    // one of the two assemblers and exclude the other.
    EXPECT_EQ(typeid(assembler) == typeid(V31Assembler), c.second_generation) << MarchDisplayName(c.march);
    EXPECT_EQ(typeid(assembler) == typeid(Q7Assembler), !c.second_generation) << MarchDisplayName(c.march);
  }
}

TEST(CompilerConstructionTest, VminWorkaroundFollowsTheOption) {
  for (const uint8_t flag : {0, 1}) {
    std::vector<std::string> log;
    CompilerOptions options = OptionsFor(kMarchQ7A);
    options.vmin_workaround = flag;
    // The options are moved away here, so the later checks read them from the compiler. The flag
    // must reach both the compiler's own field and the assembler, which asks for two buffers when
    // it is 1 and none when it is 0.
    auto compiler = MakeRecordingCompiler(std::move(options), MakeChain({POOLING}), log);
    EXPECT_EQ(compiler->vmin_workaround, flag == 1);
    EXPECT_EQ(compiler->assembler->GetWorkaroundBuffers(*compiler->march_config, compiler->options).size(),
              flag == 1 ? 2u : 0u);
  }
}

// A hardware instruction that only has an identity, for lists that are passed on unread.
class OpaqueBInst : public BInst {
 public:
  uint32_t GetInstKind() const override { return 1; }
  uint32_t GetOpcode() const override { return 0; }
  std::string GetName() const override { return "opaque"; }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t*) const override {}
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<OpaqueBInst>(*this); }
};

TEST(CompilerConstructionTest, SecondGenerationAssemblerRewritesNothing) {
  V31Assembler assembler;
  auto march = MakeMarchConfig(kMarchV31);
  BInstList list = {std::make_shared<OpaqueBInst>(), std::make_shared<OpaqueBInst>()};
  // The list elements are shared pointers, so equality compares addresses: returning clones with
  // identical contents would fail, as would reordering, adding or dropping an instruction.
  EXPECT_EQ(assembler.AssembleInsts(*march, list, {testing::MakeFeature("buffer")}, RegisterIndexMap{}), list);
  EXPECT_TRUE(assembler.GetWorkaroundBuffers(*march, CompilerOptions{}).empty());
}

TEST(CompilerConstructionTest, MakeCompilerCopiesTheListAndSharesTheInsts) {
  // The production stages run: the constructor takes the "original" layer summary of the list.
  auto insts = MakeChain({NOP, NOP});
  // The list is still needed afterwards to compare identities, so it is passed as an lvalue and
  // stays intact.
  auto compiler = MakeCompiler(OptionsFor(kMarchV31), insts);
  ASSERT_EQ(compiler->insts.size(), 2u);
  EXPECT_EQ(compiler->insts[0], insts[0]);
  ASSERT_EQ(compiler->summaries.size(), 1u);
  EXPECT_EQ(compiler->summaries[0].name, "original");
  // Two NOPs are expected to count as fully utilized, 1.0, while each still gets its own per-layer
  // entry.
  EXPECT_DOUBLE_EQ(compiler->summaries[0].utilization, 1.0);
  EXPECT_EQ(compiler->summaries[0].per_layer.size(), 2u);
}

}  // namespace
}  // namespace qxdk
