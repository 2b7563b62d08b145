// ConvertQxirModel: the candidate table, the choice between fused and single candidates, the
// stop at a layer without a candidate, the tensors shared through the cache and the shift
// broadcast.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "compiler/convert/candidate_factories.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using namespace testing_layers;

struct TableRow {
  int32_t kind;
  int32_t class_kind;
  bool fused;
  bool built;
};

const std::vector<TableRow>& CandidateRows() {
  static const std::vector<TableRow> rows = {
#define QXDK_LAYER_CANDIDATE(kind, cls, converter, form) {kind, qxir::cls::kLayerType, #form[0] == 'F', true},
#define QXDK_LAYER_CANDIDATE_PENDING(kind, cls, form) {kind, qxir::cls::kLayerType, #form[0] == 'F', false},
#include "compiler/convert/layer_candidates.def"
  };
  return rows;
}

TEST(CandidateTableTest, RowsNameTheirClassesKindsAndTheSixFusedKinds) {
  const auto& rows = CandidateRows();
  ASSERT_EQ(rows.size(), 95u);
  std::set<int32_t> fused;
  std::set<int32_t> single;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].kind, rows[i].class_kind) << "row " << i;
    if (rows[i].fused) {
      fused.insert(rows[i].kind);
      // A fused row follows the single row of its kind, which is offered first.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(rows[i - 1].kind, rows[i].kind) << "row " << i;
      EXPECT_FALSE(rows[i - 1].fused) << "row " << i;
      EXPECT_EQ(rows[i - 1].built, rows[i].built) << "row " << i;
    } else {
      EXPECT_TRUE(single.insert(rows[i].kind).second) << "kind " << rows[i].kind << " twice";
    }
  }
  EXPECT_EQ(fused, (std::set<int32_t>{2, 30, 33, 35, 40, 83}));
  // Kinds without a candidate: SQuantiInput, DetectionDecode, TopK (74), NMS, InputOutputOrder.
  for (int32_t kind : {42, 73, 74, 75, 98}) EXPECT_EQ(single.count(kind), 0u) << kind;
  EXPECT_EQ(rows.front().kind, 1);
  EXPECT_EQ(rows.back().kind, 95);
}

TEST(ConvertQxirModelTest, EmptyModelConvertsToNothing) { EXPECT_TRUE(ConvertQxirModel({}).empty()); }

// Conv c (x -> y) followed by the layers `after`; returns the instructions' type names and names.
std::vector<std::string> Describe(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> out;
  for (const auto& inst : insts) out.push_back(inst->GetTypeName() + ":" + inst->name);
  return out;
}

TEST(ConvertQxirModelTest, ReluIsFusedOnlyIntoItsProducersSingleConsumer) {
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto z = Feature("z", {1, 8, 8, 16});
  auto w = Feature("w", {1, 8, 8, 16});
  struct Case {
    const char* name;
    Layers layers;
    std::vector<std::string> want;
  };
  auto relux = MakeLayer<qxir::ReluX>("rx", {y}, {z});
  relux->x = 100;
  const Case kCases[] = {
      {"single ReLU consumer", {Conv("c", x, y), Relu("r", y, z)}, {"CONV:c"}},
      {"ReLU and a second consumer",
       {Conv("c", x, y), Relu("r", y, z), Relu("r2", y, w)},
       {"CONV:c", "RELU_X:r", "RELU_X:r2"}},
      {"no consumer", {Conv("c", x, y)}, {"CONV:c"}},
      {"a ReluX consumer is no ReLU", {Conv("c", x, y), relux}, {"CONV:c", "RELU_X:rx"}},
  };
  for (const auto& c : kCases) {
    const auto insts = ConvertQxirModel(c.layers);
    EXPECT_EQ(Describe(insts), c.want) << c.name;
  }
  const auto fused = ConvertQxirModel({Conv("c", x, y), Relu("r", y, z)});
  const auto& conv = dynamic_cast<const ConvInst&>(*fused.front());
  EXPECT_TRUE(conv.has_relu);
  EXPECT_EQ(conv.GetOutput()->name, "z");
}

TEST(ConvertQxirModelTest, FusedCandidateCostsLessThanTwoSingles) {
  // Both candidates of the convolution are offered from the root; the search keeps the fused
  // one (150) over the single one plus the ReLU (200).
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto z = Feature("z", {1, 8, 8, 16});
  const Layers layers = {Conv("c", x, y), Relu("r", y, z)};
  ConvertQXIR converter(layers);
  converter.BuildMaps();
  std::vector<uint64_t> costs;
  auto root = std::make_shared<LayerNode>();
  converter.ConvertNode(0, root, [&](std::shared_ptr<LayerNode> node) {
    if (node) costs.push_back(node->cost);
  });
  EXPECT_EQ(costs, (std::vector<uint64_t>{100, 150}));
}

TEST(ConvertQxirModelTest, LosingFusedCandidateLeavesTheWinnersTensorsShared) {
  // c's output feeds r and a second layer: only the single candidate exists. With one consumer
  // both run; the losing single candidate's converted input is the winner's (one cache entry).
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto z = Feature("z", {1, 8, 8, 16});
  auto in = MakeLayer<qxir::QuantiInputLayer>("in", {x}, {x});
  const auto insts = ConvertQxirModel({in, Conv("c", x, y), Relu("r", y, z)});
  ASSERT_EQ(Describe(insts), (std::vector<std::string>{"QUANTI_INPUT:in", "CONV:c"}));
  EXPECT_EQ(insts[0]->outputs[0], insts[1]->inputs[0]);
  EXPECT_EQ(insts[1]->outputs[0]->name, "z");
}

TEST(ConvertQxirModelDeathTest, LayerWithoutCandidateStopsTheRun) {
  auto t = Feature("t0", {1, 8, 8, 16});
  Layers layers;
  LayerTensor prev = t;
  for (int i = 0; i < 5; ++i) {
    auto next = Feature("t" + std::to_string(i + 1), {1, 8, 8, 16});
    layers.push_back(Relu("relu" + std::to_string(i), prev, next));
    prev = next;
  }
  layers.push_back(MakeLayer<qxir::NMSLayer>("nms_5", {prev}, {Feature("boxes", {1, 8, 8, 16})}));
  EXPECT_EXIT(ConvertQxirModel(layers), ::testing::ExitedWithCode(2),
              "ERROR: parsing qx layers is broken by layer\\[5\\] nms_5\n");
}

TEST(ConvertQxirModelTest, OneShiftIsBroadcastToEveryChannel) {
  auto x = Feature("x", {1, 8, 8, 64});
  auto y = Feature("y", {1, 8, 8, 64});
  const auto insts = ConvertQxirModel({Relu("r", x, y)});
  EXPECT_EQ(insts[0]->GetInput()->attributes->shifts, std::vector<int8_t>(64, 3));
  EXPECT_EQ(insts[0]->GetOutput()->attributes->shifts, std::vector<int8_t>(64, 3));
}

TEST(ConvertQxirModelDeathTest, ShiftCountThatIsNeitherOneNorTheChannelsIsAnInternalError) {
  auto x = Feature("x", {1, 8, 8, 64});
  auto y = Feature("y", {1, 8, 8, 64});
  const auto insts = ConvertQxirModel({Relu("r", x, y)});
  insts[0]->GetInput()->attributes->shifts = {1, 2, 3};
  EXPECT_DEATH(BroadcastTensorShifts(insts), "internal error: \n");
}

}  // namespace
}  // namespace qxdk
