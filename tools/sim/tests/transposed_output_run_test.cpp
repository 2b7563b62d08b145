// A convolution whose output the model declares through a transpose (0, 3, 1, 2), compiled for
// doraq with the outputs in NHWC: the transpose is left out of the program, the convolution writes
// its output NCHW, and the packed model still describes the declared output. The runtime's queries
// list it under its own name, NHWC, with its own dimensions, and qxdk-sim dumps it so, with the
// values of the transposed convolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/conv_layers.h"
#include "qxir/layer_archive.h"
#include "qxir/movement_layers.h"
#include "runtime/layout/layout_table.h"
#include "runtime/model/qxm_load.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

// The output dimensions 8, 12 and 16 all differ, so a swapped axis shows up in the listed
// dimensions as well as in the values.
constexpr uint32_t kH = 8, kW = 12, kC = 8, kFilters = 16;

// The cast to int32_t comes before the subtraction, because uint32_t arithmetic would wrap below
// zero. The range is -4 to 3; for i = 1, 37 % 8 = 5 gives 1. Weight stays within -1 to 1 and Bias
// within -5 to 5 in the same way.
int8_t Input(uint32_t i) { return static_cast<int8_t>(static_cast<int32_t>(i * 37 % 8) - 4); }
int8_t Weight(uint32_t i) { return static_cast<int8_t>(static_cast<int32_t>(i * 5 % 3) - 1); }
int32_t Bias(uint32_t f) { return static_cast<int32_t>(f * 7 % 11) - 5; }

// data (1, 8, 12, 8) -> 3 x 3 convolution, padding 1, 16 filters -> conv1_out (1, 8, 12, 16)
// -> transpose (0, 3, 1, 2) -> scores (1, 16, 8, 12), the model output. Input, bias and output
// shifts 4 and weight shifts 0: an output integer is sum(x * w) + b, saturated to int8.
void WriteModel(const std::string& path) {
  using qxir::Tensor;
  auto data = std::make_shared<Tensor>("data", std::vector<uint32_t>{1, kH, kW, kC});
  data->shift = {4};
  auto weight = std::make_shared<Tensor>("conv1_weight", std::vector<uint32_t>{kFilters, 3, 3, kC});
  std::vector<int8_t> weights(kFilters * 3 * 3 * kC);
  for (uint32_t i = 0; i < weights.size(); ++i) weights[i] = Weight(i);
  weight->SetData(weights.data(), weights.size());
  // One shift per filter. Input shift 4 plus weight shift 0 equals the bias and output shifts, so
  // the sum needs no rescaling or rounding, and ExpectedScores can use plain integers.
  weight->shift = std::vector<int32_t>(kFilters, 0);
  auto bias = std::make_shared<Tensor>("conv1_bias", std::vector<uint32_t>{kFilters}, Tensor::INT32);
  std::vector<int32_t> biases(kFilters);
  for (uint32_t f = 0; f < kFilters; ++f) biases[f] = Bias(f);
  bias->SetData(biases.data(), biases.size());
  bias->shift = std::vector<int32_t>(kFilters, 4);
  auto conv_out = std::make_shared<Tensor>("conv1_out", std::vector<uint32_t>{1, kH, kW, kFilters});
  conv_out->shift = {4};
  auto scores = std::make_shared<Tensor>("scores", std::vector<uint32_t>{1, kFilters, kH, kW});
  scores->shift = {4};
  // Only the transposed tensor is marked as an output; conv1_out stays internal to the model.
  scores->is_model_output = true;
  auto conv = std::make_shared<qxir::ConvolutionLayer>(
      "conv1", std::vector<std::shared_ptr<Tensor>>{data, weight, bias, nullptr},
      std::vector<std::shared_ptr<Tensor>>{conv_out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{1, 1});
  // The same conv_out object is the convolution's output and this layer's input, which links the
  // two.
  auto transpose = std::make_shared<qxir::TransposeLayer>("tr", std::vector<std::shared_ptr<Tensor>>{conv_out},
                                                          std::vector<std::shared_ptr<Tensor>>{scores});
  // Output axis i takes input axis perm[i], so (1, 8, 12, 16) becomes (1, 16, 8, 12).
  transpose->perm = {0, 3, 1, 2};
  qxir::SaveQxirModelFile(path, {conv, transpose});
}

// The declared output, scores[f][h][w] = conv(h, w, f), in its own (N, C, H, W as NHWC) order.
std::vector<int> ExpectedScores() {
  std::vector<int> scores(kFilters * kH * kW);
  for (uint32_t h = 0; h < kH; ++h) {
    for (uint32_t w = 0; w < kW; ++w) {
      for (uint32_t f = 0; f < kFilters; ++f) {
        int32_t sum = Bias(f);
        for (uint32_t kh = 0; kh < 3; ++kh) {
          for (uint32_t kw = 0; kw < 3; ++kw) {
            // The subtraction applies the padding of 1 and must be signed: h = 0 with kh = 0 gives
            // row -1, which the next check drops. Skipped positions count as zeros, so a corner
            // output sums 4 of the 9 kernel positions.
            const int32_t ih = static_cast<int32_t>(h + kh) - 1, iw = static_cast<int32_t>(w + kw) - 1;
            if (ih < 0 || iw < 0 || ih >= static_cast<int32_t>(kH) || iw >= static_cast<int32_t>(kW)) continue;
            for (uint32_t c = 0; c < kC; ++c) {
              // Input is indexed in (h, w, c) order and the weights in (filter, h, w, c) order,
              // matching the tensor shapes in WriteModel.
              sum += Input((static_cast<uint32_t>(ih) * kW + static_cast<uint32_t>(iw)) * kC + c) *
                     Weight(((f * 3 + kh) * 3 + kw) * kC + c);
            }
          }
        }
        // The filter is the outermost axis here: f = 1, h = 2, w = 3 lands at (1 * 8 + 2) * 12 + 3
        // = 123. The sum is bounded by 72 * 4 + 5 = 293, which is beyond int8, hence the clamp.
        scores[(f * kH + h) * kW + w] = std::clamp(sum, -128, 127);
      }
    }
  }
  return scores;
}

// The runtime's view of the model's one output: "name layout NxHxWxC valid, real dims", written
// by a child process that loads the packed model.
std::string ListOutput(const std::string& qxm) {
  const ChildResult listed = RunInChild(
      [qxm] {
        qxrt_qxm_handle_t file = 0;
        qxrt_model_handle_t model = 0;
        if (qxrtLoadQXMFromFile(&file, qxm.c_str()) != 0 || qxrtGetModelHandle(&model, file, "tr") != 0) {
          // Exit code 3 means that loading or the model lookup failed, 4 that an output query
          // failed.
          std::exit(3);
        }
        uint32_t outputs = 0;
        const qxrt_feature_handle_t* handles = nullptr;
        const char* name = nullptr;
        int32_t layout = -1;
        uint32_t valid[4] = {};
        uint32_t real_count = 0;
        const uint32_t* real = nullptr;
        // The checks short-circuit in order, so handles[0] is read only after the count is known
        // to be 1 and the handle array has been fetched.
        if (qxrtGetOutputFeatureNumber(&outputs, model) != 0 || outputs != 1 ||
            qxrtGetOutputFeatureHandles(&handles, model) != 0 || qxrtGetFeatureName(&name, handles[0]) != 0 ||
            qxrtGetFeatureLayoutType(&layout, handles[0]) != 0 ||
            qxrtGetFeatureValidDimension(valid, handles[0]) != 0 ||
            qxrtGetFeatureRealDimensionNumber(&real_count, handles[0]) != 0 ||
            qxrtGetFeatureRealDimension(&real, handles[0]) != 0) {
          std::exit(4);
        }
        const char* layout_name = nullptr;
        qxrtGetLayoutName(&layout_name, static_cast<uint32_t>(layout));
        std::printf("listed: %s %s %ux%ux%ux%u,", name, layout_name, valid[0], valid[1], valid[2], valid[3]);
        for (uint32_t i = 0; i < real_count; ++i) std::printf(" %u", real[i]);
        std::printf("\n");
        // Flushed before the offload, so the line is already written if the offload ends the child
        // early.
        std::fflush(stdout);
        qxrtOffloadQXM(file);
        std::exit(0);
      },
      60);
  // A non-fatal check, since ASSERT_ macros need a function returning void. Without the marker,
  // the whole child output is returned and shows up in the caller's comparison.
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  const size_t from = listed.output.find("listed: ");
  if (from == std::string::npos) return listed.output;
  // The marker is 8 characters long; subtracting 7 rather than 8 keeps the newline, which the
  // expected string also ends with.
  return listed.output.substr(from + 8, listed.output.find('\n', from) - from - 7);
}

// Values keep their file order. A file that cannot be opened yields an empty vector, which cannot
// match the 1536 expected scores.
std::vector<int> DumpedValues(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> values;
  std::string line;
  while (std::getline(in, line)) {
    // Header lines start with '#' and are skipped here; the test checks the dimension header
    // separately.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    int v = 0;
    while (words >> v) values.push_back(v);
  }
  return values;
}

TEST(TransposedOutputRun, TheDeclaredOutputIsListedAndDumped) {
  ScopedTempDir dir;
  const std::string model = dir.File("tr.qxir");
  const std::string qxm = dir.File("tr.qxm");
  WriteModel(model);
  const ChildResult compiled =
      RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                     {"qxdk-cc", "--framework", "qxir", "--model", model, "--march", "doraq", "-o", qxm,
                      "--input-layout", "NHWC", "--output-layout", "NHWC", "-O3", "-j", "1"});
  // Fatal, because the listing and the simulator run both need the packed model.
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;

  EXPECT_EQ(ListOutput(qxm), "scores NHWC_NATIVE 1x16x8x12, 1 16 8 12\n");

  // A string serves as the byte buffer: 8 * 12 * 8 = 768 elements of one byte each, in NHWC order.
  std::string input(kH * kW * kC, '\0');
  for (uint32_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(Input(i));
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the simulator reads it.
  std::ofstream(dir.File("input.bin"), std::ios::binary) << input;
  const std::string out = dir.File("out");
  std::filesystem::create_directories(out);
  const ChildResult run = RunMainInChild(
      SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", "tr", "-o", out, "--input-binary", dir.File("input.bin")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string dump = out + "/qxdk_output0_feature_scores_elem_int.txt";
  ASSERT_TRUE(std::filesystem::exists(dump)) << run.output;
  std::ifstream head(dump);
  std::string text((std::istreambuf_iterator<char>(head)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("#valid_dim=1x16x8x12\n"), std::string::npos) << text;
  // Compares count, order and values, so data dumped in the convolution's own (h, w, f) order
  // would not match.
  EXPECT_EQ(DumpedValues(dump), ExpectedScores());
}

}  // namespace
}  // namespace qxdk
