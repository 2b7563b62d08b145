// The slice-group geometry of the slot scheduler and the splitting of long loads and stores.
#include "backend/slot_tracker/slice_group_width.h"

#include <gtest/gtest.h>

#include <map>

#include "common/tqf_base.h"
#include "inst/all_insts.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Block units by element width, estimates by Inst id, loads and stores counted as simple.
class SchedulingMarch : public V31Config {
 public:
  explicit SchedulingMarch(uint32_t code) : V31Config(code) {}
  // Uses only the element width. A width missing from the table makes at() throw, so tests may use
  // 8, 16 and 32 bits.
  uint32_t GetBlockSizeInWords(uint32_t, uint32_t bits) const override { return units.at(bits); }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    // An Inst without an entry in `cycles` costs 1, so a test needs to price only the Insts it
    // wants to be long.
    record->cost = cycles.count(inst.id) ? cycles.at(inst.id) : 1;
    // Counts every estimate, which lets the KnownInstCostsScope test tell costs that were supplied
    // from costs the march had to work out.
    ++asked;
    return record;
  }
  bool IsSimpleLoadStore(const Inst& inst) const override { return inst.IsLoadStore(); }
  // Wider elements get smaller units, so the widest SRAM tensor sets the group width.
  std::map<uint32_t, uint32_t> units{{8, 8}, {16, 4}, {32, 1}};
  std::map<int32_t, uint64_t> cycles;
  mutable uint32_t asked = 0;  ///< estimates made
};

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, uint32_t element_type) {
  auto t = Tensor::CreateFeature(name, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

// `h` is the dimension along which long loads are cut, so the split tests pass 64 rows while the
// others keep the small default.
std::shared_ptr<Tensor> SramTensor(const std::string& name, uint32_t element_type, uint32_t h = 8) {
  auto t = Feature(name, {1, h, 4, 8}, element_type);
  t->attributes->is_sram_needed = 1;
  return t;
}

TEST(SliceGroupGeometryTest, WidthAndSlots) {
  SchedulingMarch march(kMarchV31);
  march.slice_num = 768;
  march.min_slice_group_width = 2;
  std::vector<std::shared_ptr<Inst>> insts{
      MakeReorderInst("a", SramTensor("i8", ELEMENT_TYPE_INT8), SramTensor("i16", ELEMENT_TYPE_INT16))};
  const SliceGroupGeometry g = ComputeSliceGroupGeometry(march, insts);
  // The smallest unit among the SRAM tensors wins: int8 gives 8 and int16 gives 4, so the width is
  // 4 and 768 / 4 = 192 slots.
  EXPECT_EQ(g.width, 4u);
  EXPECT_EQ(g.slot_count, 192u);

  // A tensor outside SRAM does not lower the width.
  auto ddr = Feature("ddr", {1, 8, 4, 8}, ELEMENT_TYPE_INT32);
  // Were this int32 tensor counted, its unit of 1 would fall below the minimum width of 2 and
  // abort, as in the Errors test.
  ddr->attributes->is_sram_needed = 0;
  insts.push_back(MakeReorderInst("b", ddr, SramTensor("out", ELEMENT_TYPE_INT8)));
  EXPECT_EQ(ComputeSliceGroupGeometry(march, insts).width, 4u);

  SchedulingMarch first(kMarchV31);
  first.march = kMarchQ7;
  first.slice_num = 160;
  const SliceGroupGeometry q7 = ComputeSliceGroupGeometry(first, insts);
  EXPECT_EQ(q7.width, 4u);
  // The same Insts give width 4 again, and 160 / 4 = 40.
  EXPECT_EQ(q7.slot_count, 40u);
}

TEST(SliceGroupGeometryTest, Errors) {
  SchedulingMarch march(kMarchV31);
  march.slice_num = 768;
  march.min_slice_group_width = 2;
  std::vector<std::shared_ptr<Inst>> below{
      MakeReorderInst("a", SramTensor("i32", ELEMENT_TYPE_INT32), SramTensor("o", ELEMENT_TYPE_INT8))};
  // The int32 input has a unit of 1, under the minimum of 2 set above.
  EXPECT_DEATH(ComputeSliceGroupGeometry(march, below), "march_config->min_slice_group_width is wrong\\?");
  // A unit of 6 passes the minimum of 2, so only the power-of-two check can stop it.
  march.units[8] = 6;
  std::vector<std::shared_ptr<Inst>> six{
      MakeReorderInst("a", SramTensor("i", ELEMENT_TYPE_INT8), SramTensor("o", ELEMENT_TYPE_INT8))};
  EXPECT_DEATH(ComputeSliceGroupGeometry(march, six), "slice unit must be a power of 2");
}

TEST(SplitLongLoadStoresTest, PiecesAlongH) {
  struct Case {
    const char* name;
    uint64_t cycles;
    std::vector<uint32_t> rows;  // the pieces' heights; one entry: kept whole
  };
  // One piece may cost 524288 cycles, and a load of exactly that cost stays whole. 1572864 is
  // three times as much, so the 64 rows are divided by 3 and rounded up to 22, which leaves 64 -
  // 44 = 20 for the last piece.
  const Case cases[] = {
      {"at the limit", 524287, {64}},
      {"one piece's budget", 524288, {64}},
      {"three pieces", 1572864, {22, 22, 20}},
  };
  for (const Case& c : cases) {
    SchedulingMarch march(kMarchV31);
    auto load = MakeLoadInst("load", SramTensor("t", ELEMENT_TYPE_INT8, 64));
    auto nop = MakeInst<NopInst>("nop", Tensors{}, Tensors{});
    march.cycles[load->id] = c.cycles;
    const auto result = SplitLongLoadStores(march, {nop, load});
    ASSERT_EQ(result.size(), 1 + c.rows.size()) << c.name;
    EXPECT_EQ(result[0], nop) << c.name;
    if (c.rows.size() == 1) {
      // A load that is not cut comes back as the same object, not as a single piece made from it.
      EXPECT_EQ(result[1], load) << c.name;
      continue;
    }
    int32_t h = 0;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // The pieces have to follow each other without gap or overlap: for three pieces the starts
      // are 0, 22 and 44, which `h` tracks as the sum of the heights so far.
      const Roi written = result[1 + i]->GetOutputWrittenRoi();
      EXPECT_EQ(written.coord.h, h) << c.name << " piece " << i;
      EXPECT_EQ(written.size.h, c.rows[i]) << c.name << " piece " << i;
      EXPECT_EQ(written.size.w, 4u) << c.name;
      EXPECT_EQ(result[1 + i]->original_inst, load) << c.name;
      h += static_cast<int32_t>(c.rows[i]);
    }
  }
}

TEST(SplitLongLoadStoresTest, WholeWhenMarginedOrGranular) {
  SchedulingMarch march(kMarchV31);
  auto margined = MakeLoadInst("load", SramTensor("t", ELEMENT_TYPE_INT8, 64));
  // The cost below is the one that gives three pieces in the test above, so only the margin can be
  // what prevents the cut.
  margined->written_margin_end.h = 1;
  march.cycles[margined->id] = 1572864;
  EXPECT_EQ(SplitLongLoadStores(march, {margined}).size(), 1u) << "an H margin keeps it whole";

  auto granular = MakeLoadInst("load", SramTensor("g", ELEMENT_TYPE_INT8, 64));
  // Here this attribute acts as the row granule: the 22 rows of a piece become 32, and 64 / 32
  // leaves two pieces where there would be three.
  granular->outputs[0]->attributes->stage_int_a = 32;
  march.cycles[granular->id] = 1572864;
  const auto pieces = SplitLongLoadStores(march, {granular});
  ASSERT_EQ(pieces.size(), 2u) << "22 rows rounded up to the granule of 32";
  EXPECT_EQ(pieces[1]->GetOutputWrittenRoi().size.h, 32u);
}

// The estimates a caller made of the list it schedules give the cut the march's own answers:
// the same pieces and the same priced Insts as the march's estimates, with the march asked only
// for the Insts the caller left unpriced, for those asked about out of the list's order and for
// those of another list.
TEST(KnownInstCostsScopeTest, TheCutOfAPricedListIsTheCutOfTheMarchsEstimates) {
  SchedulingMarch march(kMarchV31);
  auto nop = MakeInst<NopInst>("nop", Tensors{}, Tensors{});
  auto long_load = MakeLoadInst("long", SramTensor("t", ELEMENT_TYPE_INT8, 64));
  auto short_load = MakeLoadInst("short", SramTensor("u", ELEMENT_TYPE_INT8, 64));
  auto other = MakeLoadInst("other", SramTensor("v", ELEMENT_TYPE_INT8, 64));
  march.cycles[long_load->id] = 1572864;
  march.cycles[short_load->id] = 1000;
  const std::vector<std::shared_ptr<Inst>> list = {nop, long_load, short_load};
  // Writes name, written height and price of each Inst as text, so that two cuts made of different
  // piece objects can be compared. `priced` must have an element for each Inst; "-" stands for one
  // without a price.
  const auto describe = [](const std::vector<std::shared_ptr<Inst>>& insts,
                           const std::vector<std::optional<uint64_t>>& priced) {
    std::string text;
    for (size_t i = 0; i < insts.size(); ++i) {
      text += insts[i]->name + " " + std::to_string(insts[i]->GetOutputWrittenRoi().size.h) + " " +
              (priced[i].has_value() ? std::to_string(*priced[i]) : "-") + "; ";
    }
    return text;
  };
  struct Case {
    const char* name;
    // Matches `list` position by position, whatever list is asked for in the case.
    std::vector<std::optional<uint64_t>> costs;  // the caller's estimates of `list`
    std::vector<std::shared_ptr<Inst>> asked;    // the list the cut is asked for
    uint32_t march_asked;
  };
  // The last two cases show that a known cost is not looked up by Inst alone. In the reversed list
  // two of three Insts go back to the march, and in the other list short_load is estimated again
  // although `costs` has a price for it.
  const Case kCases[] = {
      {"every Inst priced", {1, 1572864, 1000}, list, 0},
      {"the long load left unpriced", {1, std::nullopt, 1000}, list, 1},
      {"nothing priced", {std::nullopt, std::nullopt, std::nullopt}, list, 3},
      {"the list's order turned round", {1, 1572864, 1000}, {short_load, long_load, nop}, 2},
      {"another list", {1, 1572864, 1000}, {other, short_load}, 2},
  };
  for (const Case& c : kCases) {
    std::vector<std::optional<uint64_t>> plain_priced;
    const auto plain = SplitLongLoadStores(march, c.asked, &plain_priced);
    // The plain cut above is the reference and asks the march for its own estimates, so the count
    // restarts here to cover only the cut made under the scope.
    march.asked = 0;
    std::vector<std::optional<uint64_t>> priced;
    std::vector<std::shared_ptr<Inst>> cut;
    {
      // The scope gets pointers to the list and its costs, so both must outlive it. The inner
      // block ends it before the checks, and `cut` and `priced` are declared outside so that they
      // remain.
      const KnownInstCostsScope scope(&list, &c.costs);
      cut = SplitLongLoadStores(march, c.asked, &priced);
    }
    EXPECT_EQ(describe(cut, priced), describe(plain, plain_priced)) << c.name;
    EXPECT_EQ(march.asked, c.march_asked) << c.name;
  }
  // No scope is active here: the nop, three pieces of the long load and the uncut short load make
  // 5.
  EXPECT_EQ(SplitLongLoadStores(march, list).size(), 5u) << "the long load is cut in three";
}

}  // namespace
}  // namespace qxdk
