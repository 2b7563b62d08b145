// Convolutions whose ReLU6 folds into the same lookup table read one table tensor on doraq and
// doraq-k317-03, and a layer group loads it once for all of them: the scheduled loads of a whole
// compile of a small chain, per march and level.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/codegen_state.h"
#include "compiler/codegen/shared_lookup_tables.h"
#include "compiler/compiler.h"
#include "compiler/tests/compile_stopped_at_step.h"
#include "compiler/tests/patterned_constant.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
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
                                    [&](size_t i) { return static_cast<int8_t>((i * 29 + 7 + salt * 13) % 61 - 30); });
}

// data (side x side x 16) -> for each bound: a 3 x 3 convolution of 16 channels and a ReLU bounded
// at that value (96 is 6 in the feature's units) -> the last one's output is "scores".
std::vector<std::shared_ptr<qxir::Layer>> BuildChain(uint32_t side, const std::vector<uint32_t>& bounds) {
  std::vector<std::shared_ptr<qxir::Layer>> model;
  TensorPtr x = testing::SquareFeature("data", side, 16);
  for (size_t i = 0; i < bounds.size(); ++i) {
    const std::string name = "conv" + std::to_string(i + 1);
    TensorPtr sum = testing::SquareFeature(name + "_out", side, 16);
    const auto salt = static_cast<uint32_t>(i);
    model.push_back(std::make_shared<qxir::ConvolutionLayer>(
        name,
        std::vector{x, Constant(name + "_weight", {16, 3, 3, 16}, qxir::Tensor::INT8, 8, salt),
                    Constant(name + "_bias", {16}, qxir::Tensor::INT32, 4, salt), TensorPtr()},
        std::vector{sum}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{1, 1}));
    TensorPtr out = testing::SquareFeature(i + 1 == bounds.size() ? std::string("scores") : name + "_relu6", side, 16);
    auto relu = std::make_shared<qxir::ReluX>(name + "_relu6", std::vector{sum}, std::vector{out});
    relu->x = bounds[i];
    model.push_back(relu);
    x = out;
  }
  x->is_model_output = true;
  return model;
}

// What the scheduled instructions show of the convolutions' tables: "tables N" (the distinct
// table tensors the convolutions read), then one "load G T" line per load of a table, its layer
// group G and the table's number T in order of first use.
std::string DescribeTables(const Compiler& compiler) {
  std::map<const Tensor*, size_t> numbers;
  const auto number = [&](const Tensor* t) { return numbers.emplace(t, numbers.size()).first->second; };
  std::ostringstream text;
  std::set<const Tensor*> read;
  for (const CodegenState& segment : compiler.segments) {
    for (const FunccallRecord& call : segment.funccalls) {
      for (const auto& inst : call.insts) {
        const Tensor* table = inst->FindLastKind45Input();
        if (table != nullptr) read.insert(table->GetParentOrSelf());
      }
    }
  }
  text << "tables " << read.size() << "\n";
  for (const CodegenState& segment : compiler.segments) {
    for (const FunccallRecord& call : segment.funccalls) {
      for (const auto& inst : call.insts) {
        if (inst->GetType() != LOAD) continue;
        const Tensor* root = inst->OutputAt()->GetParentOrSelf();
        if (read.count(root) == 0) continue;
        text << "load " << inst->layer_group_id << " " << number(root) << "\n";
      }
    }
  }
  return text.str();
}

// Compiles `model` up to the instructions' code and prints DescribeTables after "TABLES".
ChildResult TablesOf(const std::string& model, const std::string& march, const std::string& level,
                     const std::string& output) {
  return testing::CompileStoppedAtStep(
      &CompileSteps::codegen_step23, "TABLES", DescribeTables,
      {"-f", "qxir", "-m", model, "--march", march, "-o", output, level, "-j", "1", "--input-layout", "NHWC"}, 240);
}

struct TableCase {
  const char* name;
  std::vector<uint32_t> bounds;
  size_t tables;  ///< distinct tables the convolutions read on doraq and doraq-k317-03
};

const TableCase kTableCases[] = {
    // Every ReLU6 of one bound gives the same table: one tensor for all four convolutions.
    {"four_equal_bounds", {96, 96, 96, 96}, 1},
    // Two bounds alternate: one tensor for each.
    {"two_alternating_bounds", {96, 64, 96, 64}, 2},
    // Every bound its own: nothing to share.
    {"four_bounds", {96, 80, 64, 48}, 4},
};

TEST(SharedLookupTableRoadTest, EachLayerGroupLoadsEachDistinctTableOnce) {
  const ScopedTempDir dir;
  for (const TableCase& c : kTableCases) {
    const std::string model = dir.File(std::string(c.name) + ".qxir");
    qxir::SaveQxirModelFile(model, BuildChain(24, c.bounds));
    for (const char* march : {"doraq", "doraq-e", "doraq-k317-03"}) {
      for (const char* level : {"-O0", "-O3"}) {
        const std::string where = std::string(c.name) + " on " + march + " at " + level;
        const ChildResult run = TablesOf(model, march, level, dir.File("out.qxm"));
        ASSERT_EQ(run.exit_code, 0) << where << "\n" << run.output;
        const size_t at = run.output.find("TABLES\n");
        ASSERT_NE(at, std::string::npos) << where << "\n" << run.output;
        std::istringstream lines(run.output.substr(at + 7));
        std::string word;
        size_t tables = 0;
        lines >> word >> tables;
        ASSERT_EQ(word, "tables") << where;
        // doraq-e keeps a table per convolution.
        const size_t want = std::string(march) == "doraq-e" ? c.bounds.size() : c.tables;
        EXPECT_EQ(tables, want) << where << "\n" << run.output;
        // A group loads each table it reads once, whatever number of its convolutions reads it.
        std::set<std::pair<int64_t, size_t>> pairs;
        size_t loads = 0;
        int64_t group = 0;
        size_t table = 0;
        while (lines >> word >> group >> table) {
          ASSERT_EQ(word, "load") << where;
          ++loads;
          pairs.emplace(group, table);
        }
        EXPECT_EQ(loads, pairs.size()) << where << "\n" << run.output;
        EXPECT_GE(loads, c.tables) << where << "\n" << run.output;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
