// The second revision's Vmin workaround: estimates and categories, the reordering by estimated
// cycles, the SRAM save and restore copies, the padding to a cycle budget, and the rebuild of
// whole function calls, all timed by a deterministic analyzer that runs instructions one after
// the other.
#include "backend/assembler/q7_vmin_workaround.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/assembler/q7_assembler.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "hwmodel/tqf_records.h"
#include "inst/tensor.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk::testing {
namespace {

using namespace isa;  // NOLINT(build/namespaces): the instruction classes

constexpr const char* kEmptyInternalError = "internal error: \nPlease contact QXDK team";

// ---- A timing double: each instruction starts when the one before it ends ----
using CostFn = std::function<uint64_t(const BInst&)>;

uint64_t DefaultCost(const BInst& inst) {
  const uint32_t opcode = inst.GetOpcode();
  if (opcode == 7 || (opcode >= 32 && opcode <= 41 && opcode != 39)) {
    return static_cast<uint64_t>(EstimateInstCycles(inst));
  }
  return 1;
}

class SerialAnalyzer : public PerfAnalyzer {
 public:
  explicit SerialAnalyzer(CostFn cost) : PerfAnalyzer(MakeMarchConfig(kMarchQ7A)), cost_(std::move(cost)) {}
  void Run(const BInstList& insts, const std::string&, bool) override {
    records.clear();
    total = 0;
    for (const std::shared_ptr<BInst>& inst : insts) {
      const uint64_t cost = cost_(*inst);
      auto record = std::make_unique<TQFForPerf>(1, inst, cost, 0, 0, 0.0, "", TQFResourceMap{});
      record->SetFirstOffset(total);
      total += cost;
      records.push_back(std::move(record));
    }
  }
  uint64_t total = 0;

 private:
  CostFn cost_;
};

Q7PerfModel SerialModel(CostFn cost = DefaultCost) {
  Q7PerfModel model;
  model.make_analyzer = [cost](uint32_t) { return std::make_shared<SerialAnalyzer>(cost); };
  model.analyze = [](const PerfAnalyzer& analyzer) {
    return SegmentPerformance{dynamic_cast<const SerialAnalyzer&>(analyzer).total, 0};
  };
  return model;
}

// ---- Hand-built instructions: every field 0 but those given ----
template <typename T>
std::shared_ptr<T> Make(std::initializer_list<std::pair<size_t, uint32_t>> values = {}) {
  auto inst = std::make_shared<T>();
  for (size_t i = 0; i < T::kFieldCount; ++i) inst->SetFieldValue(i, 0);
  for (const auto& [index, value] : values) inst->SetFieldValue(index, value);
  return inst;
}

constexpr size_t kCompKcp = 11;
constexpr size_t kLayerType = 12;

std::shared_ptr<Q7AConv> Conv(uint32_t mode) { return Make<Q7AConv>({{kCompKcp, mode}}); }
std::shared_ptr<Q7AReorder> BlockReorder(uint32_t rows, uint32_t row = 0) {
  return Make<Q7AReorder>({{2, rows - 1}, {3, row}, {5, 1}});
}
std::shared_ptr<Q7ACheck> CheckOf(uint32_t unit) { return Make<Q7ACheck>({{unit, 1}}); }

// The four settings a convolution carries, then the convolution.
BInstList ConvGroup(const std::shared_ptr<Q7AConv>& conv) {
  return {Make<Q7ASetFeatureAddr>(), Make<Q7ASetConvAddr>(), Make<Q7ASetFeature>(), Make<Q7ASetOutput>(), conv};
}

BInstList Concat(std::initializer_list<BInstList> parts) {
  BInstList all;
  for (const BInstList& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

size_t CountOpcode(const BInstList& insts, uint32_t opcode) {
  return static_cast<size_t>(std::count_if(insts.begin(), insts.end(),
                                           [&](const std::shared_ptr<BInst>& b) { return b->GetOpcode() == opcode; }));
}

// ---- Estimates and categories ----

TEST(VminEstimateTest, EstimatesAndCategoriesByOpcodeAndMode) {
  struct Case {
    std::shared_ptr<BInst> inst;
    int cycles;
    int category;
  };
  const Case cases[] = {
      {Make<Q7AFetchResizedImage>(), 200, 4},
      {Make<Q7ALoad>(), 200, 4},
      {Make<Q7ALoadPyramid>(), 200, 4},
      {Make<Q7AStore>(), 250, 4},
      {Make<Q7ARoiResize>(), 250, 4},
      {Make<Q7AReorder>(), 275, 4},
      {BlockReorder(4), 770, 0},
      {Make<Q7AFetchRoi>(), 300, 4},
      {Make<Q7APooling>(), 300, 4},
      {Make<Q7APostProcess>(), 300, 4},
      {Conv(0), 750, 1},
      {Conv(1), 2000, 3},
      {Conv(2), 1150, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateInstCycles(*c.inst), c.cycles) << c.inst->GetOpcode();
    EXPECT_EQ(GetVminCategory(*c.inst), c.category) << c.inst->GetOpcode();
  }
  EXPECT_EQ(GetVminCategory(*Make<Q7ASetOutput>()), 4);
}

TEST(VminEstimateDeathTest, ValuesWithoutAnEstimate) {
  EXPECT_DEATH(EstimateInstCycles(*Make<Q7ACheck>()), "unreachable");
  EXPECT_DEATH(EstimateInstCycles(*Conv(3)), "unreachable");
  EXPECT_DEATH(GetVminCategory(*Conv(3)), "unreachable");
  EXPECT_DEATH(GetVminCategory(*Make<Q7ACheck>()), kEmptyInternalError);
}

// ---- Reordering ----

TEST(ReorderByEstimatedCyclesTest, CheaperGroupsFirstEachWithItsSettings) {
  auto set_a = Make<Q7ASetFeature>();
  auto set_b = Make<Q7ASetFeature>();
  auto conv = Conv(1);
  auto pooling = Make<Q7APooling>();
  auto ret = Make<Q7AReturn>();
  EXPECT_EQ(ReorderByEstimatedCycles({set_a, conv, set_b, pooling, ret}),
            (BInstList{set_b, pooling, set_a, conv, ret}));

  // A pass-through instruction keeps its place among the slots: the Pooling group takes the
  // Conv's slot before the Nop.
  auto nop = Make<Q7ANop>();
  auto normal = Conv(0);
  EXPECT_EQ(ReorderByEstimatedCycles({set_a, normal, nop, set_b, pooling, ret}),
            (BInstList{set_b, pooling, nop, set_a, normal, ret}));

  // 750 < 770 < 1150, whatever the input order; each synchronisation point closes a window.
  auto reorder = BlockReorder(4);
  auto depthwise = Conv(2);
  auto check = CheckOf(4);
  EXPECT_EQ(ReorderByEstimatedCycles({depthwise, reorder, normal, check, pooling, ret}),
            (BInstList{normal, reorder, depthwise, check, pooling, ret}));

  // A setting before a FetchResizedImage goes just before it.
  auto set_output = Make<Q7ASetOutput>();
  auto fetch = Make<Q7AFetchResizedImage>();
  EXPECT_EQ(ReorderByEstimatedCycles({set_output, fetch}), (BInstList{set_output, fetch}));

  // Only pass-through and synchronisation instructions: unchanged.
  const BInstList plain = {nop, Make<Q7ALoadPyramid>(), check, nop, ret};
  EXPECT_EQ(ReorderByEstimatedCycles(plain), plain);
}

TEST(ReorderByEstimatedCyclesTest, EqualGroupsKeepTheInputOrderWhereverTheyLive) {
  // The same list twice, its poolings allocated in both orders, so that one list has them at
  // rising and the other at falling addresses.
  for (const bool reversed : {false, true}) {
    std::shared_ptr<Q7APooling> first;
    std::shared_ptr<Q7APooling> second;
    if (reversed) {
      second = Make<Q7APooling>();
      first = Make<Q7APooling>();
    } else {
      first = Make<Q7APooling>();
      second = Make<Q7APooling>();
    }
    auto s1 = Make<Q7ASetFeature>();
    auto s2 = Make<Q7ASetFeature>();
    auto check = CheckOf(3);
    const BInstList list = {s1, first, s2, second, check};
    EXPECT_EQ(ReorderByEstimatedCycles(list), list) << reversed;
  }
}

class OpcodeOnly : public BInst {
 public:
  explicit OpcodeOnly(uint32_t opcode) : opcode_(opcode) {}
  uint32_t GetInstKind() const override { return 1; }
  uint32_t GetOpcode() const override { return opcode_; }
  std::string GetName() const override { return "odd"; }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t*) const override {}
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<OpcodeOnly>(*this); }

 private:
  uint32_t opcode_;
};

TEST(ReorderByEstimatedCyclesDeathTest, LostSettingsAndUnknownOpcodes) {
  EXPECT_DEATH(ReorderByEstimatedCycles({Make<Q7ASetOutput>(), Make<Q7AReturn>()}), kEmptyInternalError);
  EXPECT_DEATH(ReorderByEstimatedCycles({Make<Q7APooling>()}), kEmptyInternalError);
  // The same compute object twice in one window.
  auto pooling = Make<Q7APooling>();
  EXPECT_DEATH(ReorderByEstimatedCycles({pooling, Make<Q7ASetFeature>(), pooling, CheckOf(3)}), kEmptyInternalError);
  EXPECT_EQ(ReorderByEstimatedCycles({pooling, CheckOf(3), pooling, CheckOf(3)}).size(), 4u);
  EXPECT_EXIT(ReorderByEstimatedCycles({std::make_shared<OpcodeOnly>(39)}), ::testing::ExitedWithCode(2),
              "internal error: Invalid instruction\n\nPlease contact QXDK team\n");
}

// ---- Work buffers and copies ----

const Q7Q7AConfig& March() { return Q7March(true); }

// The two work buffers, placed at `offset` in the heap region, and a register table for it.
struct PlacedBuffers {
  WorkaroundBuffers buffers;
  RegisterIndexMap registers;
};

PlacedBuffers Placed(uint32_t offset = 4096, uint32_t reg = 3) {
  CompilerOptions on;
  on.vmin_workaround = 1;
  PlacedBuffers placed{Q7Assembler().GetWorkaroundBuffers(March(), on), {}};
  for (const auto& buffer : placed.buffers) buffer->attributes->ddr_index = static_cast<int32_t>(offset);
  RegisterRequirement heap;
  heap.kind = 4;
  placed.registers[heap] = reg;
  return placed;
}

TEST(FindWorkaroundBufferTest, OffsetAboveRegister) {
  const PlacedBuffers placed = Placed(4096, 3);
  EXPECT_EQ(FindWorkaroundBuffer(March(), placed.buffers, placed.registers, 0, 25600), (uint64_t{4096} << 32) | 3);
  EXPECT_EQ(FindWorkaroundBuffer(March(), placed.buffers, placed.registers, 1, 1048576), (uint64_t{4096} << 32) | 3);
}

TEST(FindWorkaroundBufferDeathTest, Refusals) {
  const PlacedBuffers placed = Placed();
  const WorkaroundBuffers doubled = {placed.buffers[1], placed.buffers[1]};
  struct Case {
    WorkaroundBuffers buffers;
    RegisterIndexMap registers;
    uint64_t min_bytes;
    const char* message;
  };
  const Case cases[] = {
      {{}, placed.registers, 1, "No buffer detected"},
      {doubled, placed.registers, 1, "Duplicate buffer detected"},
      {placed.buffers, {}, 1, "Register not found"},
      {placed.buffers, placed.registers, 1048577, "Buffer too small"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(FindWorkaroundBuffer(March(), c.buffers, c.registers, 1, c.min_bytes), ::testing::ExitedWithCode(2),
                std::string("internal error: ") + c.message + "\n\nPlease contact QXDK team\n");
  }
}

SramRange OneGroup() { return SramRange(64, 2048, 0, 1); }

TEST(SramBufferCopyTest, AWrappingRunIsCopiedInTwoPieces) {
  // 100 rows from 30 rows before the end of the range: 30 rows, then 70 from the range's start.
  const BInstList save = MakeSramToBufferCopy(March(), OneGroup(), SramPosition(0, 2018), 100, 3, 4096);
  const BInstList restore = MakeBufferToSramCopy(March(), OneGroup(), SramPosition(0, 2018), 100, 3, 4096);
  ASSERT_EQ(Opcodes(save), (std::vector<uint32_t>{1, 34, 8, 1, 34, 8}));
  ASSERT_EQ(Opcodes(restore), (std::vector<uint32_t>{1, 32, 8, 1, 32, 8}));
  ExpectComplete(save, true);
  ExpectComplete(restore, true);
  for (const BInstList* list : {&save, &restore}) {
    const BInstList& l = *list;
    EXPECT_EQ(Field(l[0], 1), 3u);
    EXPECT_EQ(Field(l[0], 2), 30u * 4 * 64);
    EXPECT_EQ(Field(l[0], 3), 4096u);
    EXPECT_EQ(Field(l[3], 2), 70u * 4 * 64);
    EXPECT_EQ(Field(l[3], 3), 4096u + 30 * 4 * 64);
  }
  // The store's row, slice group and slice-step code; the load's.
  EXPECT_EQ(Field(save[1], 1), 2018u);
  EXPECT_EQ(Field(save[1], 2), 0u);
  EXPECT_EQ(Field(save[1], 4), 2u);
  EXPECT_EQ(Field(save[4], 1), 0u);
  EXPECT_EQ(Field(restore[1], 0), 2018u);
  EXPECT_EQ(Field(restore[1], 3), 2u);
  EXPECT_EQ(Field(restore[4], 0), 0u);
  // Each check waits for the store or the load alone.
  for (uint32_t unit = 0; unit < 10; ++unit) {
    EXPECT_EQ(Field(save[2], unit), unit == 7 ? 1u : 0u);
    EXPECT_EQ(Field(restore[2], unit), unit == 9 ? 1u : 0u);
  }

  // Without a wrap: one piece; no rows: nothing.
  EXPECT_EQ(Opcodes(MakeSramToBufferCopy(March(), OneGroup(), SramPosition(0, 100), 100, 3, 0)),
            (std::vector<uint32_t>{1, 34, 8}));
  EXPECT_TRUE(MakeBufferToSramCopy(March(), OneGroup(), SramPosition(0, 100), 0, 3, 0).empty());
}

TEST(SramBufferCopyDeathTest, ASliceStepWithoutACode) {
  EXPECT_EXIT(MakeSramToBufferCopy(March(), SramRange(16, 2048, 0, 1), SramPosition(0, 0), 4, 3, 0),
              ::testing::ExitedWithCode(2), "internal error: Invalid range\n");
}

// ---- Padding ----

// A Reorder costs 15 cycles a row less one, everything else one cycle: a 100-row dummy with its
// check takes 1500 cycles.
uint64_t RowCost(const BInst& inst) {
  if (inst.GetOpcode() == Q7AReorder::kOpcode) return 15 * (dynamic_cast<const Q7AReorder&>(inst).GetParam2() + 1) - 1;
  return 1;
}

TEST(PadToCycleBudgetTest, WholeCopiesThenOneShrunkCopy) {
  const Q7PerfModel model = SerialModel(RowCost);
  const BInstList dummy = {BlockReorder(100), CheckOf(6)};
  ASSERT_EQ(EstimateListCycles(model, kMarchQ7A, dummy), 1500);
  const BInstList padded = PadReorderToCycleBudget(model, dummy, 4000, -1, kMarchQ7A);
  ASSERT_EQ(Opcodes(padded), (std::vector<uint32_t>{35, 8, 35, 8, 35, 8}));
  for (const std::shared_ptr<BInst>& inst : padded) {
    EXPECT_NE(inst, dummy[0]);
    EXPECT_NE(inst, dummy[1]);
  }
  EXPECT_EQ(Field(padded[0], 2), 99u);
  EXPECT_EQ(Field(padded[2], 2), 99u);
  // The smallest row count whose copy still covers the 1000 cycles left: 67 rows, 1005 cycles.
  EXPECT_EQ(Field(padded[4], 2), 66u);
  EXPECT_EQ(EstimateListCycles(model, kMarchQ7A, {padded[4], padded[5]}), 1005);
  EXPECT_EQ(Field(dummy[0], 2), 99u);  // the dummy itself is not changed

  // A budget of exactly two copies; a dummy longer than the budget; a limit of one copy.
  EXPECT_EQ(PadReorderToCycleBudget(model, dummy, 3000, -1, kMarchQ7A).size(), 4u);
  const BInstList single = PadReorderToCycleBudget(model, dummy, 1000, -1, kMarchQ7A);
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(Field(single[0], 2), 66u);
  EXPECT_EQ(PadReorderToCycleBudget(model, dummy, 4000, 0, kMarchQ7A).size(), 2u);
}

TEST(PadToCycleBudgetTest, ConvDummiesShrinkTheirOutputOrKernelGroups) {
  // The output height drives a depthwise dummy; the kernel groups a fully connected one.
  const Q7PerfModel model = SerialModel([](const BInst& inst) -> uint64_t {
    if (const auto* out = dynamic_cast<const Q7ASetOutput*>(&inst)) return 10 * (out->GetParam8() + 1);
    if (const auto* conv = dynamic_cast<const Q7AConv*>(&inst)) return 10 * (conv->GetKernelBatchKM1() + 1);
    return 1;
  });
  auto set_output = Make<Q7ASetOutput>({{8, 99}});
  const BInstList depthwise = {set_output, Conv(2), CheckOf(4)};  // 1000 + 10 + 1
  const BInstList padded = PadToCycleBudget(model, depthwise, 1500, -1, kMarchQ7A);
  ASSERT_EQ(padded.size(), 6u);
  // 489 cycles left: 48 rows give 480 + 11, the fewest that cover them.
  EXPECT_EQ(Field(padded[3], 8), 47u);

  auto fc = Make<Q7AConv>({{kCompKcp, 1}, {6, 99}});
  const BInstList fully_connected = {Make<Q7ASetOutput>(), fc, CheckOf(4)};  // 10 + 1000 + 1
  const BInstList fc_padded = PadToCycleBudget(model, fully_connected, 1500, -1, kMarchQ7A);
  ASSERT_EQ(fc_padded.size(), 6u);
  // 489 cycles left: 48 groups give 480 + 11.
  EXPECT_EQ(Field(fc_padded[4], 6), 47u);
}

TEST(PadToCycleBudgetDeathTest, ADummyOfNoCycles) {
  const Q7PerfModel model = SerialModel([](const BInst&) -> uint64_t { return 0; });
  EXPECT_EXIT(PadReorderToCycleBudget(model, {BlockReorder(100), CheckOf(6)}, 4000, -1, kMarchQ7A),
              ::testing::ExitedWithCode(2), "internal error: \n\nPlease contact QXDK team\n");
}

// ---- Rebuilding whole function calls ----

class Q7AssembleInstsTest : public ::testing::Test {
 protected:
  BInstList Rebuild(const BInstList& insts) {
    ::testing::internal::CaptureStdout();
    BInstList result = assembler_.AssembleInsts(March(), insts, placed_.buffers, placed_.registers);
    stdout_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  Q7Assembler assembler_{SerialModel()};
  PlacedBuffers placed_ = Placed();
  std::string stdout_;
};

TEST_F(Q7AssembleInstsTest, FirstChipListsPassUnchangedAndSilent) {
  const BInstList list = {std::make_shared<Q7SetOutput>(), std::make_shared<Q7Return>()};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(assembler_.AssembleInsts(Q7March(false), list, {}, {}), list);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(Q7AssembleInstsTest, WithoutConvOrReorderSettingsMoveToTheirComputeAndOneLineIsWritten) {
  auto set_feature = Make<Q7ASetFeature>();
  auto pooling = Make<Q7APooling>();
  auto check = CheckOf(3);
  auto ret = Make<Q7AReturn>();
  EXPECT_EQ(Rebuild({set_feature, pooling, check, ret}), (BInstList{set_feature, pooling, check, ret}));
  EXPECT_EQ(stdout_, "Vmin WorkAround:  Orig cycles: 303 New cycles: 303 Comparison: 100%\n");
}

TEST_F(Q7AssembleInstsTest, ADepthwiseConvAfterAPoolingIsPaddedToItsBudget) {
  auto pooling = Make<Q7APooling>();
  auto conv = Conv(2);
  const BInstList group = ConvGroup(conv);
  const BInstList out =
      Rebuild(Concat({{Make<Q7ASetFeature>(), pooling, CheckOf(3)}, group, {CheckOf(4), Make<Q7AReturn>()}}));
  // Six whole dummies of 1155 cycles and a seventh that the estimate cannot shrink.
  EXPECT_EQ(CountOpcode(out, Q7AConv::kOpcode), 8u);
  const auto real = std::find(out.begin(), out.end(), std::shared_ptr<BInst>(conv));
  ASSERT_NE(real, out.end());
  const BInstList dummies(out.begin() + 3, real - 4);
  ASSERT_EQ(dummies.size(), 7u * 6);
  uint64_t cycles = 0;
  for (const auto& d : dummies) cycles += DefaultCost(*d);
  EXPECT_GE(cycles, 8000u);
  EXPECT_LT(cycles - 1155, 8000u);
  // The real Conv follows its own settings, and every dummy is a fresh object.
  EXPECT_EQ(BInstList(real - 4, real + 1), group);
  for (const auto& d : dummies) EXPECT_EQ(std::find(group.begin(), group.end(), d), group.end());
  EXPECT_NE(stdout_.find("Vmin WorkAround: "), std::string::npos);
  EXPECT_EQ(std::count(stdout_.begin(), stdout_.end(), '\n'), 1);
}

TEST_F(Q7AssembleInstsTest, ASuminInPlaceConvSavesTheRowsItsDummiesOverwrite) {
  // A depthwise sumin-in-place Conv writing 20 rows a channel step from row 10 of slice group 0:
  // its dummies work on the 20 rows before, which wrap to the end of the range.
  auto conv = Make<Q7AConv>({{kCompKcp, 2}, {kLayerType, 1}});
  const BInstList group = {Make<Q7ASetFeatureAddr>({{5, 10}}), Make<Q7ASetConvAddr>(), Make<Q7ASetFeature>(),
                           Make<Q7ASetOutput>({{5, 2}, {6, 7}, {7, 20}}), conv};
  const BInstList out = Rebuild(
      Concat({{Make<Q7ASetFeature>(), Make<Q7APooling>(), CheckOf(3)}, group, {CheckOf(4), Make<Q7AReturn>()}}));
  ASSERT_EQ(out.size(), 3u + 6 + 7 * 6 + 5 + 1 + 6 + 1);
  // The save list: rows 2038 to 2047, then 0 to 9, into the convolution buffer.
  EXPECT_EQ(Opcodes(BInstList(out.begin() + 3, out.begin() + 9)), (std::vector<uint32_t>{1, 34, 8, 1, 34, 8}));
  EXPECT_EQ(Field(out[3], 2), 10u * 4 * 64);
  EXPECT_EQ(Field(out[4], 1), 2038u);
  EXPECT_EQ(Field(out[7], 1), 0u);
  // Every dummy reads and writes those rows with no row or channel step.
  for (size_t d = 9; d < 9 + 42; d += 6) {
    EXPECT_EQ(Field(out[d], 5), 2038u);      // SetFeatureAddr: output row
    EXPECT_EQ(Field(out[d + 1], 6), 2038u);  // SetConvAddr: sumin row
    EXPECT_EQ(Field(out[d + 3], 6), 0u);
    EXPECT_EQ(Field(out[d + 3], 7), 0u);
  }
  // The real Conv keeps its own fields; the restore follows its check.
  EXPECT_EQ(BInstList(out.begin() + 51, out.begin() + 56), group);
  EXPECT_EQ(Field(group[3], 7), 20u);
  EXPECT_EQ(Opcodes(BInstList(out.begin() + 57, out.begin() + 63)), (std::vector<uint32_t>{1, 32, 8, 1, 32, 8}));
  EXPECT_EQ(Field(out[58], 0), 2038u);
  EXPECT_EQ(out.back()->GetOpcode(), 9u);
  ExpectComplete(out, true);
}

TEST_F(Q7AssembleInstsTest, ConvsOfTheSameCategoryOrNormalConvsGetNoDummies) {
  // The first depthwise Conv follows its settings and is padded; the second follows the first
  // on the timeline (checks take no place there).
  const BInstList two = Concat({ConvGroup(Conv(2)), {CheckOf(4), Conv(2), CheckOf(4), Make<Q7AReturn>()}});
  EXPECT_EQ(CountOpcode(Rebuild(two), Q7AConv::kOpcode), 7u + 2);
  const BInstList normal =
      Concat({{Make<Q7ASetFeature>(), Make<Q7APooling>(), CheckOf(3)}, ConvGroup(Conv(0)), {CheckOf(4)}});
  EXPECT_EQ(Rebuild(normal).size(), normal.size());
  // A Reorder without the 16-column flag is never padded.
  const BInstList plain_reorder = {Make<Q7APooling>(), CheckOf(3), Make<Q7AReorder>(), CheckOf(6)};
  EXPECT_EQ(Rebuild(plain_reorder).size(), plain_reorder.size());
}

TEST_F(Q7AssembleInstsTest, APendingStoreIsCheckedBeforeTheSaveListAndSkippedAtItsPlace) {
  auto set_ddr = Make<Q7ASetDdrAddr>();
  auto store = Make<Q7AStore>();
  auto reorder = BlockReorder(10);
  auto store_check = CheckOf(7);
  auto reorder_check = CheckOf(6);
  auto ret = Make<Q7AReturn>();
  const BInstList out = Rebuild({set_ddr, store, reorder, store_check, reorder_check, ret});
  ASSERT_EQ(Opcodes(out),
            (std::vector<uint32_t>{1, 34, 8, 1, 34, 8, 35, 8, 35, 8, 35, 8, 35, 8, 35, 8, 35, 8, 35, 8, 1, 32, 8, 9}));
  EXPECT_EQ(out[0], set_ddr);
  EXPECT_EQ(out[1], store);
  EXPECT_EQ(out[2], store_check);
  EXPECT_EQ(out[18], reorder);
  EXPECT_EQ(out[19], reorder_check);
  EXPECT_EQ(out[23], ret);
  EXPECT_EQ(CountOpcode(out, 8), 10u);  // the store's check once, not twice
  // The save list: the 100 rows after the Reorder's 10 into the reorder buffer.
  EXPECT_EQ(Field(out[3], 1), 3u);
  EXPECT_EQ(Field(out[3], 2), 25600u);
  EXPECT_EQ(Field(out[3], 3), 4096u);
  EXPECT_EQ(Field(out[4], 1), 10u);
  // Each dummy runs over those rows.
  for (size_t i = 6; i < 18; i += 2) {
    EXPECT_EQ(Field(out[i], 3), 10u);
    EXPECT_EQ(Field(out[i], 2), 99u);
    EXPECT_EQ(Field(out[i + 1], 6), 1u);
  }
  // The restore comes back to the same rows once the Reorder's check has run.
  EXPECT_EQ(Field(out[20], 3), 4096u);
  EXPECT_EQ(Field(out[21], 0), 10u);
  ExpectComplete(out, true);
}

TEST_F(Q7AssembleInstsTest, DeathOfAReorderWhoseSavedRowsWrapOntoItsOwn) {
  // 2000 rows from row 0 of a 2048-row range: the 100 rows after them wrap onto rows 0 to 51.
  const BInstList list = {Make<Q7APooling>(), CheckOf(3), BlockReorder(2000), CheckOf(6), Make<Q7AReturn>()};
  EXPECT_EXIT(Rebuild(list), ::testing::ExitedWithCode(2), "internal error: Origin data is overwritten\n");
}

TEST_F(Q7AssembleInstsTest, DeathOfUnbalancedLists) {
  // A setting after the last compute instruction: the reordering loses it, the rebuild of the
  // reordered list refuses it.
  const BInstList trailing = {Make<Q7ASetFeature>(), Make<Q7APooling>(), CheckOf(3), Make<Q7ASetOutput>()};
  EXPECT_DEATH(Rebuild(trailing), kEmptyInternalError);
  EXPECT_EXIT(assembler_.RebuildWithVminWorkaround(March(), trailing, placed_.buffers, placed_.registers),
              ::testing::ExitedWithCode(2), "internal error: Unmatched inst detected\n");
  struct Case {
    BInstList list;
    const char* message;
  };
  const Case cases[] = {
      {{Make<Q7APooling>(), Make<Q7AReturn>()}, "Unconsumed pending async"},
      {{Make<Q7APooling>(), CheckOf(4)}, "Proper inst is not found"},
      {{Make<Q7APooling>(), Make<Q7APooling>(), CheckOf(3)}, "Multiple inst of the same type is found"},
      {{std::make_shared<OpcodeOnly>(39)}, "Invalid instruction"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(assembler_.RebuildWithVminWorkaround(March(), c.list, placed_.buffers, placed_.registers),
                ::testing::ExitedWithCode(2), std::string("internal error: ") + c.message + "\n")
        << c.message;
  }
}

}  // namespace
}  // namespace qxdk::testing
