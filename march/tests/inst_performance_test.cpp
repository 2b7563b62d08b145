// The per-Inst performance estimates of both generations, the largest output regions and the
// sparsity test of second-generation weights.
#include "march/inst_performance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "inst/all_insts.h"
#include "march/conv_perf.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::ConvShape;
using march_test::KindInst;
using march_test::MakeConv;
using march_test::MakeFeature;

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

struct MarchRow {
  const char* name;
  uint32_t code;
};
const MarchRow kFirstGeneration[] = {{"velna", kMarchQ7}, {"velna2", kMarchQ7A}};
const MarchRow kSecondGeneration[] = {{"doraq", kMarchV31}, {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S}};

std::shared_ptr<KindInst> MakeKindInst(int32_t type, const T4<uint32_t>& dims,
                                       uint32_t element_type = ELEMENT_TYPE_INT8,
                                       uint32_t in_layout = LAYOUT_NHWC_NATIVE,
                                       uint32_t out_layout = LAYOUT_NHWC_NATIVE) {
  auto in = MakeFeature("in", dims, element_type, in_layout);
  auto out = MakeFeature("out", dims, element_type, out_layout);
  return std::make_shared<KindInst>(type, std::vector<std::shared_ptr<Tensor>>{in},
                                    std::vector<std::shared_ptr<Tensor>>{out});
}

TEST(EvaluateInstPerformanceTest, FirstGenerationNormalConvolution) {
  // Output 1x4x4x3 is computed in 1x1x8x8 granules: 1x4x8x8 = 256 positions x 27 weights.
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    ConvShape shape;
    shape.input = {1, 6, 6, 3};
    shape.output = {1, 4, 4, 3};
    shape.padding = {0, 0};
    auto conv = MakeConv(shape);
    conv->conv_type = ConvKind::NORMAL;
    auto record = march->EvaluateInstPerformance(*conv);
    EXPECT_EQ(record->cost, 57u) << row.name;
    EXPECT_EQ(record->first_quantity, 13824u) << row.name;
    EXPECT_EQ(record->second_quantity, 0u) << row.name;
    EXPECT_EQ(record->record_id, -1) << row.name;
  }
}

TEST(EvaluateInstPerformanceTest, SharedBodyIsTheCommonEvaluation) {
  // Without the first generation's granules and its 30-cycle start: 1x4x4x3 x 27 weights = 1296
  // multiply-accumulates, 6 cycles at 256 per cycle.
  ConvShape shape;
  shape.input = {1, 6, 6, 3};
  shape.output = {1, 4, 4, 3};
  shape.padding = {0, 0};
  auto conv = MakeConv(shape);
  conv->conv_type = ConvKind::NORMAL;
  const Q7Q7AConfig velna(false);
  auto shared = velna.MarchConfigCommon::EvaluateInstPerformance(*conv);
  EXPECT_EQ(shared->cost, 6u);
  EXPECT_EQ(shared->first_quantity, 2592u);
  EXPECT_EQ(velna.EvaluateInstPerformance(*conv)->cost, 57u);
  auto nop = velna.MarchConfigCommon::EvaluateInstPerformance(*MakeKindInst(NOP, {1, 8, 8, 16}));
  EXPECT_EQ(nop->cost, 0u);
}

TEST(EvaluateInstPerformanceTest, FirstGenerationConvGranulesByKind) {
  struct Case {
    const char* name;
    ConvKind kind;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"unknown", ConvKind::UNKNOWN, {1, 1, 1, 1}},
      {"normal", ConvKind::NORMAL, {1, 1, 8, 8}},
      {"fully connected", ConvKind::FULLY_CONNECTED, {1, 1, 1, 8}},
      {"depthwise", ConvKind::DEPTHWISE, {1, 1, 16, 16}},
      {"grouped in software", ConvKind::GROUP_BY_SW, {1, 1, 8, 8}},
  };
  for (const Case& c : kCases) EXPECT_EQ(GetQ7ConvGranule(c.kind), c.want) << c.name;
  EXPECT_DEATH(GetQ7ConvGranule(ConvKind::GROUP_BY_HW), "invalid convolution type");
}

TEST(EvaluateInstPerformanceTest, CheckCostsTheMinimumAndCountsNoOperations) {
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    auto check = MakeKindInst(CHECK, {1, 8, 8, 16});
    auto record = march->EvaluateInstPerformance(*check);
    EXPECT_EQ(record->cost, 4u) << row.name;
    EXPECT_EQ(record->first_quantity, 0u) << row.name;
    EXPECT_EQ(record->second_quantity, 0u) << row.name;
  }
}

TEST(EvaluateInstPerformanceTest, NopGivesTheEmptyRecord) {
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    auto record = march->EvaluateInstPerformance(*MakeKindInst(NOP, {1, 8, 8, 16}));
    EXPECT_EQ(record->cost, 0u) << row.name;
  }
}

TEST(EvaluateInstPerformanceTest, SixteenBitElementwiseCostsTwiceTheEightBitOne) {
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    auto cost = [&](uint32_t first_input_type) {
      auto a = MakeFeature("a", {1, 8, 64, 32}, first_input_type);
      auto b = MakeFeature("b", {1, 8, 64, 32});
      auto out = MakeFeature("out", {1, 8, 64, 32});
      auto mul = MakeElementwiseInst("mul", ElementwiseInst::MUL, {a, b}, out);
      mul->mode = 9;  // the first generation multiplies on the accelerator in modes 8 to 11
      return march->EvaluateCommonInstPerformance(*mul)->cost;
    };
    const uint64_t eight = cost(ELEMENT_TYPE_INT8);
    EXPECT_EQ(eight, 8u * 64 * 32 / march->elementwise_config.elements_per_cycle) << row.name;
    EXPECT_EQ(cost(ELEMENT_TYPE_INT16), 2 * eight) << row.name;
  }
}

// The estimate of a model as given comes before its check: a first-generation pooling of int4
// features, which the march lays out no blocks of, gets no block step (the check then refuses its
// layer by name) instead of ending the compile in an uncaught std::out_of_range.
TEST(EvaluateInstPerformanceTest, FirstGenerationFeaturesWithoutBlocksGetNoBlockStep) {
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const auto& [type, steps] : {std::pair{ELEMENT_TYPE_INT8, true}, std::pair{ELEMENT_TYPE_INT4, false}}) {
      auto pooling = MakeKindInst(POOLING, {1, 7, 7, 8}, type);
      const uint64_t cost = march->EvaluateCommonInstPerformance(*pooling)->cost;
      EXPECT_EQ(cost != 0, steps) << row.name << " " << type;
    }
  }
}

// The first generation's multiply by one factor per channel runs as a 3 x 3 depthwise
// convolution whose kernels each run assembles for the channels it writes: pieces cut in rows
// assemble every kernel again, pieces cut in channels each only their own.
TEST(EvaluateInstPerformanceTest, FirstGenerationBroadcastMultiplyPaysItsKernelsPerPiece) {
  const T4<uint32_t> dims{1, 56, 56, 256};
  struct Piece {
    const char* name;
    T4<int32_t> coord;
    T4<uint32_t> size;
  };
  struct Cut {
    const char* name;
    std::vector<Piece> pieces;
  };
  const Cut kWhole{"whole", {{"all", {0, 0, 0, 0}, dims}}};
  const Cut kRows{"two row halves",
                  {{"top", {0, 0, 0, 0}, {1, 28, 56, 256}}, {"bottom", {0, 28, 0, 0}, {1, 28, 56, 256}}}};
  const Cut kChannels{"two channel halves",
                      {{"low", {0, 0, 0, 0}, {1, 56, 56, 128}}, {"high", {0, 0, 0, 128}, {1, 56, 56, 128}}}};
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    const uint64_t products_per_cycle = static_cast<uint64_t>(march->macs_per_cycle) * march->conv_config.module_num;
    const auto cost_of = [&](const Cut& cut, int32_t mode) {
      uint64_t total = 0;
      for (const Piece& piece : cut.pieces) {
        auto mul = MakeElementwiseInst("mul", ElementwiseInst::MUL,
                                       {MakeFeature("a", dims), MakeFeature("factor", {1, 1, 1, 256})},
                                       MakeFeature("out", dims));
        mul->mode = mode;
        mul->SetOutputWrittenRoi(Roi(piece.coord, piece.size));
        total += march->EvaluateInstPerformance(*mul)->cost;
      }
      return total;
    };
    for (const int32_t mode : {ElementwiseInst::Q7_BROADCAST_MUL, ElementwiseInst::Q7_BROADCAST_MUL_SQUANTI}) {
      const std::string what = std::string(row.name) + " mode " + std::to_string(mode);
      const uint64_t whole = cost_of(kWhole, mode);
      // At least the nine products of every output element of the depthwise convolution.
      EXPECT_GE(whole, 9u * 56 * 64 * 256 / products_per_cycle) << what;
      const uint64_t rows = cost_of(kRows, mode);
      const uint64_t channels = cost_of(kChannels, mode);
      // Each piece starts a convolution; the row halves also assemble all 256 kernels twice.
      EXPECT_EQ(channels, whole + 30) << what;
      EXPECT_GT(rows, channels + 256) << what;
    }
    // The element-wise unit's modes keep the element-wise rate.
    EXPECT_EQ(cost_of(kWhole, ElementwiseInst::Q7_BUFFERED_MUL), 56u * 56 * 256 / 32) << row.name;
  }
}

// A convolution whose per-group channel counts no working mode can read.
std::shared_ptr<ConvInst> MakeUnrunnableGroupedConv() {
  ConvShape shape;
  shape.input = {1, 8, 8, 6};
  shape.output = {1, 8, 8, 6};
  shape.group = 2;
  shape.padding = {1, 1};
  auto conv = MakeConv(shape);
  conv->conv_type = ConvKind::GROUP_BY_HW;
  return conv;
}

TEST(EvaluateInstPerformanceTest, SecondGenerationConvWithoutRunnableModeKeepsCommonOperations) {
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    auto conv = MakeUnrunnableGroupedConv();
    const uint64_t common_ops = march->EvaluateCommonInstPerformance(*conv)->first_quantity;
    auto record = march->EvaluateInstPerformance(*conv);
    EXPECT_EQ(record->cost, 4u) << row.name;
    EXPECT_EQ(record->first_quantity, common_ops) << row.name;
    EXPECT_NE(common_ops, 0u) << row.name;
  }
}

// The cheapest runnable combination, tried in the order the estimate tries them.
TQFBase CheapestCombination(const ConvInst& conv, const MarchConfig& march, int* index_of_cheapest) {
  ConvPerfContext context = MakeConvPerfContext(conv, march);
  TQFBase best;
  int index = 0;
  *index_of_cheapest = -1;
  for (bool input_wide : {false, true}) {
    for (bool output_wide : {false, true}) {
      for (bool double_k : {true, false}) {
        context.input_wide = input_wide;
        context.output_wide = output_wide;
        context.double_k = double_k;
        context.sparse = false;
        if (SelectConvWorkingMode(context) != kConvModeInvalid) {
          const TQFBase priced = EstimateConvCycles(context);
          if (*index_of_cheapest < 0 || priced.cost < best.cost) {
            best = priced;
            *index_of_cheapest = index;
          }
        }
        ++index;
      }
    }
  }
  return best;
}

TEST(EvaluateInstPerformanceTest, SecondGenerationConvIsSharedByItsModules) {
  struct Case {
    const char* name;
    uint32_t code;
    bool single_module;
    uint64_t divisor;
  };
  const Case kCases[] = {
      {"doraq: two modules", kMarchV31, false, 2},
      {"doraq: one module asked for", kMarchV31, true, 1},
      {"doraq-e: one module", kMarchV3E, false, 1},
      {"doraq-k317-03: two modules", kMarchV3S, false, 2},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarchConfig(c.code);
    ConvShape shape;
    shape.input = {1, 16, 64, 32};
    shape.output = {1, 16, 64, 32};
    auto conv = MakeConv(shape);
    conv->conv_type = ConvKind::NORMAL;
    conv->single_module = c.single_module;
    int cheapest = -1;
    const TQFBase best = CheapestCombination(*conv, *march, &cheapest);
    ASSERT_GE(cheapest, 0) << c.name;
    auto record = march->EvaluateInstPerformance(*conv);
    EXPECT_EQ(record->cost, std::max<uint64_t>(best.cost / c.divisor, 4)) << c.name;
    EXPECT_EQ(record->first_quantity, best.first_quantity) << c.name;
    EXPECT_EQ(record->first_word, best.first_word) << c.name;
  }
}

TEST(EvaluateInstPerformanceTest, SecondGenerationConvRunsWholeUnlessToldOtherwise) {
  // The simulator runs a convolution whole on one module: a convolution nobody marked is priced
  // at its cheapest combination, undivided, on every march of the generation.
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    ConvShape shape;
    shape.input = {1, 16, 64, 32};
    shape.output = {1, 16, 64, 32};
    auto conv = MakeConv(shape);
    conv->conv_type = ConvKind::NORMAL;
    int cheapest = -1;
    const TQFBase best = CheapestCombination(*conv, *march, &cheapest);
    ASSERT_GE(cheapest, 0) << row.name;
    EXPECT_EQ(march->EvaluateInstPerformance(*conv)->cost, std::max<uint64_t>(best.cost, 4)) << row.name;
  }
}

TEST(EvaluateInstPerformanceTest, SecondGenerationBundleEndsWithItsSlowerPart) {
  // Both convolution units start a bundle together: it takes as long as the slower of its two
  // convolutions, whichever of them comes first, and counts the operations of the first.
  struct Case {
    const char* name;
    uint32_t first_rows;
    uint32_t second_rows;
  };
  const Case kCases[] = {
      {"equal halves", 16, 16},
      {"the second part shorter", 16, 6},
      {"the second part longer", 6, 16},
  };
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      const auto half = [](uint32_t rows) {
        ConvShape shape;
        shape.input = {1, rows, 64, 32};
        shape.output = {1, rows, 64, 32};
        auto conv = MakeConv(shape);
        conv->conv_type = ConvKind::NORMAL;
        return conv;
      };
      auto a = half(c.first_rows);
      auto b = half(c.second_rows);
      const auto first = march->EvaluateInstPerformance(*a);
      const uint64_t second = march->EvaluateInstPerformance(*b)->cost;
      ASSERT_NE(c.first_rows == c.second_rows, first->cost != second) << row.name << ": " << c.name;
      BundleInst bundle("bundle", {a, b}, 1);
      const auto record = march->EvaluateInstPerformance(bundle);
      EXPECT_EQ(record->cost, std::max(first->cost, second)) << row.name << ": " << c.name;
      EXPECT_EQ(record->first_quantity, first->first_quantity) << row.name << ": " << c.name;
    }
  }
}

TEST(EvaluateInstPerformanceTest, SecondGenerationConvTieKeepsTheEarlierCombination) {
  // With the output already in the narrow layout and the input in the wide one, only the
  // double-kernel list remains open; a 1x1 kernel prices some combinations the same, and the
  // record then is that of the first of them (its operations tell which).
  auto march = MakeMarchConfig(kMarchV31);
  ConvShape shape;
  shape.input = {1, 4, 32, 64};
  shape.output = {1, 4, 32, 64};
  shape.kernel = {1, 1};
  shape.padding = {0, 0};
  auto conv = MakeConv(shape);
  conv->conv_type = ConvKind::NORMAL;
  conv->single_module = false;
  int cheapest = -1;
  const TQFBase best = CheapestCombination(*conv, *march, &cheapest);
  ASSERT_GE(cheapest, 0);
  auto record = march->EvaluateInstPerformance(*conv);
  EXPECT_EQ(record->cost, std::max<uint64_t>(best.cost / 2, 4));
  EXPECT_EQ(record->first_quantity, best.first_quantity);
}

TEST(EvaluateInstPerformanceTest, SecondGenerationReorderFromTheWideRowLayout) {
  // ceil(2 / 2) x ceil(32 / 32) x ceil(64 / 8) x 2 + 36.
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    auto reorder = MakeKindInst(REORDER, {1, 2, 32, 64}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H32W4C, LAYOUT_NHCW_2H16W8C);
    EXPECT_EQ(march->EvaluateInstPerformance(*reorder)->cost, 52u) << row.name;
  }
}

TEST(EvaluateInstPerformanceDeathTest, SecondGenerationReorderOfAnUnpricedSeries) {
  auto march = MakeMarchConfig(kMarchV31);
  auto reorder = MakeKindInst(REORDER, {1, 2, 32, 64}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H16W8C);
  EXPECT_EXIT(march->EvaluateInstPerformance(*reorder), ::testing::ExitedWithCode(2),
              "ERROR: layout series is not supported by reorder");
}

// A layout that belongs to no series counts as no layout: before the layouts are chosen every
// tensor is in the native layout, and the first layer summary prices such Insts by the common rule.
TEST(EvaluateInstPerformanceTest, SecondGenerationLayoutsOutsideEverySeriesCountAsNone) {
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    const auto common = [&](const Inst& inst) {
      return std::max<uint64_t>(march->EvaluateCommonInstPerformance(inst)->cost, 4);
    };
    auto resize = MakeKindInst(ROI_RESIZE, {1, 8, 8, 16});
    EXPECT_EQ(march->EvaluateInstPerformance(*resize)->cost, common(*resize)) << row.name << ": ROI resize";

    auto channel_max = MakeChannelMaxInst("max", MakeFeature("in", {1, 8, 8, 16}), MakeFeature("out", {1, 8, 8, 1}));
    channel_max->return_choice = ChannelMaxInst::VALUE_ONLY;
    EXPECT_EQ(march->EvaluateInstPerformance(*channel_max)->cost, common(*channel_max)) << row.name << ": channel max";

    auto native = MakeKindInst(REORDER, {1, 2, 32, 64});
    EXPECT_EQ(march->EvaluateInstPerformance(*native)->cost, common(*native)) << row.name << ": reorder";
    // Priced by the one side that has a series: ceil(2 / 2) x ceil(32 / 32) x ceil(64 / 8) x 2 + 36.
    auto half = MakeKindInst(REORDER, {1, 2, 32, 64}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_2H32W4C);
    EXPECT_EQ(march->EvaluateInstPerformance(*half)->cost, 52u) << row.name << ": reorder into a series";
  }
}

TEST(EvaluateInstPerformanceTest, SecondGenerationTransferBytesAtTheRatioOnlyWhenMovedCompressed) {
  // A feature chosen for compression moves plain on the second generation; only a root the
  // packet compressor writes, or a constant chosen for compression, moves at its estimated ratio.
  // A constant marked compressed moves so on every transfer, marked or not (the final plan's
  // transfers carry no mark), and whatever moves packet-compressed adds its four lane headers.
  struct Case {
    const char* name;
    int32_t kind;
    bool compressed;
    bool packet_compressed;
    uint8_t fake_compression;
    bool at_ratio;
  };
  const Case kCases[] = {
      {"plain feature", kTensorFeature, false, false, 0, false},
      {"feature chosen for compression", kTensorFeature, true, false, 1, false},
      {"packet-compressed feature", kTensorFeature, true, true, 1, true},
      {"compressed weight", kTensorWeight, true, false, 1, true},
      {"compressed weight not marked on the transfer", kTensorWeight, true, false, 0, true},
      {"compressed bias not marked on the transfer", kTensorBias, true, false, 0, true},
      // The search prices a constant's transfers before the constant is marked compressed.
      {"weight chosen for compression, not yet marked compressed", kTensorWeight, false, false, 1, true},
      {"bias chosen for compression, not yet marked compressed", kTensorBias, false, false, 1, true},
      {"feature chosen for compression, not yet marked compressed", kTensorFeature, false, false, 1, false},
  };
  constexpr double kRatio = 0.375;
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      for (bool load : {true, false}) {
        const std::string what = std::string(row.name) + ", " + c.name + (load ? ", load" : ", store");
        auto tensor = march_test::MakeTensor("t", c.kind, {1, 16, 16, 64});
        const T4<uint32_t> block = GetLayoutBlockShape(tensor->attributes->layout);
        tensor->attributes->min_sram_layout_alignment = block;
        tensor->attributes->min_loadstore_alignment = block;
        // Priced as one DDR access over the whole region, with no SRAM access pattern to split it.
        tensor->attributes->is_sram_needed = false;
        tensor->attributes->compressed = c.compressed;
        tensor->attributes->packet_compressed = c.packet_compressed;
        tensor->attributes->compression_ratio_high = kRatio;
        std::shared_ptr<LoadStoreInst> transfer;
        if (load) {
          transfer = MakeLoadInst("load", tensor);
        } else {
          transfer = std::make_shared<StoreInst>("store", tensor);
        }
        transfer->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 16, 16, 64)));
        transfer->fake_compression = c.fake_compression;
        const std::shared_ptr<TQFBase> record = march->EvaluateInstPerformance(*transfer);
        constexpr uint64_t kPlain = 16u * 16 * 64;
        const bool packed = c.packet_compressed || (c.compressed && c.kind != kTensorFeature);
        const uint64_t bytes = !c.at_ratio ? kPlain : static_cast<uint64_t>(kPlain * kRatio) + (packed ? 4 * 16 : 0);
        EXPECT_EQ(record->second_quantity, bytes) << what;
        EXPECT_EQ(record->cost, march->EstimateDdrAccessCycles(bytes, 1, load ? 1 : 0)) << what;
      }
    }
  }
}

TEST(DetermineMaxOutputRoiTest, FirstGenerationFixedRegions) {
  struct Case {
    const char* name;
    int32_t type;
    T4<uint32_t> velna;
    T4<uint32_t> velna2;
  };
  const Case kCases[] = {
      {"matrix multiply", MATRIX_MULTIPLY, {1, 2048, 2048, 2048}, {1, 2048, 2048, 2048}},
      {"detection post-process", DETECTION_POST_PROCESS, {1, 2048, 4096, 2048}, {1, 2048, 8192, 2048}},
      {"store",
       STORE,
       {kUnlimited, kUnlimited, kUnlimited, kUnlimited},
       {kUnlimited, kUnlimited, kUnlimited, kUnlimited}},
      {"convert gradient", CONVERT_GRADIENT, {kUnlimited, 2048, 256, kUnlimited}, {kUnlimited, 2048, 256, kUnlimited}},
      {"pooling", POOLING, {1, 2048, 2048, 2048}, {1, 2048, 2048, 2048}},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      auto march = MakeMarchConfig(row.code);
      const Roi region = march->DetermineMaxOutputRoi(*MakeKindInst(c.type, {1, 8, 8, 16}));
      EXPECT_EQ(region.size, row.code == kMarchQ7 ? c.velna : c.velna2) << row.name << ": " << c.name;
      EXPECT_EQ(region.coord, T4<int32_t>({0, 0, 0, 0})) << row.name << ": " << c.name;
    }
  }
}

// A pooling tile reads at most 2048 rows and columns: its output is cut to the windows that fit,
// in whole blocks of 8 columns.
TEST(DetermineMaxOutputRoiTest, FirstGenerationPoolingReadsAtMost2048Columns) {
  struct Case {
    const char* name;
    uint32_t kernel;
    uint32_t stride;
    uint32_t h, w;
  };
  const Case kCases[] = {
      {"3 x 3 at stride 1", 3, 1, 2046, 2040},
      {"2 x 2 at stride 2", 2, 2, 1024, 1024},
      {"3 x 3 at stride 2", 3, 2, 1023, 1016},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      auto march = MakeMarchConfig(row.code);
      auto pooling = std::make_shared<PoolingInst>(
          "pool", MakeFeature("in", {1, 8, 4096, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C),
          MakeFeature("out", {1, 8, 4096, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C),
          HwPair<uint32_t>{c.kernel, c.kernel}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{c.stride, c.stride}, 0);
      const T4<uint32_t> size = march->DetermineMaxOutputRoi(*pooling).size;
      EXPECT_EQ(size.h, c.h) << row.name << ": " << c.name;
      EXPECT_EQ(size.w, c.w) << row.name << ": " << c.name;
      EXPECT_EQ(size.c, 2048u) << row.name << ": " << c.name;
    }
  }
}

// A convolution tile reads at most 2048 rows and columns as well: its output is cut to the windows
// that fit, in whole blocks of 8 columns, where once a tile of 2048 columns under a 3 x 3 window read
// 2049 (and at stride 2, 4097). A window of one column, a fully connected convolution and a map of
// at most 2048 rows or columns (its padding cut off) keep 2048.
TEST(DetermineMaxOutputRoiTest, FirstGenerationConvolutionReadsAtMost2048Columns) {
  struct Case {
    const char* name;
    uint32_t kernel;
    uint32_t stride;
    uint32_t dilation;
    int32_t kind;
    uint32_t h, w;
    T4<uint32_t> map = {1, 4096, 4096, 8};
  };
  const Case kCases[] = {
      {"1 x 1 at stride 1", 1, 1, 1, ConvKind::NORMAL, 2048, 2048},
      {"3 x 3 at stride 1", 3, 1, 1, ConvKind::NORMAL, 2046, 2040},
      {"3 x 3 at stride 2", 3, 2, 1, ConvKind::NORMAL, 1023, 1016},
      {"3 x 3 of dilation 2", 3, 1, 2, ConvKind::NORMAL, 2044, 2040},
      {"3 x 3 depthwise", 3, 1, 1, ConvKind::DEPTHWISE, 2046, 2040},
      {"fully connected", 3, 1, 1, ConvKind::FULLY_CONNECTED, 2048, 2048},
      {"3 x 3 over 2048 columns", 3, 1, 1, ConvKind::NORMAL, 2046, 2048, {1, 4096, 2048, 8}},
      {"3 x 3 over 2049 columns", 3, 1, 1, ConvKind::NORMAL, 2046, 2040, {1, 4096, 2049, 8}},
      {"3 x 3 at stride 2 over 2048 rows", 3, 2, 1, ConvKind::NORMAL, 2048, 1016, {1, 2048, 4096, 8}},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      auto march = MakeMarchConfig(row.code);
      ConvShape shape;
      shape.input = c.map;
      shape.output = c.map;
      shape.kernel = {c.kernel, c.kernel};
      shape.stride = {c.stride, c.stride};
      auto conv = MakeConv(shape);
      conv->conv_type = c.kind;
      conv->dilation = {c.dilation, c.dilation};
      conv->inputs[0]->attributes->layout = LAYOUT_NHCW_8W4C;
      conv->outputs[0]->attributes->layout = LAYOUT_NHCW_8W4C;
      conv->inputs[1]->attributes->layout = LAYOUT_NCHW_8N4C;
      const T4<uint32_t> size = march->DetermineMaxOutputRoi(*conv).size;
      EXPECT_EQ(size.h, c.h) << row.name << ": " << c.name;
      EXPECT_EQ(size.w, c.w) << row.name << ": " << c.name;
    }
  }
}

// A resize whose input's channel step passes 9 bits takes 4 channels at a time. An input the layer
// groups cut to the regions an instruction reads is never held that wide in a tile, and keeps its
// channels whatever its width.
TEST(DetermineMaxOutputRoiTest, FirstGenerationResizeOfAWideMapTakesFourChannels) {
  struct Case {
    const char* name;
    uint32_t width;
    bool limited;
    uint32_t c;
  };
  const Case kCases[] = {
      {"511 blocks", 4088, false, 2048},
      {"512 blocks", 4096, false, 4},
      {"512 blocks, limited", 4096, true, 2048},
      {"1024 blocks, limited", 8192, true, 2048},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      auto march = MakeMarchConfig(row.code);
      const auto bits = static_cast<int32_t>(march->roi_resize_precision_bits);
      auto in = MakeFeature("in", {1, 4, c.width, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
      in->attributes->limit_input_size = c.limited;
      auto resize = std::make_shared<RoiResizeInst>(
          "reorder", in, MakeFeature("out", {1, 4, c.width, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_16W16C),
          HwPair<int32_t>{0, 0}, HwPair<int32_t>{4, static_cast<int32_t>(c.width)},
          HwPair<int32_t>{1 << bits, 1 << bits}, HwPair<int32_t>{bits, bits}, 0, 0);
      EXPECT_EQ(march->DetermineMaxOutputRoi(*resize).size.c, c.c) << row.name << ": " << c.name;
    }
  }
}

// An upscaling by two that starts half a column before its input, as a pooling's input is
// upscaled: the widest tile it may write reads the column before its first one as well, and still
// fits the resizer's input width (a map of 2048 columns once stopped here as too wide).
TEST(DetermineMaxOutputRoiTest, FirstGenerationUpscalingFromHalfAColumnBeforeFitsItsInput) {
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    const auto bits = static_cast<int32_t>(march->roi_resize_precision_bits);
    const int32_t half = 1 << (bits - 1);
    auto resize = std::make_shared<RoiResizeInst>(
        "upscale", MakeFeature("in", {1, 4, 2048, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C),
        MakeFeature("out", {1, 8, 4096, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C), HwPair<int32_t>{-half, -half},
        HwPair<int32_t>{8, 4096}, HwPair<int32_t>{half, half}, HwPair<int32_t>{bits, bits}, 1, 0);
    const Roi region = march->DetermineMaxOutputRoi(*resize);
    ASSERT_LT(region.size.w, 4096u) << row.name;
    Roi written = resize->GetOutputWrittenRoi();
    written.size.w = region.size.w;
    const Roi read = resize->InferInputRoisBackward({written}).at(0);
    const uint32_t most = row.code == kMarchQ7 ? 2043 : 2048;
    const uint32_t block = resize->GetInput()->GetAlignmentDim().w;
    EXPECT_LE(read.size.w + block - 1, most) << row.name;
  }
}

TEST(DetermineMaxOutputRoiTest, FirstGenerationElementwiseSearchNarrowsW) {
  const struct {
    const char* name;
    uint32_t code;
    uint32_t want_w;
  } kCases[] = {{"velna", kMarchQ7, 244}, {"velna2", kMarchQ7A, 252}};
  for (const auto& c : kCases) {
    auto march = MakeMarchConfig(c.code);
    auto a = MakeFeature("a", {1, 4, 300, 8});
    auto b = MakeFeature("b", {1, 4, 300, 8});
    auto out = MakeFeature("out", {1, 4, 300, 8});
    auto mul = MakeElementwiseInst("mul", ElementwiseInst::MUL, {a, b}, out);
    mul->mode = 9;
    const Roi region = march->DetermineMaxOutputRoi(*mul);
    EXPECT_EQ(region.size.w, c.want_w) << c.name;
  }
}

// A shuffle that does not move whole groups of 4 channels is computed, with one input (before its
// lowering chose a form) and with the seven of its two convolution steps alike.
TEST(DetermineMaxOutputRoiTest, FirstGenerationComputedShuffles) {
  const T4<uint32_t> dims{1, 14, 14, 232};
  std::vector<int32_t> order(dims.c);
  for (uint32_t i = 0; i < dims.c; ++i) order[i] = static_cast<int32_t>(i % 2 * (dims.c / 2) + i / 2);
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    auto shuffle = std::make_shared<ShuffleInst>("shuffle", MakeFeature("x", dims, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C),
                                                 MakeFeature("y", dims, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C), order);
    const T4<uint32_t> want{kUnlimited, 2048, 2048, 2048};
    EXPECT_EQ(march->DetermineMaxOutputRoi(*shuffle).size, want) << row.name << ": one input";
    const T4<uint32_t> spread{1, 14, 14, 4 * 240};
    shuffle->inputs.push_back(MakeFeature("f1", spread, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C));
    shuffle->inputs.push_back(MakeFeature("f2", spread, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C));
    shuffle->inputs.push_back(march_test::MakeTensor("w1", kTensorWeight, {64, 1, 1, 16}));
    shuffle->inputs.push_back(march_test::MakeTensor("b1", kTensorBias, {64, 1, 1, 1}, ELEMENT_TYPE_INT32));
    shuffle->inputs.push_back(march_test::MakeTensor("w2", kTensorWeight, {8, 1, 1, 32}));
    shuffle->inputs.push_back(march_test::MakeTensor("b2", kTensorBias, {8, 1, 1, 1}, ELEMENT_TYPE_INT32));
    EXPECT_EQ(march->DetermineMaxOutputRoi(*shuffle).size, want) << row.name << ": seven inputs";
  }
}

TEST(DetermineMaxOutputRoiDeathTest, FirstGenerationRefusals) {
  auto march = MakeMarchConfig(kMarchQ7A);
  EXPECT_DEATH(march->DetermineMaxOutputRoi(*MakeKindInst(CHECK, {1, 8, 8, 16})),
               "inst type should not appear in scheduling");
  EXPECT_DEATH(march->DetermineMaxOutputRoi(*MakeKindInst(81, {1, 8, 8, 16})), "zero size Roi not allowed");
}

TEST(DetermineMaxOutputRoiTest, SecondGenerationRegionsByType) {
  struct Case {
    const char* name;
    int32_t type;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"conv", CONV, {kUnlimited, 4096, 4096, 8192}},
      {"reorder", REORDER, {kUnlimited, 4096, 4096, 8192}},
      {"elementwise", ELEMENTWISE, {kUnlimited, 4096, 4096, 8192}},
      {"lut", LUT, {kUnlimited, 4096, 4096, 8192}},
      {"channel max", CHANNEL_MAX, {8192, 4096, 4096, 8192}},
      {"channel sum", CHANNELSUM, {8192, 4096, 4096, 8192}},
      {"sum", SUM, {8192, 4096, 4096, 8192}},
      {"matrix multiply", MATRIX_MULTIPLY, {kUnlimited, kUnlimited, kUnlimited, kUnlimited}},
      {"store", STORE, {kUnlimited, kUnlimited, kUnlimited, kUnlimited}},
  };
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      EXPECT_EQ(march->DetermineMaxOutputRoi(*MakeKindInst(c.type, {1, 8, 8, 16})).size, c.want)
          << row.name << ": " << c.name;
    }
  }
}

TEST(DetermineMaxOutputRoiTest, FirstGenerationDdrAndComputeLimits) {
  // NHWC_NATIVE blocks are 1 x 1 x 1 x 1: the DDR limit is (1, 2048, 2048, 128).
  const T4<uint32_t> ddr{1, 2048, 2048, 128};
  struct Case {
    const char* name;
    int32_t type;
    bool view;
    T4<uint32_t> velna;
    T4<uint32_t> velna2;
  };
  const Case kCases[] = {
      {"fetch roi", FETCH_ROI, false, ddr, ddr},
      {"crop", CROP, false, ddr, ddr},
      {"space to batch", SPACE_TO_BATCH, false, ddr, ddr},
      {"concat split in DDR", CONCAT_SPLIT, false, {1, 2048, 2048, kUnlimited}, {1, 2048, 2048, kUnlimited}},
      {"concat split as a view",
       CONCAT_SPLIT,
       true,
       {kUnlimited, kUnlimited, kUnlimited, kUnlimited},
       {kUnlimited, kUnlimited, kUnlimited, kUnlimited}},
      {"border interpolate: the smaller of both", BORDER_INTERPOLATE, false, {1, 2048, 2043, 128}, ddr},
      {"reorder", REORDER, false, {1, kUnlimited, kUnlimited, kUnlimited}, {1, kUnlimited, kUnlimited, kUnlimited}},
  };
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      auto in = MakeFeature("in", {1, 8, 8, 16});
      auto out = MakeFeature("out", {1, 8, 8, 16});
      const KindInst inst(c.type, {in}, {out}, c.view);
      EXPECT_EQ(march->DetermineMaxOutputRoi(inst).size, row.code == kMarchQ7 ? c.velna : c.velna2)
          << row.name << ": " << c.name;
    }
  }
}

TEST(DetermineMaxOutputRoiTest, LoadsOfModelInputsTakeOneBatchElement) {
  struct Case {
    const char* name;
    int32_t region;
    int32_t source;
    T4<uint32_t> first;
    T4<uint32_t> second;
  };
  const Case kCases[] = {
      {"intermediate tensor",
       kFeatureNormal,
       kInputFromDdr,
       {kUnlimited, kUnlimited, kUnlimited, kUnlimited},
       {kUnlimited, 8192, 8192, 8192}},
      {"model input from DDR",
       kFeatureModelInput,
       kInputFromDdr,
       {1, kUnlimited, kUnlimited, kUnlimited},
       {1, 8192, 8192, 8192}},
      {"model input from the pyramid",
       kFeatureModelInput,
       kInputFromPyramid,
       {1, kUnlimited, 2048, kUnlimited},
       {1, 4096, 4096, 8192}},
  };
  for (const Case& c : kCases) {
    for (uint32_t code : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E, kMarchV3S}) {
      auto march = MakeMarchConfig(code);
      auto load = MakeKindInst(LOAD, {2, 8, 8, 16});
      load->outputs[0]->attributes->region = c.region;
      load->outputs[0]->attributes->input_source = c.source;
      EXPECT_EQ(march->DetermineMaxOutputRoi(*load).size, march->IsV31Family() ? c.second : c.first) << c.name;
    }
  }
}

TEST(DetermineMaxOutputRoiTest, SecondGenerationShuffleByElementBytes) {
  struct Case {
    const char* name;
    uint32_t element_type;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"int8", ELEMENT_TYPE_INT8, {kUnlimited, 2048, 65536, 1024}},
      {"int16", ELEMENT_TYPE_INT16, {kUnlimited, 2048, 32768, 1024}},
      {"int4", ELEMENT_TYPE_INT4, {kUnlimited, 4096, 4096, 8192}},
  };
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      EXPECT_EQ(march->DetermineMaxOutputRoi(*MakeKindInst(SHUFFLE, {1, 8, 8, 16}, c.element_type)).size, c.want)
          << row.name << ": " << c.name;
    }
  }
}

// A doraq configuration with sparse convolution switched on or off.
std::unique_ptr<V31Config> MakeSparseMarch(bool enabled) {
  auto march = std::make_unique<V31Config>(kMarchV31);
  march->conv_config.conv_switches[0] = enabled;
  return march;
}

std::shared_ptr<Tensor> MakeInt8Weight(const T4<uint32_t>& dims, const std::vector<int8_t>& per_position) {
  auto weight = march_test::MakeTensor("w", kTensorWeight, dims);
  std::vector<int8_t> data;
  for (uint32_t p = 0; p < dims.n * dims.h * dims.w; ++p)
    data.insert(data.end(), per_position.begin(), per_position.end());
  weight->SetData(std::move(data));
  return weight;
}

TEST(EvaluateInstPerformanceTest, SecondGenerationWeightOutsideEverySeriesMayRunSparse) {
  // Two of every four weight values are zero: the sparse mode is open to a weight without a
  // series layout, and closed to one in a dense series.
  auto march = MakeSparseMarch(true);
  ConvShape shape;
  shape.input = {1, 16, 64, 32};
  shape.output = {1, 16, 64, 32};
  const auto priced = [&](uint32_t weight_layout) {
    auto conv = MakeConv(shape);
    conv->conv_type = ConvKind::NORMAL;
    Tensor& weight = *conv->inputs[1];
    std::vector<int8_t> data;
    for (uint32_t i = 0; i < 32 * 3 * 3 * 32 / 4; ++i) data.insert(data.end(), {1, 0, 2, 0});
    weight.SetData(std::move(data));
    weight.attributes->layout = weight_layout;
    return march->EvaluateInstPerformance(*conv)->cost;
  };
  const uint64_t none = priced(LAYOUT_NUM);
  EXPECT_EQ(priced(LAYOUT_NHWC_NATIVE), none);
  EXPECT_LT(none, priced(march->GetLayoutBySeries(V31Config::L_16N_8C, 8))) << "the sparse mode is the cheaper";
}

TEST(IsWeightSparseTest, TwoOfEveryFourValuesMustBeZero) {
  struct Case {
    const char* name;
    bool enabled;
    uint32_t c;
    std::vector<int8_t> values;
    bool want;
  };
  const Case kCases[] = {
      {"two zeros in every run", true, 8, {1, 0, 2, 0, 0, 3, 0, 4}, true},
      {"a run with three non-zero values", true, 8, {1, 5, 2, 0, 0, 3, 0, 4}, false},
      {"a short last run is filled with zeros", true, 6, {1, 0, 2, 0, 7, 9}, true},
      {"one channel is never sparse", true, 1, {0}, false},
      {"sparse convolution switched off", false, 8, {1, 0, 2, 0, 0, 3, 0, 4}, false},
  };
  for (const Case& c : kCases) {
    auto march = MakeSparseMarch(c.enabled);
    EXPECT_EQ(march->IsWeightSparse(*MakeInt8Weight({2, 3, 3, c.c}, c.values)), c.want) << c.name;
  }
  // Every position is tested: one dense run at the last position of 18 makes the weight dense.
  auto march = MakeSparseMarch(true);
  auto weight = MakeInt8Weight({2, 3, 3, 8}, {1, 0, 2, 0, 0, 3, 0, 4});
  std::vector<int8_t> values = weight->GetData<int8_t>();
  values.at(values.size() - 4) = 5;  // the last run becomes 5, 3, 0, 4
  weight->SetData(std::move(values));
  EXPECT_FALSE(march->IsWeightSparse(*weight));
}

TEST(IsWeightSparseTest, Int4ValuesArePackedTwoToAByte) {
  auto march = MakeSparseMarch(true);
  auto make = [](const std::vector<int8_t>& values) {
    auto weight =
        march_test::MakeTensor("w", kTensorWeight, {1, 1, 1, static_cast<uint32_t>(values.size())}, ELEMENT_TYPE_INT4);
    std::vector<int4> data;
    for (int8_t v : values) data.push_back(int4{v});
    weight->SetData(std::move(data));
    return weight;
  };
  // Bytes (1, 0), (0, 0), (0, 2), (0, 0): two zero bytes of four.
  EXPECT_TRUE(march->IsWeightSparse(*make({1, 0, 0, 0, 0, 2, 0, 0})));
  // Bytes (1, 0), (0, 3), (0, 2), (0, 0): one zero byte.
  EXPECT_FALSE(march->IsWeightSparse(*make({1, 0, 0, 3, 0, 2, 0, 0})));
}

TEST(IsWeightSparseDeathTest, OtherWeightTypesAreAnUnsupportedModel) {
  auto march = MakeSparseMarch(true);
  auto weight = march_test::MakeTensor("w", kTensorWeight, {1, 1, 1, 8}, ELEMENT_TYPE_INT16);
  EXPECT_EXIT(march->IsWeightSparse(*weight), ::testing::ExitedWithCode(1),
              "unsupported model: unexpected weight element type");
}

}  // namespace
}  // namespace qxdk
