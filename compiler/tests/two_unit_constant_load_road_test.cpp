// The constants of a convolution that both convolution units of a second-generation march compute
// (the output channels cut between the units): the scheduled loads of a whole compile per layer
// group, per march and level.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/codegen_state.h"
#include "compiler/compiler.h"
#include "compiler/tests/compile_stopped_at_step.h"
#include "compiler/tests/patterned_constant.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;

TensorPtr Constant(const std::string& name, std::vector<uint32_t> shape, qxir::Tensor::element_type_t type, int shift,
                   uint32_t salt) {
  return testing::PatternedConstant(name, shape, type, shift,
                                    [&](size_t i) { return static_cast<int8_t>((i * 31 + 5 + salt * 17) % 59 - 29); });
}

// data (side x side x channels[0]) -> a 1 x 1 convolution with bias to each next channel count ->
// the last one's output is "scores".
std::vector<std::shared_ptr<qxir::Layer>> BuildPointwiseChain(uint32_t side, const std::vector<uint32_t>& channels) {
  std::vector<std::shared_ptr<qxir::Layer>> model;
  TensorPtr x = testing::SquareFeature("data", side, channels[0]);
  for (size_t i = 1; i < channels.size(); ++i) {
    const std::string name = "pw" + std::to_string(i);
    TensorPtr out =
        testing::SquareFeature(i + 1 == channels.size() ? std::string("scores") : name + "_out", side, channels[i]);
    const auto salt = static_cast<uint32_t>(i);
    model.push_back(std::make_shared<qxir::ConvolutionLayer>(
        name,
        std::vector{x, Constant(name + "_weight", {channels[i], 1, 1, channels[i - 1]}, qxir::Tensor::INT8, 8, salt),
                    Constant(name + "_bias", {channels[i]}, qxir::Tensor::INT32, 4, salt), TensorPtr()},
        std::vector{out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0}));
    x = out;
  }
  x->is_model_output = true;
  return model;
}

// One "load G B N H W C" line per scheduled load of a bias: its layer group G, the bias's number B
// in order of first load and the region it writes (first channel N and extents).
std::string DescribeBiasLoads(const Compiler& compiler) {
  std::map<const Tensor*, size_t> numbers;
  std::ostringstream text;
  for (const CodegenState& segment : compiler.segments) {
    for (const FunccallRecord& call : segment.funccalls) {
      for (const auto& inst : call.insts) {
        if (inst->GetType() != LOAD) continue;
        const Tensor* root = inst->OutputAt()->GetParentOrSelf();
        if (!root->IsBias()) continue;
        const size_t number = numbers.emplace(root, numbers.size()).first->second;
        const Roi written = inst->GetOutputWrittenRoi();
        text << "load " << inst->layer_group_id << " " << number << " " << written.coord.n << " " << written.size.n
             << " " << written.size.h << " " << written.size.w << " " << written.size.c << "\n";
      }
    }
  }
  return text.str();
}

ChildResult BiasLoadsOf(const std::string& model, const std::string& march, const std::string& output) {
  return testing::CompileStoppedAtStep(
      &CompileSteps::codegen_step23, "LOADS", DescribeBiasLoads,
      {"-f", "qxir", "-m", model, "--march", march, "-o", output, "-O3", "-j", "1", "--input-layout", "NHWC"}, 240);
}

struct BiasLoadCase {
  const char* march;
  /// Whether every layer group loads its bias by one transfer: doraq and doraq-k317-03 run each
  /// convolution of the chain on both units, over the whole bias.
  bool one_load_per_group;
};

const BiasLoadCase kBiasLoadCases[] = {
    {"doraq", true},
    {"doraq-k317-03", true},
    // doraq-e cuts the wider convolutions into channel ranges, each loading its own part of the bias.
    {"doraq-e", false},
};

TEST(TwoUnitConstantLoadRoadTest, NoGroupLoadsTheSameRegionOfABiasTwice) {
  const ScopedTempDir dir;
  const std::string model = dir.File("chain.qxir");
  qxir::SaveQxirModelFile(model, BuildPointwiseChain(10, {728, 1024, 1536, 2048}));
  for (const BiasLoadCase& c : kBiasLoadCases) {
    const std::string where = std::string(c.march) + " at -O3";
    const ChildResult run = BiasLoadsOf(model, c.march, dir.File("out.qxm"));
    ASSERT_EQ(run.exit_code, 0) << where << "\n" << run.output;
    const size_t at = run.output.find("LOADS\n");
    ASSERT_NE(at, std::string::npos) << where << "\n" << run.output;
    std::istringstream lines(run.output.substr(at + 6));
    std::map<std::vector<int64_t>, size_t> regions;
    std::map<std::pair<int64_t, int64_t>, size_t> per_group;
    std::string word;
    std::vector<int64_t> fields(7);
    while (lines >> word) {
      ASSERT_EQ(word, "load") << where;
      for (int64_t& field : fields) lines >> field;
      ++regions[fields];
      ++per_group[{fields[0], fields[1]}];
    }
    // Three convolutions, each bias loaded by the group that runs it.
    EXPECT_EQ(per_group.size(), 3u) << where << "\n" << run.output;
    for (const auto& [region, loads] : regions) {
      EXPECT_EQ(loads, 1u) << where << ": group " << region[0] << " loads bias " << region[1] << " from channel "
                           << region[2] << " " << loads << " times\n"
                           << run.output;
    }
    if (!c.one_load_per_group) continue;
    for (const auto& [group, loads] : per_group) {
      EXPECT_EQ(loads, 1u) << where << ": group " << group.first << "\n" << run.output;
    }
  }
}

}  // namespace
}  // namespace qxdk
