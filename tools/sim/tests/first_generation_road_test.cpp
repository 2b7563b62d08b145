// The first generation's road cases compiled by qxdk-cc for velna and velna2 at each of their
// levels and run by qxdk-sim: each compile ends with a packed model (or with the case's
// user-facing message), the simulator runs it through, and every output holds the values that the
// case computed from its layers' definitions and the values of the reference evaluation in the
// march's arithmetic (a layer the march computes only approximately, as the compile warns, holds
// the approximation).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "march/interface/march_name.h"
#include "qxir/layer_archive.h"
#include "reference/evaluate.h"
#include "testsupport/child_process.h"
#include "testsupport/first_generation_road_cases.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/whole_road.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

// The value lines of a dump, without its '#' header lines.
template <typename T>
std::vector<T> DumpedNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<T> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    T v = 0;
    while (words >> v) values.push_back(v);
  }
  return values;
}

std::vector<int32_t> DumpedValues(const std::string& path) {
  std::vector<int32_t> values;
  for (int64_t v : DumpedNumbers<int64_t>(path)) values.push_back(static_cast<int32_t>(v));
  return values;
}

// The first real value that differs from the float dump's, or "" when all agree (both are sums of
// a few powers of two, which the dump writes exactly).
std::string FirstRealDifference(const std::vector<double>& want, const std::vector<double>& got) {
  if (got.size() != want.size()) {
    return "dumped " + std::to_string(got.size()) + " values, want " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return "first difference at element " + std::to_string(i) + ": " + std::to_string(got[i]) + ", want " +
             std::to_string(want[i]);
    }
  }
  return "";
}

// The first element that differs, with its NHWC coordinates, or "" when all agree.
std::string FirstDifference(const road::Values& want, const std::vector<int32_t>& got) {
  if (got.size() != want.data.size()) {
    return "dumped " + std::to_string(got.size()) + " values, want " + std::to_string(want.data.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want.data[i]) continue;
    const size_t c = i % want.c;
    const size_t w = i / want.c % want.w;
    const size_t h = i / want.c / want.w % want.h;
    const size_t n = i / want.c / want.w / want.h;
    return "first difference at n " + std::to_string(n) + " h " + std::to_string(h) + " w " + std::to_string(w) +
           " c " + std::to_string(c) + ": " + std::to_string(got[i]) + ", want " + std::to_string(want.data[i]);
  }
  return "";
}

// Runs one case on every march and level it names.
void RunCase(const road::RoadCase& c) {
  const ScopedTempDir dir;
  const road::RoadModel model = c.build();
  const std::string qxir = dir.File(std::string(c.name) + ".qxir");
  qxir::SaveQxirModelFile(qxir, model.layers);
  std::string inputs;
  reference::TensorValues values;
  for (size_t k = 0; k < model.inputs.size(); ++k) {
    const std::string file = dir.File("input" + std::to_string(k) + ".bin");
    const std::string bytes = model.inputs[k].Bytes();
    WriteTestFile(file, bytes);
    inputs += (k == 0 ? "" : ",") + file;
    qxir::Tensor input = *model.inputs[k].tensor;
    input.data.assign(bytes.begin(), bytes.end());
    values.emplace(input.name, std::move(input));
  }
  for (const char* march : c.marches) {
    // The reference evaluation of the same layers over the same inputs in the march's arithmetic,
    // which every run must equal.
    reference::EvaluateOptions options;
    options.march = GetMarchFromName(march);
    const reference::Evaluation evaluation =
        c.stop.empty() ? reference::Evaluate(model.layers, values, options) : reference::Evaluation{};
    for (const char* level : c.levels) {
      const std::string run = std::string(c.name) + "_" + march + level;
      const std::string qxm = dir.File(run + ".qxm");
      std::vector<std::string> compile = {"qxdk-cc", "-f", "qxir",           "-m",   qxir, "--march", march, "-o", qxm,
                                          "-j",      "1",  "--input-layout", "NHWC", level};
      compile.insert(compile.end(), c.options.begin(), c.options.end());
      const ChildResult compiled =
          RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; }, compile, 600);
      if (!c.stop.empty()) {
        EXPECT_NE(compiled.exit_code, 0) << run;
        EXPECT_EQ(compiled.signal, 0) << run << "\n" << compiled.output;
        EXPECT_NE(compiled.output.find(c.stop), std::string::npos) << run << "\n" << compiled.output;
        EXPECT_EQ(compiled.output.find("internal error"), std::string::npos) << run << "\n" << compiled.output;
        continue;
      }
      ASSERT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;
      // A layer the march computes only approximately is named with its error; no other warns so.
      if (model.approximation_warning.empty()) {
        EXPECT_EQ(compiled.output.find(" is not exact on "), std::string::npos) << run << "\n" << compiled.output;
      } else {
        const std::string warning = model.approximation_warning + march + ": it takes ";
        EXPECT_NE(compiled.output.find(warning), std::string::npos) << run << "\n" << compiled.output;
      }
      const std::string out = dir.File(run);
      std::filesystem::create_directories(out);
      const ChildResult simulated =
          RunMainInChild(SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", run, "-o", out, "--input-binary", inputs}, 600);
      ASSERT_EQ(simulated.exit_code, 0) << run << "\n" << simulated.output;
      for (size_t k = 0; k < model.outputs.size(); ++k) {
        const road::RoadOutput& output = model.outputs[k];
        const std::string dump = out + "/qxdk_output" + std::to_string(k) + "_feature_" + output.feature + "_elem_";
        if (!output.real.empty()) {
          EXPECT_EQ(FirstRealDifference(output.real, DumpedNumbers<double>(dump + "float.txt")), "")
              << run << " " << output.feature;
          continue;
        }
        EXPECT_EQ(FirstDifference(output.expected, DumpedValues(dump + "int.txt")), "") << run << " " << output.feature;
      }
      const whole_road::Result compared = whole_road::CompareOutputDumps(evaluation, model.layers, out);
      EXPECT_EQ(compared.outcome, whole_road::Outcome::kSame) << run << "\n" << compared.report;
    }
  }
}

class FirstGenerationRoad : public testing::TestWithParam<road::RoadCase> {};

TEST_P(FirstGenerationRoad, CompilesRunsAndGivesTheLayersValues) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, FirstGenerationRoad, testing::ValuesIn(road::FirstGenerationRoadCases()),
                         [](const testing::TestParamInfo<road::RoadCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qxdk
