// The packed model does not depend on the run or the thread count: the zoo's detector (three
// convolutions, two heads and the detection post-process with its stable sort),
// compiled again to the same path at every level on every march, on one thread and on several,
// gives the same bytes each time. The levels differ in what they search: -O1 keeps features in
// SRAM, shares slices and schedules instructions, -O2 adds the search for layer groups, compression
// and slices shared between speeds, -O3 aligned splitting, ping-pong SRAM and sliding windows.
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

ChildResult Compile(const std::string& model, const std::string& march, const std::string& level,
                    const std::string& jobs, const std::string& packed) {
  return RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                        {"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", packed, level, "-j", jobs}, 240);
}

TEST(RepeatedCompile, TheDetectorGivesTheSameBytesEveryRunAndOnAnyThreadCount) {
  const ScopedTempDir dir;
  const std::string model = dir.File("stable_detection.qxir");
  // The zoo's own size of the network.
  qxir::SaveQxirModelFile(model, BuildStableDetectionNetwork({64, 12}).layers);
  const std::string packed = dir.File("net.qxm");
  // The thread counts in the order they run: the first compile's bytes are the ones every later
  // one must write again (the command line kept in the packed model leaves -j out).
  const std::vector<std::string> kJobs = {"1", "8", "3", "8"};
  for (const char* march : {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"}) {
    for (const char* level : {"-O0", "-O1", "-O2", "-O3"}) {
      const std::string run = std::string(march) + " " + level;
      std::string first;
      std::string first_jobs;
      for (const std::string& jobs : kJobs) {
        const ChildResult compiled = Compile(model, march, level, jobs, packed);
        ASSERT_EQ(compiled.exit_code, 0) << run << " -j " << jobs << "\n" << compiled.output;
        const std::string bytes = ReadTestFile(packed);
        if (first.empty()) {
          first = bytes;
          first_jobs = jobs;
          continue;
        }
        EXPECT_TRUE(bytes == first) << run << ": -j " << jobs << " writes another packed model than the first -j "
                                    << first_jobs;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
