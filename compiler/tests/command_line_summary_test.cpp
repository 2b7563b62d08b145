// The readable summary of a parsed command line: every resolved item on its own line.
#include "compiler/command_line_summary.h"

#include <gtest/gtest.h>

#include "compiler/tests/command_line_fixture.h"

namespace qxdk {
namespace {

// -O1 turns on the level-1 switches besides those on at every level; --fno-inst-sched turns one off.
TEST_F(CommandLineTest, TheSummaryShowsWhatTheCommandLineResolved) {
  const CompilerCommandLine named =
      Parse(Mxnet("velna2", {"-s", "1x8x8x3,1x4x4x1", "--input-name", "image,mask", "-i", "DDR,Pyramid", "-O1", "-j",
                             "2", "--core-num", "2", "--fno-inst-sched", "--input-layout", "nchw,tnx_raw"}));
  EXPECT_EQ(DescribeCommandLine(named),
            "qxdk-cc read the command line:\n"
            "  framework: mxnet\n"
            "  model: " +
                json_ +
                "\n"
                "  parameters: " +
                params_ +
                "\n"
                "  march: VELNA2\n"
                "  output: " +
                dir_ +
                "/out/net.qxm\n"
                "  model inputs: 2\n"
                "    image: shape 1x8x8x3, source ddr\n"
                "    mask: shape 1x4x4x1, source pyramid\n"
                "  input layouts: nchw, tnx_raw\n"
                "  output layouts: nhwc\n"
                "  optimisation level: 1\n"
                "  optimisations on: keep-in-sram, reuse-region, share-slice, depthwise, sparse, avoid-redundancy, "
                "partition-segment, compress-param, reuse-region-by-inst, broadcast-conv, "
                "ping-pong-single-broadcast-conv\n"
                "  threads: 2, cores: 2\n");

  // Inputs without names are numbered; without switches on, the line says so.
  CompilerCommandLine bare = Parse(Mxnet("doraq", {"-j", "1"}));
  for (DetailedOptimization& option : bare.detailed_optimizations) option.enabled = 0;
  const std::string text = DescribeCommandLine(bare);
  EXPECT_NE(text.find("\n  march: DORAQ\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    input 0: shape 1x8x8x3, source ddr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  optimisations on: none\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qxdk
