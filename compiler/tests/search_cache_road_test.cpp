// The layer-group search cache on the whole road: a second compile of the same model with the
// same options and the cache file the first one wrote replays every entry, writes the same packed
// model and leaves the file as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/network_models.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

ChildResult Compile(const std::string& model, const std::string& packed, const std::string& cache) {
  return RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                        {"qxdk-cc", "-f", "qxir", "-m", model, "--march", "doraq", "-o", packed, "-O3",
                         "--input-layout", "NHWC", "-j", "2", "--cache", cache},
                        240);
}

TEST(SearchCacheRoad, ASecondCompileReplaysEveryEntry) {
  const ScopedTempDir dir;
  const std::string mobilenet = dir.File("mobilenet.qxir");
  qxir::SaveQxirModelFile(mobilenet, BuildMobileNetV1Network({32, 16}).layers);
  struct Case {
    const char* name;
    std::string model;
  };
  // The sample's groups keep a tensor in SRAM, whose entries name it by its touched code.
  const Case kCases[] = {{"sample", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir"}, {"mobilenet", mobilenet}};
  for (const Case& c : kCases) {
    const std::string cache = dir.File(std::string(c.name) + "_cache.json");
    const std::string packed = dir.File(std::string(c.name) + ".qxm");
    const ChildResult first = Compile(c.model, packed, cache);
    ASSERT_EQ(first.exit_code, 0) << c.name << "\n" << first.output;
    EXPECT_NE(first.output.find("INFO: 0% of the model used the cache."), std::string::npos) << c.name;
    const std::string written = ReadTestFile(cache);
    const std::string first_model = ReadTestFile(packed);
    ASSERT_NE(written.find("\"#V\""), std::string::npos) << c.name;

    const ChildResult second = Compile(c.model, packed, cache);
    ASSERT_EQ(second.exit_code, 0) << c.name << "\n" << second.output;
    EXPECT_NE(second.output.find("INFO: 100% of the model used the cache."), std::string::npos) << c.name << "\n"
                                                                                                << second.output;
    EXPECT_EQ(ReadTestFile(packed), first_model) << c.name << ": the replayed search gives the same packed model";
    EXPECT_EQ(ReadTestFile(cache), written) << c.name << ": nothing new to write back";
  }
}

}  // namespace
}  // namespace qxdk
