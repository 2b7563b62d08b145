// The compile road over valid models that once stopped it: qxdk-cc's compile driver compiles
// every model of tests/data/compile_road/ with the check skipped, each case to its packed model or
// to the stage not built yet, the user error or the internal error it names.
//
// Each <name>.qxir is the model of the compile-road fuzz input <name>.in beside it (the inputs are
// also seeds of that target), or, for a model without one, written by the Python module from the
// example of its layer constructor. From the repository root, with the fuzz build of `make fuzz` (the
// fuzzing guide, docs/fuzzing.md) and D=compiler/tests/data/compile_road,
//   build-fuzz/fuzz/qxdk_compile_road_writer $D/<name>.in $D/<name>.qxir
// writes the model again (or the model of a new finding) and prints the march the input asks for;
//   build-fuzz/fuzz/compile_road_fuzzer $D/<name>.in
// replays the input in the fuzz target.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "compiler/compile_driver.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// Where the road ends today. Both generations compile these models to their packed models; the
// report's last line is an information line or the warning that the check was skipped.
constexpr char kCompiled[] = "(INFO|WARNING): .*";

struct RoadCase {
  const char* model;   // file stem in tests/data/compile_road/
  const char* march;   // the march it is compiled for
  const char* ending;  // the last line of the compile's report, a regular expression
  int status;          // the exit status (0: the packed model is written), or minus the signal
};

constexpr char kSplitBiasTooLarge[] =
    "unsupported model: Convolution \"(padded_)?conv0\"'s bias value \\(-135 << 0\\) exceeds TNX limit";
constexpr char kInt8Softmax[] =
    "unsupported model: layer \"softmax2\": the first generation's softmax divides on the CPU into float32 "
    "probabilities, but its output \"t3\" is int8";
constexpr char kScaleNotPowerOfTwo[] =
    "unsupported model: elementwise layer\\[add0\\]: input scale 86 is not a power of two";

// The smallest model of each fault the compile-road fuzz target found, on the marches it
// stopped.
const RoadCase kCases[] = {
    // A scaled addition that gives its input factor as scales, with a sum-in left shift.
    {"sadd_input_scale", "doraq", kCompiled, 0},
    {"sadd_input_scale", "doraq-e", kCompiled, 0},
    {"sadd_input_scale", "doraq-k317-03", kCompiled, 0},
    {"sadd_input_scale_not_power_of_two", "doraq", kScaleNotPowerOfTwo, 1},
    {"sadd_input_scale_not_power_of_two", "doraq-e", kScaleNotPowerOfTwo, 1},
    {"sadd_input_scale_not_power_of_two", "doraq-k317-03", kScaleNotPowerOfTwo, 1},
    // Relu, 1x1 convolution, softmax: the first generation's softmax divides into float32
    // probabilities on the CPU, and this one writes int8 values.
    {"relu_conv_softmax", "velna", kInt8Softmax, 1},
    {"relu_conv_softmax", "velna2", kInt8Softmax, 1},
    // First-generation multiplications: of two model inputs, and a square read by a Relu.
    {"mul_of_two_inputs", "velna", kCompiled, 0},
    {"mul_of_two_inputs", "velna2", kCompiled, 0},
    {"mul_square_relu", "velna", kCompiled, 0},
    {"mul_square_relu", "velna2", kCompiled, 0},
    // Max poolings padded on both sides with stride 1 (the first generation's pad buffers are
    // SRAM scratch, so the reordering of the heterogeneous layers places the pad).
    {"maxpool_3x3_s1_p1", "velna", kCompiled, 0},
    {"maxpool_3x3_s1_p1", "velna2", kCompiled, 0},
    {"maxpool_5x5_s1_p2", "doraq", kCompiled, 0},
    {"maxpool_5x5_s1_p2", "doraq-e", kCompiled, 0},
    {"maxpool_5x5_s1_p2", "doraq-k317-03", kCompiled, 0},
    // Instructions in a layout outside every series at the first layer summary.
    {"reducemax_channels", "doraq", kCompiled, 0},
    {"reducemax_channels", "doraq-e", kCompiled, 0},
    {"reducemax_channels", "doraq-k317-03", kCompiled, 0},
    {"nearest_upsample", "doraq", kCompiled, 0},
    {"nearest_upsample", "doraq-e", kCompiled, 0},
    {"nearest_upsample", "doraq-k317-03", kCompiled, 0},
    {"maxpool_3x3_s3", "doraq", kCompiled, 0},
    {"maxpool_3x3_s3", "doraq-e", kCompiled, 0},
    {"maxpool_3x3_s3", "doraq-k317-03", kCompiled, 0},
    // A QuantiInput layer of the layer IR (one input).
    {"quanti_input", "velna", kCompiled, 0},
    {"quanti_input", "velna2", kCompiled, 0},
    {"quanti_input", "doraq", kCompiled, 0},
    {"quanti_input", "doraq-e", kCompiled, 0},
    {"quanti_input", "doraq-k317-03", kCompiled, 0},
    // Average pooling and two Relus: the ReLU folding.
    {"avgpool_relu_relu", "velna", kCompiled, 0},
    {"avgpool_relu_relu", "velna2", kCompiled, 0},
    // Depthwise and fully connected convolutions whose bias the first generation would split.
    {"depthwise_split_bias", "velna", kSplitBiasTooLarge, 1},
    {"fully_connected_split_bias", "velna", kSplitBiasTooLarge, 1},
    // A mean over H, and a conversion between int8 and uint8, of features with one shift per
    // channel.
    {"mean_over_height", "doraq", kCompiled, 0},
    {"mean_over_height", "doraq-e", kCompiled, 0},
    {"mean_over_height", "doraq-k317-03", kCompiled, 0},
    {"convert_int8_uint8_relu", "doraq", kCompiled, 0},
    {"convert_int8_uint8_relu", "doraq-e", kCompiled, 0},
    {"convert_int8_uint8_relu", "doraq-k317-03", kCompiled, 0},
    // Layers whose second-generation lowering gives an instruction scratch buffers that no
    // instruction writes: correlations of kernel 1 (one buffer) and 3 (five), a scaled one, and a
    // detection post-process of two levels, whose filters get a count buffer each.
    {"correlation_k1", "doraq", kCompiled, 0},
    {"correlation_k1", "doraq-e", kCompiled, 0},
    {"correlation_k1", "doraq-k317-03", kCompiled, 0},
    {"correlation_k3", "doraq", kCompiled, 0},
    {"correlation_k3", "doraq-e", kCompiled, 0},
    {"correlation_k3", "doraq-k317-03", kCompiled, 0},
    {"scaled_correlation_k1", "doraq", kCompiled, 0},
    {"scaled_correlation_k1", "doraq-e", kCompiled, 0},
    {"scaled_correlation_k1", "doraq-k317-03", kCompiled, 0},
    {"detection_two_levels", "doraq", kCompiled, 0},
    {"detection_two_levels", "doraq-e", kCompiled, 0},
    {"detection_two_levels", "doraq-k317-03", kCompiled, 0},
};

// The last line of the compile's report; the note of the standard library's terminate handler
// that follows a not-implemented report of the Compiler is not part of it, nor the contact line
// and crash report that follow an internal error or an unreachable-code report.
std::string LastReportLine(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    const size_t stop = end == std::string::npos ? output.size() : end;
    if (stop > start) lines.push_back(output.substr(start, stop - start));
    start = stop + 1;
  }
  for (const std::string& line : lines) {
    if (line.find(", internal error: ") != std::string::npos) return line;
    if (line.rfind("unreachable code: ", 0) == 0) return line;
  }
  while (!lines.empty() && lines.back() == "terminate called without an active exception") lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

class CompileRoadTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CompileRoadTest, EndsWhereItsCaseSays) {
  const RoadCase& c = GetParam();
  const ScopedTempDir dir;
  const std::string model = std::string(QXDK_TEST_DATA_DIR) + "/compile_road/" + c.model + ".qxir";
  const ChildResult result = RunInChild(
      [&] {
        std::vector<std::string> words = {
            "qxdk-cc",      "-f", "qxir", "-m", model, "--march", c.march, "-o", dir.File("model.qxm"),
            "--skip-check", "-j", "1"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        RunCompileDriver(static_cast<int>(words.size()), argv.data());
      },
      120);
  const int status = result.signal != 0 ? -result.signal : result.exit_code;
  EXPECT_EQ(status, c.status) << result.output;
  EXPECT_EQ(std::filesystem::exists(dir.File("model.qxm")), c.status == 0) << result.output;
  EXPECT_TRUE(std::regex_match(LastReportLine(result.output), std::regex(c.ending)))
      << "ENDING[" << LastReportLine(result.output) << "]\n"
      << result.output;
  // A compile that succeeds leaves its packed model; one that fails leaves none.
  std::error_code error;
  const auto size = std::filesystem::file_size(dir.File("model.qxm"), error);
  if (c.status == 0) {
    EXPECT_FALSE(error) << "no packed model written";
    EXPECT_GT(size, 0u);
  } else {
    EXPECT_TRUE(error) << "a failed compile left a packed model";
  }
}

std::string CaseName(const ::testing::TestParamInfo<RoadCase>& info) {
  std::string name = std::string(info.param.model) + "_on_" + info.param.march;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Models, CompileRoadTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace qxdk
