// A first-generation softmax compiled by qxdk-cc for velna and velna2 at -O0 and -O3 and run by
// qxdk-sim: the accelerator looks the distances to each position's maximum up in the exponent table
// the compiler derives from the input's shift (64 e^(d / 2^shift), rounded), sums them in an int32
// convolution output, and the CPU divides, so every output element is the position's table value
// over the position's sum of table values.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/first_generation_road_cases.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

// The value lines of a floating-point dump, without its '#' header lines ("nan" read as NaN).
std::vector<double> DumpedFloats(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word) values.push_back(std::strtod(word.c_str(), nullptr));
  }
  return values;
}

// What the softmax gives for `x` (NHWC) with `channels` channels at input shift `shift`.
std::vector<double> TableSoftmax(const std::vector<int32_t>& x, uint32_t channels, int shift) {
  std::vector<double> table;
  for (int d = -255; d <= 0; ++d) table.push_back(std::floor(64.0 * std::exp(d / std::ldexp(1.0, shift)) + 0.5));
  std::vector<double> y(x.size());
  for (size_t p = 0; p < x.size(); p += channels) {
    int32_t largest = x[p];
    for (uint32_t c = 1; c < channels; ++c) largest = std::max(largest, x[p + c]);
    double sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += table[x[p + c] - largest + 255];
    for (uint32_t c = 0; c < channels; ++c) y[p + c] = table[x[p + c] - largest + 255] / sum;
  }
  return y;
}

struct SoftmaxCase {
  const char* name;
  uint32_t h, w, c;
};
void PrintTo(const SoftmaxCase& c, std::ostream* os) { *os << c.name; }

class FirstGenerationSoftmax : public testing::TestWithParam<SoftmaxCase> {};

TEST_P(FirstGenerationSoftmax, GivesTheTableValueOverTheSum) {
  const SoftmaxCase& s = GetParam();
  const ScopedTempDir dir;
  const int shift = 4;
  const road::RoadInput input = road::Input("data", s.h, s.w, s.c, shift, 3);
  auto out = std::make_shared<qxir::Tensor>("sm_out", std::vector<uint32_t>{1, s.h, s.w, s.c}, qxir::Tensor::F32);
  out->is_model_output = true;
  auto softmax = std::make_shared<qxir::SoftmaxLayer>("sm", std::vector{input.tensor}, std::vector{out});
  softmax->preserve_shape = true;
  softmax->round_mode = qxir::round_mode_t::FLOOR;
  const std::string model = dir.File("softmax.qxir");
  qxir::SaveQxirModelFile(model, {softmax});
  const std::string bytes = dir.File("input.bin");
  WriteTestFile(bytes, input.Bytes());
  const std::vector<double> want = TableSoftmax(input.values.data, s.c, shift);

  for (const auto& [march, level] :
       {std::pair{"velna", "-O0"}, std::pair{"velna", "-O3"}, std::pair{"velna2", "-O0"}, std::pair{"velna2", "-O3"}}) {
    const std::string run = std::string(s.name) + "_" + march + level;
    const std::string qxm = dir.File(run + ".qxm");
    const ChildResult compiled = RunMainInChild(
        [](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
        {"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", qxm, "-j", "1", "--input-layout", "NHWC", level},
        300);
    ASSERT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;
    const std::string dump_dir = dir.File(run);
    std::filesystem::create_directories(dump_dir);
    const ChildResult simulated =
        RunMainInChild(SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", run, "-o", dump_dir, "--input-binary", bytes}, 300);
    ASSERT_EQ(simulated.exit_code, 0) << run << "\n" << simulated.output;
    const std::vector<double> got = DumpedFloats(dump_dir + "/qxdk_output0_feature_sm_out_elem_float.txt");
    ASSERT_EQ(got.size(), want.size()) << run;
    size_t wrong = 0;
    size_t first = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(got[i]) || std::fabs(got[i] - want[i]) > 1e-6) {
        ++wrong;
        if (first == got.size()) first = i;
      }
    }
    EXPECT_EQ(wrong, 0u) << run << ": the first at " << first << ": " << got[first] << ", want " << want[first];
  }
}

// Maps small enough for the accelerator's table lookup, and one large enough for the CPU's.
INSTANTIATE_TEST_SUITE_P(Shapes, FirstGenerationSoftmax,
                         testing::Values(SoftmaxCase{"c16_8x8", 8, 8, 16}, SoftmaxCase{"c5_8x8", 8, 8, 5},
                                         SoftmaxCase{"c16_1x1", 1, 1, 16}, SoftmaxCase{"c32_8x8", 8, 8, 32},
                                         SoftmaxCase{"c8_113x217", 113, 217, 8}),
                         [](const testing::TestParamInfo<SoftmaxCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxdk
