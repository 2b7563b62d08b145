// The sample model compiled with layers dumped (--dump-layer-output) and run by qxdk-sim on both
// generations: every dumped layer and the model's own output are written, the model's output is
// the one of the same compile without dumps, and both generations compute the same values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value lines of a dump, without its '#' header lines (which name the march's layouts).
std::string ValueLines(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string values;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') values += line + "\n";
  }
  return values;
}

struct DumpCase {
  const char* march;
  const char* dumped;                 // the value of --dump-layer-output; "" for none
  std::vector<std::string> features;  // the output files' feature names, in output order
};

// Compiles the sample for the case and runs it on `input` with its outputs written to a folder of
// `dir` named after the case; returns that folder.
std::string CompileAndRun(const ScopedTempDir& dir, const DumpCase& c, const std::string& input) {
  const std::string name = std::string(c.march) + "_" + (*c.dumped != 0 ? c.dumped : "none");
  const std::string folder = dir.File(name);
  const std::string qxm = folder + "/demo_net.qxm";
  const std::string out = folder + "/out";
  std::filesystem::create_directories(out);
  std::vector<std::string> compile = {
      "qxdk-cc", "--framework", "qxir", "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir",
      "--march", c.march,       "-o",   qxm,       "--input-layout",
      "NHWC",    "-O3"};
  if (*c.dumped != 0) compile.insert(compile.end(), {"--dump-layer-output", c.dumped});
  const ChildResult compiled =
      RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; }, compile);
  EXPECT_EQ(compiled.exit_code, 0) << name << "\n" << compiled.output;
  const ChildResult run =
      RunMainInChild(SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", "demo_net", "-o", out, "--input-binary", input});
  EXPECT_EQ(run.exit_code, 0) << name << "\n" << run.output;
  EXPECT_EQ(run.signal, 0) << name << "\n" << run.output;
  return out;
}

TEST(DumpedLayerRun, EveryDumpedLayerAndTheModelOutputAreWritten) {
  ScopedTempDir dir;
  // The sample's 32 x 32 x 3 int8 input, the same pseudo-random bytes for every run.
  std::string bytes(32 * 32 * 3, '\0');
  uint32_t state = 1;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  const std::string input = dir.File("input.bin");
  std::ofstream(input, std::ios::binary) << bytes;

  // The ReLU is merged into the convolution before it, whose output takes the ReLU's name.
  const std::vector<std::string> scores = {"scores"};
  const std::vector<std::string> relu = {"relu1", "scores"};
  const std::vector<std::string> every = {"relu1", "pool1", "conv2", "scores"};
  const DumpCase cases[] = {
      {"doraq", "", scores},  {"doraq", "conv1", relu},  {"doraq", "conv1,pool1,conv2", every},
      {"velna2", "", scores}, {"velna2", "conv1", relu}, {"velna2", "conv1,pool1,conv2", every},
  };
  std::string undumped;
  std::map<std::string, std::string> first_dump;    // feature name -> its first run's int file
  std::map<std::string, std::string> first_values;  // feature name -> its values on the first march
  for (const DumpCase& c : cases) {
    const std::string out = CompileAndRun(dir, c, input);
    if (*c.dumped == 0) undumped = out;
    for (size_t k = 0; k < c.features.size(); ++k) {
      for (const char* kind : {"int", "float"}) {
        const std::string file =
            out + "/qxdk_output" + std::to_string(k) + "_feature_" + c.features[k] + "_elem_" + kind + ".txt";
        EXPECT_TRUE(std::ifstream(file).good()) << c.march << " " << c.dumped << ": no " << file;
      }
      // A layer dumped alone and beside others writes the same values.
      const std::string text =
          ReadText(out + "/qxdk_output" + std::to_string(k) + "_feature_" + c.features[k] + "_elem_int.txt");
      const std::string key = std::string(c.march) + " " + c.features[k];
      const auto [seen, fresh] = first_dump.try_emplace(key, text);
      if (!fresh) {
        EXPECT_EQ(text, seen->second) << key << " with " << c.dumped;
      }
      // The same quantised model gives the same integers on doraq and on velna2.
      const auto [other, first] = first_values.try_emplace(c.features[k], ValueLines(text));
      EXPECT_FALSE(other->second.empty()) << key;
      if (!first) {
        EXPECT_EQ(ValueLines(text), other->second) << key << " with " << c.dumped;
      }
    }
    // The model's own output comes last and holds what the compile without dumps gives.
    const size_t last = c.features.size() - 1;
    for (const char* kind : {"int", "float"}) {
      const std::string suffix = std::string("_feature_scores_elem_") + kind + ".txt";
      const std::string expected = ReadText(undumped + "/qxdk_output0" + suffix);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(ReadText(out + "/qxdk_output" + std::to_string(last) + suffix), expected) << c.march << " " << c.dumped;
    }
  }
}

}  // namespace
}  // namespace qxdk
