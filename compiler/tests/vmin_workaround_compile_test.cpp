// The README's Python example, a 3 x 3 convolution of 32 filters with a fused ReLU over a
// 32 x 32 x 16 input, compiled for velna2 with --vmin-workaround at -O0 and -O3: the rebuild of
// every function call finds the registers of its work buffers and the packed model is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/first_generation_road_cases.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

TEST(VminWorkaroundCompileTest, EveryCallSetsTheRegistersOfTheWorkBuffers) {
  const ScopedTempDir dir;
  road::RoadModel model;
  model.inputs.push_back(road::Input("data", 32, 32, 16, 4, 17));
  road::ConvGeometry g;
  g.relu = true;
  road::Output(model, road::Convolution(model, "conv1", road::Of(model.inputs[0]), 32, g, 6, 4, 18));
  const std::string qxir = dir.File("conv_relu.qxir");
  qxir::SaveQxirModelFile(qxir, model.layers);
  for (const char* level : {"-O0", "-O3"}) {
    const std::string qxm = dir.File(std::string("conv_relu") + level + ".qxm");
    const ChildResult compiled =
        RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                       {"qxdk-cc", "-f", "qxir", "-m", qxir, "--march", "velna2", "-o", qxm, "-j", "1",
                        "--input-layout", "NHWC", level, "--vmin-workaround"},
                       240);
    EXPECT_EQ(compiled.exit_code, 0) << level << "\n" << compiled.output;
    EXPECT_NE(compiled.output.find("Vmin WorkAround: "), std::string::npos) << level << "\n" << compiled.output;
    EXPECT_TRUE(std::filesystem::exists(qxm)) << level;
  }
}

}  // namespace
}  // namespace qxdk
