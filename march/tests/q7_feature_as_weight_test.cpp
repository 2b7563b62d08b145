// The first generation's SRAM views (a placed feature, a region clone, a current view) and the
// transfer of a feature into the weight arrangement: the weight's placement, its store/load pairs
// for one, two and more slice groups, the refusals, and on the SRAM model that every target row
// holds its source row while no other byte changes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sram_range.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::MakePlacedQ7Feature;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The parameter is a march name, and rows and counts in the cases are resolved against that
// march's slice height, so one table of cases serves marches of different heights.
class Q7FeatureAsWeightTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
  int32_t height() const { return static_cast<int32_t>(config().slice_height); }
};

// gtest takes only letters, digits and underscores in these names and refuses duplicates. Whatever
// is not "Q7A" becomes "Q7", so a third march in the list would need a branch of its own here.
std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

// The four alignments are expected to agree: a view whose layout block differed from its
// load/store or stage block would fail here.
void ExpectAlignments(const Tensor& t, const std::string& block) {
  const TensorAttributes& a = *t.attributes;
  EXPECT_EQ(a.min_sram_layout_alignment.ToString(true), block);
  EXPECT_EQ(a.min_loadstore_alignment.ToString(true), block);
  EXPECT_EQ(a.stage_dim_a.ToString(true), block);
  EXPECT_EQ(a.inplace_alignment.ToString(true), block);
}

TEST_P(Q7FeatureAsWeightTest, SramFeatureTensorIsARootFeatureAtTheGivenPlace) {
  const SramRange range(8, config().slice_height, 24, 2);
  // Slice 32 is the first slice of the range's second 8-slice group (24 to 31, then 32 to 39), so
  // the position must be kept as given and not reset to the start of the range.
  const SramPosition position(32, 7);
  auto t = MakeSramFeatureTensor("placed", {1, 3, 10, 6}, position, range, {1, 1, 8, 4}, LAYOUT_NHCW_8W4C);
  EXPECT_TRUE(t->IsRoot());
  EXPECT_EQ(t->name, "placed");
  EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(t->GetTensorType(), kTensorFeature);
  EXPECT_EQ(t->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(t->GetRealDim().ToString(true), "1,3,10,6");
  // 8W4C rounds W up to 8 and C up to 4: 10 becomes 16 and 6 becomes 8, while N and H stay.
  EXPECT_EQ(t->GetAlignedDim().ToString(true), "1,3,16,8");
  EXPECT_EQ(t->attributes->ddr_dim.ToString(true), "1,3,16,8");
  EXPECT_EQ(t->GetLayout(), LAYOUT_NHCW_8W4C);
  EXPECT_TRUE(t->attributes->stage_flags[kLayoutDetermined]);
  ExpectAlignments(*t, "1,1,8,4");
  EXPECT_EQ(t->sram_range, range);
  EXPECT_EQ(t->sram_position, position);
}

TEST_P(Q7FeatureAsWeightTest, RegionClonesAndCurrentViewsReadTheSourcesStorage) {
  auto root = MakePlacedQ7Feature(config(), "src", {1, 4, 24, 8}, LAYOUT_NHCW_8W4C, 2);
  // The source is marked as a model output so that the checks for kFeatureNormal below prove that
  // a clone does not inherit the mark.
  root->SetAsModelOutput();
  auto child = root->CreateChild(Roi({0, 1, 8, 0}, {1, 2, 16, 8}));
  // The region is given in root coordinates. The child covers rows 1 to 2, columns 8 to 23 and
  // channels 0 to 7, so this is its last row, second 8-column block and second 4-channel block.
  const Roi region({0, 2, 16, 4}, {1, 1, 8, 4});

  auto clone = MakeRegionClone(config(), "q", region, child);
  EXPECT_TRUE(clone->IsRoot());
  EXPECT_EQ(clone->name, "Clone_q_1x1x8x4@[0,2,16,4]");
  EXPECT_EQ(clone->GetTensorType(), kTensorFeature);
  EXPECT_EQ(clone->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(clone->GetRealDim().ToString(true), "1,1,8,4");
  // The aligned extent is the child's, not the region's 8 x 4, because it describes how the rows
  // lie in the storage that the clone shares. An extent cut down to the region would step to the
  // wrong SRAM rows.
  EXPECT_EQ(clone->GetAlignedDim().ToString(true), "1,2,16,8");
  EXPECT_EQ(clone->attributes->ddr_dim.ToString(true), "1,2,16,8");
  EXPECT_EQ(clone->sram_range, root->sram_range);
  EXPECT_EQ(clone->sram_position, child->GetSramPositionOfRootCoord(config(), region.coord));
  EXPECT_EQ(root->GetFeatureType(), kFeatureModelOutput);

  auto current = MakeCurrentView(config(), child, region);
  EXPECT_TRUE(current->IsRoot());
  EXPECT_EQ(current->name, "CURRENT_src");
  EXPECT_EQ(current->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(current->GetRealDim().ToString(true), "1,1,8,4");
  EXPECT_EQ(current->GetAlignedDim().ToString(true), "1,2,16,8");
  EXPECT_EQ(current->sram_range, root->sram_range);
  EXPECT_EQ(current->sram_position, child->GetSramPositionOfRootCoord(config(), region.coord));

  // Weights and biases are read as working storage without their constant data.
  for (const int32_t kind : {kTensorWeight, kTensorBias}) {
    auto constant = march_test::MakeTensor("w", kind, {8, 1, 1, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
    constant->attributes->min_sram_layout_alignment = {1, 1, 8, 4};
    constant->attributes->min_loadstore_alignment = {1, 1, 8, 4};
    constant->SetAlignedDim({8, 1, 8, 4});
    constant->SetData(std::vector<int8_t>(32, 3));
    constant->sram_range = root->sram_range;
    constant->sram_position = root->sram_position;
    // Batch items 2 to 5 of the 8, so the name carries both the extent and a nonzero offset.
    auto buffer = MakeRegionClone(config(), "k", Roi({2, 0, 0, 0}, {4, 1, 1, 4}), constant);
    EXPECT_EQ(buffer->name, "Clone_k_4x1x1x4@[2,0,0,0]");
    EXPECT_EQ(buffer->GetTensorType(), kTensorSramBuffer) << kind;
    EXPECT_TRUE(buffer->GetData<int8_t>().empty()) << kind;
    // The constant keeps its 32 bytes: the clone leaves the data out without taking it from its
    // source.
    EXPECT_EQ(constant->GetData<int8_t>().size(), 32u);
  }

  // A constant feature's region is a feature that its load fills, without a DDR image of its own.
  auto literal = MakePlacedQ7Feature(config(), "six", {1, 4, 24, 8}, LAYOUT_NHCW_8W4C, 2);
  literal->SetTensorType(kTensorLiteralFeature);
  // 768 is 1 x 4 x 24 x 8, one byte for each element of the literal.
  literal->SetData(std::vector<int8_t>(768, 6));
  auto region_of_literal = MakeRegionClone(config(), "c", region, literal);
  EXPECT_EQ(region_of_literal->GetTensorType(), kTensorFeature);
  EXPECT_TRUE(region_of_literal->GetData<int8_t>().empty());
  EXPECT_EQ(literal->GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(literal->GetData<int8_t>(), std::vector<int8_t>(768, 6));
}

// One store/load pair: `count` units from `from` to `to` (slice, row).
struct Pair {
  // Rows may be negative and are then passed through ResolveRow. Slices are absolute SRAM slices.
  int32_t from_slice, from_row, to_slice, to_row;
  // A unit is 16 bytes, one row across four slices of 4 bytes each. It is resolved by
  // ResolveCount.
  uint32_t count;
};

struct TransferCase {
  const char* name;
  uint32_t groups;      // slice groups of the feature's range
  // Only zero or nonzero matters to the code: if nonzero, MakeTransferSource starts a 20-row range
  // at row y, and the tests count two groups whatever `groups` says.
  uint32_t range_row;   // row offset of the range in its first group
  int32_t y;            // the feature's row; negative: counted back from the slice height
  int32_t extra_units;  // the weight's 16-byte units beyond the slice height (see Units)
  // Empty when the weight can be read where the feature already lies.
  std::vector<Pair> want;
};

constexpr int32_t kX = 16;  // the feature's first slice

// The cases for a slice height H; rows and counts written as "H - 10" are given as -10 and
// resolved by Resolve.
std::vector<TransferCase> TransferCases() {
  // Feature group i starts at slice kX + 8i, and its place in the weight is kX + 4 + 4i. For group
  // 1 both are kX + 8, so it needs no pair. Group 2 moves from kX + 16 to kX + 12, and group 3
  // from kX + 24 to kX + 16. That last target is group 2's source, so the pairs must run in
  // ascending order or group 2 would be overwritten before it is read.
  return {
      {"one slice group", 1, 0, 7, -1000, {}},
      {"two groups: one pair", 2, 0, 5, -1000, {{kX, 5, kX + 4, 5, 1000}}},
      {"two groups from row H - 10: chunk 0 up to the slice end", 2, 0, -10, -1000, {{kX, -10, kX + 4, -10, 10}}},
      {"a range of 20 rows from row H - 10 spans two groups", 1, 1, -10, -1000, {{kX, -10, kX + 4, -10, 10}}},
      // Group 1 is never copied and its units are not counted off: 10 + H reach H + 20 units.
      {"three groups: chunk 0, then group 2 whole",
       3,
       0,
       -10,
       20,
       {{kX, -10, kX + 4, -10, 10}, {kX + 16, 0, kX + 12, 0, 0}}},
      {"four groups: the units run out in group 3",
       4,
       0,
       -10,
       20,
       {{kX, -10, kX + 4, -10, 10}, {kX + 16, 0, kX + 12, 0, 0}, {kX + 24, 0, kX + 16, 0, 10}}},
      {"five groups: the units run out in group 2", 5, 0, 0, 5, {{kX, 0, kX + 4, 0, 0}, {kX + 16, 0, kX + 12, 0, 5}}},
  };
}

// A row below 0 counts back from the slice height; a count of 0 stands for the slice height.
int32_t ResolveRow(int32_t row, int32_t height) { return row < 0 ? height + row : row; }
// Since 0 means a full slice, a pair cannot express an empty copy; a group that is not copied is
// left out of the list.
uint32_t ResolveCount(uint32_t count, int32_t height) { return count == 0 ? static_cast<uint32_t>(height) : count; }
// The weight's 16-byte units: 1000, or the slice height plus extra_units.
uint32_t Units(const TransferCase& c, int32_t height) {
  return c.extra_units == -1000 ? 1000u : static_cast<uint32_t>(height + c.extra_units);
}

// The feature's own 64 x 4 bytes are just 16 units, yet the cases expect 1000 and more: the length
// of a transfer follows from the weight's dims, not from the feature's extent.
std::shared_ptr<Tensor> MakeTransferSource(const Q7Q7AConfig& config, const TransferCase& c) {
  auto feature = MakeSramTensor("feature", {1, 1, 64, 4}, LAYOUT_NHCW_8W4C);
  const int32_t height = static_cast<int32_t>(config.slice_height);
  const int32_t y = ResolveRow(c.y, height);
  // With y = H - 10, the 20 rows take the last 10 rows of the first group and the first 10 of the
  // next, which makes two groups.
  feature->sram_range = c.range_row == 0 ? SramRange(8, config.slice_height, kX, c.groups)
                                         : SramRange(8, config.slice_height, kX, static_cast<uint32_t>(y), 20);
  feature->sram_position = SramPosition(kX, y);
  return feature;
}

TEST_P(Q7FeatureAsWeightTest, WeightReadsTheFeaturesSlicesAndPairsMoveItsRowsIntoPlace) {
  const int32_t h = height();
  for (const TransferCase& c : TransferCases()) {
    SCOPED_TRACE(c.name);
    auto feature = MakeTransferSource(config(), c);
    // A weight of 16 x units batch items of one byte.
    const uint32_t units = Units(c, h);
    // The null entry shows that the pairs are appended behind what the list already holds. It is
    // erased afterwards so that pair i sits at 2i and 2i + 1.
    InstList result{nullptr};
    auto weight = MoveFeatureToWeight(config(), feature, {16 * units, 1, 1, 1}, &result);
    ASSERT_EQ(result.front(), nullptr);
    result.erase(result.begin());

    EXPECT_TRUE(weight->IsRoot());
    EXPECT_EQ(weight->name, "WEIGHT");
    // An SRAM buffer, which a convolution takes as its weight (a feature it refuses there).
    EXPECT_EQ(weight->GetTensorType(), kTensorSramBuffer);
    EXPECT_EQ(weight->GetElementType(), ELEMENT_TYPE_INT8);
    EXPECT_EQ(weight->GetLayout(), LAYOUT_NCHW_16N);
    EXPECT_TRUE(weight->attributes->stage_flags[kLayoutDetermined]);
    EXPECT_EQ(weight->GetRealDim(), T4<uint32_t>(16 * units, 1, 1, 1));
    EXPECT_EQ(weight->GetAlignedDim(), weight->GetRealDim());
    ExpectAlignments(*weight, "16,1,1,1");
    const uint32_t groups = c.range_row == 0 ? c.groups : 2;
    // The same slices in steps of four: two groups of 8 from slice 16 become four groups of 4,
    // still slices 16 to 31.
    EXPECT_EQ(weight->sram_range, SramRange::WidthFour(config().slice_height, kX, 2 * groups));
    const int32_t y = ResolveRow(c.y, h);
    // One group is read in place. With more, the weight starts four slices on, so that after the
    // last row of kX + 4 it runs on into kX + 8, where the feature's group 1 already lies.
    EXPECT_EQ(weight->sram_position, groups == 1 ? SramPosition(kX, y) : SramPosition(kX + 4, y));

    ASSERT_EQ(result.size(), 2 * c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const Pair& p = c.want[i];
      const uint32_t count = ResolveCount(p.count, h);
      ASSERT_EQ(result[2 * i]->GetType(), STORE);
      ASSERT_EQ(result[2 * i + 1]->GetType(), LOAD);
      EXPECT_EQ(result[2 * i]->name, "for_feature_as_weight");
      EXPECT_EQ(result[2 * i + 1]->name, "for_feature_as_weight");
      ASSERT_EQ(result[2 * i]->inputs.size(), 1u);
      ASSERT_EQ(result[2 * i + 1]->outputs.size(), 1u);
      const Tensor& image = *result[2 * i]->inputs[0];
      const Tensor& target = *result[2 * i + 1]->outputs[0];
      EXPECT_TRUE(image.IsRoot());
      EXPECT_EQ(image.GetTensorType(), kTensorFeature);
      EXPECT_EQ(image.GetFeatureType(), kFeatureNormal);
      EXPECT_EQ(image.attributes->located_region, 4);
      EXPECT_EQ(image.GetLayout(), LAYOUT_NCHW_16N);
      EXPECT_EQ(image.GetRealDim(), T4<uint32_t>(16 * count, 1, 1, 1));
      EXPECT_EQ(image.GetAlignedDim(), image.GetRealDim());
      EXPECT_EQ(image.attributes->ddr_dim, image.GetRealDim());
      EXPECT_EQ(image.sram_range, weight->sram_range);
      EXPECT_EQ(image.sram_position, SramPosition(p.from_slice, ResolveRow(p.from_row, h)));
      // The load's target is a child of the stored image and shares its attributes, so both sides
      // describe one DDR image and differ in their SRAM position.
      EXPECT_EQ(target.GetParent(), &image);
      EXPECT_EQ(target.attributes, image.attributes);
      EXPECT_EQ(target.GetRealDim(), image.GetRealDim());
      EXPECT_EQ(target.sram_position, SramPosition(p.to_slice, ResolveRow(p.to_row, h)));
      for (const auto& inst : {result[2 * i], result[2 * i + 1]}) {
        EXPECT_EQ(inst->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), image.GetRealDim()));
        EXPECT_EQ(inst->written_margin_begin, T4<int32_t>(0, 0, 0, 0));
      }
    }
  }
}

TEST_P(Q7FeatureAsWeightTest, KernelsAreCountedInWholeBlocksOf16) {
  // 9 kernels of 3 x 3 x 4 take 16 x 36 bytes: 36 units.
  InstList result;
  // The batch is rounded from 9 to 16 before counting: 16 x 36 = 576 bytes, where 9 kernels alone
  // would give 324, not a whole number of units.
  auto weight = MoveFeatureToWeight(config(), MakeTransferSource(config(), TransferCases()[1]), {9, 3, 3, 4}, &result);
  EXPECT_EQ(weight->GetAlignedDim().ToString(true), "16,3,3,4");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]->inputs[0]->GetRealDim().ToString(true), "576,1,1,1");
}

TEST_P(Q7FeatureAsWeightTest, PairsCarryTheBankAndPeBytesOfTheFeaturesPosition) {
  // The three-group case has two pairs, so the second one, whose slice and row are not the
  // feature's own, is checked as well.
  const TransferCase c = TransferCases()[4];
  auto feature = MakeTransferSource(config(), c);
  feature->sram_position.byte_offset = 2;
  feature->sram_position.pe_id = 1;
  InstList result;
  auto weight = MoveFeatureToWeight(config(), feature, {16 * Units(c, height()), 1, 1, 1}, &result);
  EXPECT_EQ(weight->sram_position.byte_offset, 2);
  EXPECT_EQ(weight->sram_position.pe_id, 1);
  for (const auto& inst : result) {
    const Tensor& t = inst->GetType() == STORE ? *inst->inputs[0] : *inst->outputs[0];
    EXPECT_EQ(t.sram_position.byte_offset, 2);
    EXPECT_EQ(t.sram_position.pe_id, 1);
  }
}

TEST_P(Q7FeatureAsWeightTest, RefusesARowPastTheSliceAnotherSliceStepNoUnitsAndAnOverflow) {
  auto feature = MakeTransferSource(config(), TransferCases()[1]);
  // Rows run from 0 to H - 1, so H is the first row past the slice.
  feature->sram_position.slice_offset = height();
  InstList result;
  // The death test runs its statement in a child process, so `result` stays empty here, as the
  // check further down expects.
  EXPECT_EXIT(MoveFeatureToWeight(config(), feature, {32, 1, 1, 1}, &result), KilledBySignal(SIGABRT),
              "internal error: \n");
  auto step4 = MakeTransferSource(config(), TransferCases()[1]);
  // The range covers the same slices 16 to 31 as before but in steps of 4, so the step alone is
  // what gets refused.
  step4->sram_range = SramRange::WidthFour(config().slice_height, kX, 4);
  EXPECT_EXIT(MoveFeatureToWeight(config(), step4, {32, 1, 1, 1}, &result), KilledBySignal(SIGABRT),
              "internal error: \n");
  auto weight = MoveFeatureToWeight(config(), MakeTransferSource(config(), TransferCases()[0]), {32, 1, 1, 1}, &result);
  EXPECT_TRUE(result.empty());
  EXPECT_EXIT(MakeFeatureAsWeightCopy(weight, {kX, 0}, {kX + 4, 0}, 0), KilledBySignal(SIGABRT), "internal error: \n");
  // 2^28 units of 16 bytes are 2^32, one more than a 32-bit dimension can hold.
  EXPECT_EXIT(MakeFeatureAsWeightCopy(weight, {kX, 0}, {kX + 4, 0}, 1u << 28), KilledBySignal(SIGABRT),
              "internal error: 4294967296 causes overflow for data range 0~4294967295");
}

// The SRAM address of byte `byte` of row `row` of the 4-slice group at `slice`.
uint64_t RowByteAddress(const Q7Q7AConfig& config, int32_t slice, int32_t row, uint32_t byte) {
  // SRAM runs slice by slice, with 4 bytes per row. Byte 6 of row 5 at slice 20 lies in slice 21
  // at (21 * H + 5) * 4 + 2.
  return ((static_cast<uint64_t>(slice) + byte / 4) * config.slice_height + static_cast<uint64_t>(row)) * 4 + byte % 4;
}

TEST_P(Q7FeatureAsWeightTest, AfterThePairsEveryTargetRowHoldsItsSourceRowAndNothingElseChanged) {
  const int32_t h = height();
  for (const TransferCase& c : TransferCases()) {
    // Without pairs nothing changes, and the closing check that some byte did change would fail.
    if (c.want.empty()) continue;
    SCOPED_TRACE(c.name);
    auto feature = MakeTransferSource(config(), c);
    InstList result;
    MoveFeatureToWeight(config(), feature, {16 * Units(c, h), 1, 1, 1}, &result);

    // Counting 32-bit data over every row of the groups the feature spans: no two rows alike.
    const uint32_t groups = c.range_row == 0 ? c.groups : 2;
    SramModel model(config(), 0xA5);
    auto canvas =
        MakeSramTensor("canvas", {1, 1, groups * config().slice_height, 8}, LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32);
    model.Place(*canvas, kX, 0, groups * config().slice_height);
    model.Write(*canvas, Iota(canvas->GetRealDim().reduceMultiply(), ELEMENT_TYPE_INT32));
    // Taken after the canvas is written, so that the later comparisons see the effect of the pairs
    // alone.
    const std::vector<uint8_t> before = model.bytes();
    model.Run(result);

    std::vector<uint8_t> want = before;
    for (const Pair& p : c.want) {
      // A fresh copy for each pair: its store has read every row before its load writes, and a
      // later pair starts from the memory that the earlier ones left.
      const std::vector<uint8_t> source = want;
      const uint32_t count = ResolveCount(p.count, h);
      for (uint32_t r = 0; r < count; ++r) {
        for (uint32_t b = 0; b < 16; ++b) {
          want[RowByteAddress(config(), p.to_slice, ResolveRow(p.to_row, h) + static_cast<int32_t>(r), b)] =
              source[RowByteAddress(config(), p.from_slice, ResolveRow(p.from_row, h) + static_cast<int32_t>(r), b)];
        }
      }
    }
    // The whole memory is compared, so a missing row and a stray write both show up. The next
    // check keeps the test from passing when nothing moved.
    EXPECT_EQ(model.ChangedSince(want), std::vector<uint64_t>{});
    EXPECT_FALSE(model.ChangedSince(before).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7FeatureAsWeightTest, ::testing::ValuesIn(march_test::kQ7Marches),
                         MarchName);

}  // namespace
}  // namespace qxdk
