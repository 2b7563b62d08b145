// The texts of a layer group: the allocator status, the trial report, the group description and
// name, and the tensor index map.
#include "backend/layer_group/layer_group_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "backend/layer_group/tests/sram_test_support.h"
#include "inst/tensor_residency_report.h"

namespace qxdk {
namespace {

// The message after the colon is empty, so the line break follows the space at once. EXPECT_DEATH
// takes this text as a regular expression; it holds no special characters and so matches
// literally.
const char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

// Takes one character per row block, 64 in all, with block 63 at the left and block 0 at the
// right: a slice with blocks 0xF prints 60 blanks and then 1111.
std::string Blocks(const std::string& rows) { return "[" + rows + "]"; }

// A march of `slices` slices of 1024 rows whose tensors' slice-group width follows their layout.
struct StatusFixture {
  // The allocator is built on the march's address, so the march has to be constructed first; the
  // order of the two members below ensures that.
  explicit StatusFixture(uint32_t slices) : march(kMarchQ7A, slices, 1024), allocator(&march) {}

  // Tenant `number` holding `tensors`, over the slices [first, first + count) with `blocks` taken.
  void Tenant(size_t number, std::vector<const Tensor*> tensors, uint32_t first, uint32_t count, uint64_t blocks) {
    // Grows the list but does not shrink it, so tenants can be added in any order. Numbers skipped
    // on the way get placements without tensors.
    if (allocator.placements.size() <= number) allocator.placements.resize(number + 1);
    // Taken after the resize, which may move the placements and would leave an earlier reference
    // dangling.
    SramGroupPlacement& p = allocator.placements[number];
    p.tensors = std::move(tensors);
    for (uint32_t s = first; s < first + count; ++s) {
      allocator.slice_tenants[s].set(number);
      // The blocks are OR-ed in so that tenants can share a slice: 0xF from one tenant and bit 63
      // from another both stay set.
      allocator.slice_row_blocks[s] |= blocks;
    }
  }

  testing::SramTestMarch march;
  Q7SramAllocator allocator;
};

TEST(FormatAllocatorStatusTest, TenEqualEmptySlicesAreOneLine) {
  StatusFixture f(10);
  // Slices that print alike are folded into one line that names the first and last slice with at
  // least three digits; a free block is a blank.
  EXPECT_EQ(FormatAllocatorStatus(f.allocator), "000~009: " + Blocks(std::string(64, ' ')) + "\n");
}

TEST(FormatAllocatorStatusTest, RunsOfEqualSlicesAndTheTenantLines) {
  StatusFixture f(1000);
  auto a = testing::MakeSramTensor("a", kTensorFeature, 2, 64);
  auto b = testing::MakeSramTensor("b", kTensorFeature, 2, 64);
  auto c = testing::MakeSramTensor("c", kTensorWeight, 2, 64);
  // A reserved slice prints L for each of its 64 blocks. Two of them side by side form a run of
  // their own, apart from the free slices 2 and 3.
  f.allocator.SetSliceReserved(0, true);
  f.allocator.SetSliceReserved(1, true);
  // Tenant 0 in slices 4 to 9 with row blocks 0 to 3; tenant 1, the second buffer, in slices 8
  // and 9 with row block 63.
  f.Tenant(0, {a.get(), b.get()}, 4, 6, 0xF);
  f.Tenant(1, {c.get()}, 8, 2, uint64_t{1} << 63);
  // A freed tenant number writes no line.
  f.allocator.placements.resize(3);
  // These fields feed the tenant lines alone. The slice lines come from the marks set through
  // Tenant, which is why blocks 10 to 69 here need not agree with the 0xF above.
  SramGroupPlacement& first = f.allocator.placements[0];
  first.start_slice = 4;
  // Three groups of two slices each, starting at slice 4, cover slices 4 to 9, printed as 2x3.
  first.group_count = 3;
  first.first_slice = 6;
  // Sixty blocks from block 10 end at block 70, which is 6 blocks beyond the 64 of a slice, so the
  // range runs on into the next group. A block is 1024 / 64 = 16 rows, hence the offset of 10 x 16
  // = 160.
  first.row_block_begin = 10;
  first.row_block_count = 60;
  first.slice_offset = 160;
  first.size = 3000;
  SramGroupPlacement& pong = f.allocator.placements[1];
  // Index 1 marks the second of two buffers; it shows as "pong" both in the slice line and in the
  // tenant line.
  pong.ping_pong_index = 1;
  pong.start_slice = 8;
  pong.group_count = 1;
  pong.first_slice = 8;
  // The boundary case: 63 + 1 = 64 blocks fill the slice exactly, so the range ends in its own
  // group, at row 64 x 16 - 1 = 1023, and does not spill over.
  pong.row_block_begin = 63;
  pong.row_block_count = 1;
  pong.slice_offset = 1008;
  pong.size = 16;

  const std::string labels_ab = a->GetKindAndId() + ", " + b->GetKindAndId();
  const std::string low = Blocks(std::string(60, ' ') + "1111");
  // Slices 8 and 9 carry both tenants' marks, so they differ from slices 4 to 7 and start a new
  // line although tenant 0 spans all six.
  const std::string high_and_low = Blocks("1" + std::string(59, ' ') + "1111");
  const std::string expected =
      "000~001: " + Blocks(std::string(64, 'L')) + "\n" +        //
      "002~003: " + Blocks(std::string(64, ' ')) + "\n" +        //
      "004~007: " + low + ", tenants: 0(" + labels_ab + ")\n" +  //
      "008~009: " + high_and_low + ", tenants: 0(" + labels_ab + ") 1(pong, " + c->GetKindAndId() + ")\n" +
      "010~999: " + Blocks(std::string(64, ' ')) + "\n" +
      // The using range ends ceil(70 / 64) = 2 groups into the placement, counted from slice 6:
      // slice 4 + 2 x ((2 + 1 - 1) mod 3) = 8; its last row is 6 x 16 - 1.
      "tenant 0: circular_slices=4~9 (2x3), offset=160, size=3000, first_using_range=[6, 160] ~ [8(9), 95], tensors: " +
      a->GetKindAndId() + " " + b->GetKindAndId() + "\n" +
      "tenant 1: circular_slices=8~9 (2x1), offset=1008, size=16, first_using_range=[8, 1008] ~ [8(9), 1023], "
      "tensors: (pong) " +
      c->GetKindAndId() + "\n";
  EXPECT_EQ(FormatAllocatorStatus(f.allocator), expected);

  // With two groups the range's end wraps back to the first.
  first.group_count = 2;
  // Now slice 4 + 2 x ((1 + 2 - 1) mod 2) = 4, where the first 1 is the index of the group at
  // slice 6. The last row stays 95, because the row blocks have not changed.
  EXPECT_NE(FormatAllocatorStatus(f.allocator)
                .find("circular_slices=4~7 (2x2), offset=160, size=3000, "
                      "first_using_range=[6, 160] ~ [4(5), 95]"),
            std::string::npos);
}

TEST(FormatAllocatorStatusTest, ALockedOrEmptySliceWithMarksIsAnInternalError) {
  StatusFixture f(4);
  auto a = testing::MakeSramTensor("a", kTensorFeature, 1, 64);
  f.allocator.SetSliceReserved(1, true);
  // The tenant is given no row blocks, so its mark alone has to be enough to contradict the
  // reservation of slice 1.
  f.Tenant(0, {a.get()}, 1, 1, 0);
  EXPECT_DEATH(FormatAllocatorStatus(f.allocator), kEmptyInternalError);

  StatusFixture g(4);
  // The opposite mismatch, on a second allocator so that the reserved slice above plays no part: a
  // row block is taken in a slice that has no tenant.
  g.allocator.slice_row_blocks[2] = 1;
  EXPECT_DEATH(FormatAllocatorStatus(g.allocator), kEmptyInternalError);
}

// A group over one instruction whose members the tests set, with a begin allocation of its own.
struct ReportFixture {
  // The group spans instruction 0, which has to exist by then, so Build appends it to the model
  // while the group's arguments are being formed.
  ReportFixture() : model(kMarchQ7A), group(Build(model), 0, 0) {
    // Tests push placements here to make tensors resident at the start of the group.
    group.begin_allocation_ = std::make_shared<Q7SramAllocator>(model.march.get());
  }
  // Static because it runs before the fixture is fully constructed; it works only on the model
  // passed in, which is complete at that point.
  static const testing::LgModel& Build(testing::LgModel& m) {
    testing::AddAnalysisInst(m, ELEMENTWISE, "add", {"x"}, {"y"});
    return m;
  }
  const Tensor* Feature(const std::string& name, const T4<uint32_t>& dims) { return model.Feature(name, dims).get(); }

  // Must stay declared before the group, whose initializer uses it.
  testing::LgModel model;
  testing::UnpreparedGroup group;
};

const std::string kRule(40, '=');

TEST(FormatTrialReportTest, ASuccessfulTrialListsEveryPeakLargestIdFirst) {
  ReportFixture f;
  // Tensor ids grow in the order of creation, so the expected text lists these five in reverse:
  // elsewhere first, whole last.
  const Tensor* whole = f.Feature("whole", {1, 8, 8, 8});
  const Tensor* half = f.Feature("half", {1, 8, 8, 8});
  const Tensor* fixed = f.Feature("fixed", {1, 8, 8, 8});
  const Tensor* resident = f.Feature("resident", {1, 4, 4, 8});
  const Tensor* elsewhere = f.Feature("elsewhere", {1, 4, 4, 8});
  // This tensor is in no allocation and not resident, yet the trial counts as a success. Needing
  // no SRAM exempts it from the check that a peak tensor has a place.
  const_cast<Tensor*>(elsewhere)->attributes->is_sram_needed = false;
  SramGroupPlacement tenant;
  // Being resident at the beginning is the other way to pass that check without an entry in the
  // result's allocations.
  tenant.tensors = {resident};
  f.group.begin_allocation_->placements.push_back(tenant);
  // A fixed tensor still prints its roi_h_speed, but "fixed in SRAM" takes the place of the
  // sram_speed.
  f.group.fixed_tensors_ = {fixed};

  layer_group_choices_t choices;
  choices.sn = {1, 2, 1, 1};
  LayerGroup::TryAllocationResult result;
  // A share is printed where the need is below the full dimension: half needs 4 of 8 rows, so 256
  // of 512 elements, or 50%. A tensor needed in full has no share in its line.
  result.peak_requirements = {{whole, {1, 8, 8, 8}},
                              {half, {1, 4, 8, 8}},
                              {fixed, {1, 8, 8, 8}},
                              {resident, {1, 4, 4, 8}},
                              {elsewhere, {1, 2, 4, 8}}};
  // The width bloat adds a phrase of its own and does not enter the speed: sram_speed is 2 x 8 x 8
  // = 128, from the unbloated width.
  result.allocations[whole].w_bloat_size = 3;
  // Indexing the map creates a default entry. That is enough for the tensor to count as placed,
  // and its line then has no bloat phrase.
  result.allocations[half];
  result.allocations[fixed];
  // A speed of -1 is printed but yields no sram_speed. Tensors missing from this map, resident and
  // elsewhere here, get neither.
  RoiHSpeedMap speeds = {{whole, 2}, {half, -1}, {fixed, 4}};

  // Formed by the function the report uses, with the same mask, so this test does not depend on
  // how the choices are worded.
  const std::string choices_text = FormatChoices(choices, ~uint64_t{0});
  // Without an allocator in the result the text ends at the status heading, with nothing below it.
  const std::string expected =
      kRule + "\n" + choices_text + ", succeeded\n" + "  Peak SRAM requirements are:\n" +  //
      "    " + elsewhere->GetKindAndId() + " needs 1x2x4x8, 50% of aligned dimension 1x4x4x8\n" + "    " +
      resident->GetKindAndId() + " needs 1x4x4x8\n" +  //
      "    " + fixed->GetKindAndId() + " needs 1x8x8x8, roi_h_speed = 4, fixed in SRAM\n" + "    " +
      half->GetKindAndId() + " needs 1x4x8x8, 50% of aligned dimension 1x8x8x8, roi_h_speed = -1\n" +         //
      "    " + whole->GetKindAndId() + " needs 1x8x8x8, bloat W by 3, roi_h_speed = 2, sram_speed = 128\n" +  //
      "  Peak SRAM allocator status is:\n";
  EXPECT_EQ(FormatTrialReport(f.group, choices, result, speeds, ~uint64_t{0}), expected);

  // With the result's allocator its status follows.
  result.allocator = std::make_shared<Q7SramAllocator>(f.model.march.get());
  // The status is appended as it stands, without indentation or a closing line, so the two texts
  // can simply be joined.
  EXPECT_EQ(FormatTrialReport(f.group, choices, result, speeds, ~uint64_t{0}),
            expected + FormatAllocatorStatus(*result.allocator));
}

TEST(FormatTrialReportTest, ShareAndSramSpeedInTheirOwnWidths) {
  ReportFixture f;
  // 65535 x 65535 x 100 does not fit 32 bits; the share is formed in 64.
  const Tensor* wide = f.Feature("wide", {1, 1, 65536, 65536});
  // 65536 x 65536 wraps to 0 in 32 bits, as the SRAM speed is formed.
  const Tensor* wrapped = f.Feature("wrapped", {1, 2, 65536, 65536});
  const Tensor* extra = f.Feature("extra", {1, 6, 8, 8});
  // Extra alignment is added to the real dimension: 6 + 2 = 8 rows, just what the peak needs.
  // Against the bare 6 rows the need would exceed the tensor.
  const_cast<Tensor*>(extra)->extra_alignment = {0, 2, 0, 0};
  LayerGroup::TryAllocationResult result;
  // None of the three tensors is placed or resident, so a successful status would stop the report
  // before its text could be compared.
  result.status_code = LayerGroup::OUT_OF_SRAM;
  result.peak_requirements = {{wide, {1, 1, 65535, 65535}}, {wrapped, {1, 1, 65536, 65536}}, {extra, {1, 8, 8, 8}}};
  const std::string text = FormatTrialReport(f.group, {}, result, {{wrapped, 1}, {extra, 0}}, ~uint64_t{0});
  EXPECT_NE(text.find(", failed because of OUT_OF_SRAM\n  Peak SRAM requirements are:\n"), std::string::npos);
  // 65535 x 65535 is about 99.997% of 65536 x 65536, and the share is rounded down, not to the
  // nearest.
  EXPECT_NE(text.find(" needs 1x1x65535x65535, 99% of aligned dimension 1x1x65536x65536\n"), std::string::npos);
  // The share compares 1 row with 2 and is right in 64 bits, while the speed, 1 x 65536 x 65536,
  // is 2 to the power 32 and comes out as 0.
  EXPECT_NE(text.find(" needs 1x1x65536x65536, 50% of aligned dimension 1x2x65536x65536, roi_h_speed = 1, "
                      "sram_speed = 0\n"),
            std::string::npos);
  // The full extent counts the extra alignment: no share for 1x8x8x8.
  EXPECT_NE(text.find(extra->GetKindAndId() + " needs 1x8x8x8, roi_h_speed = 0, sram_speed = 0\n"), std::string::npos);
}

TEST(FormatTrialReportTest, AnSramTensorOfASuccessNeitherPlacedNorResidentIsAnInternalError) {
  ReportFixture f;
  // Neither in the result's allocations nor in the begin allocation, so a successful trial has no
  // place to name for it.
  const Tensor* lost = f.Feature("lost", {1, 4, 4, 8});
  const Tensor* freed = f.Feature("freed", {1, 4, 4, 8});
  SramGroupPlacement tenant;
  tenant.tensors = {freed};
  f.group.begin_allocation_->placements.push_back(tenant);
  // Pre-freeing cancels residency: the tensor is still in the begin allocation, but the group
  // gives that place up and would have to allocate it anew.
  f.group.prefree_tensors_ = {freed};
  LayerGroup::TryAllocationResult result;
  result.peak_requirements = {{lost, {1, 4, 4, 8}}};
  // The question mark is escaped because the expected text is a regular expression.
  EXPECT_DEATH(FormatTrialReport(f.group, {}, result, {}, 0), "internal error: lost is not allocated\\?");
  result.peak_requirements = {{freed, {1, 4, 4, 8}}};
  EXPECT_DEATH(FormatTrialReport(f.group, {}, result, {}, 0), "internal error: freed is not allocated\\?");
  // A failed trial's peaks are not checked.
  result.status_code = LayerGroup::TOO_LARGE_H;
  EXPECT_NE(FormatTrialReport(f.group, {}, result, {}, 0).find("failed because of TOO_LARGE_H"), std::string::npos);
}

// A trial whose report nobody reads runs the report's checks alone: each broken result stops the
// check as it stops the report, with the same text, and a sound one passes both.
TEST(CheckTrialReportTest, StopsWhereTheReportStops) {
  struct Case {
    const char* name;
    // Prepares both the group and the result, because some cases need a resident or pre-freed
    // tensor. A plain function pointer suffices, as the lambdas capture nothing.
    void (*breaks)(ReportFixture& f, LayerGroup::TryAllocationResult& result);
    const char* death;  ///< null: sound
  };
  const Case cases[] = {
      {"sound",
       [](ReportFixture& f, LayerGroup::TryAllocationResult& result) {
         const Tensor* placed = f.Feature("placed", {1, 4, 4, 8});
         result.peak_requirements = {{placed, {1, 2, 4, 8}}};
         // The entry in the allocations is what makes this result sound; without it the case would
         // equal the lost one below.
         result.allocations[placed];
       },
       nullptr},
      {"a failed trial's lost peak",
       [](ReportFixture& f, LayerGroup::TryAllocationResult& result) {
         result.status_code = LayerGroup::TOO_LARGE_H;
         result.peak_requirements = {{f.Feature("lost", {1, 4, 4, 8}), {1, 4, 4, 8}}};
       },
       nullptr},
      {"neither placed nor resident",
       [](ReportFixture& f, LayerGroup::TryAllocationResult& result) {
         result.peak_requirements = {{f.Feature("lost", {1, 4, 4, 8}), {1, 4, 4, 8}}};
       },
       "internal error: lost is not allocated\\?"},
      {"resident but pre-freed",
       [](ReportFixture& f, LayerGroup::TryAllocationResult& result) {
         const Tensor* freed = f.Feature("freed", {1, 4, 4, 8});
         SramGroupPlacement tenant;
         tenant.tensors = {freed};
         f.group.begin_allocation_->placements.push_back(tenant);
         f.group.prefree_tensors_ = {freed};
         result.peak_requirements = {{freed, {1, 4, 4, 8}}};
       },
       "internal error: freed is not allocated\\?"},
      {"a reserved slice with a tenant",
       [](ReportFixture& f, LayerGroup::TryAllocationResult& result) {
         // A clone, so marks set on the result's allocator leave the group's begin allocation as
         // it was. No peaks are set, which leaves the allocator's state as the sole reason to
         // stop.
         result.allocator = f.group.begin_allocation_->Clone();
         result.allocator->SetSliceReserved(1, true);
         result.allocator->slice_tenants[1].set(0);
         // Gives tenant 0 a placement, so that the lookup of its number succeeds and the reserved
         // slice is what stops the check.
         result.allocator->placements.resize(1);
         result.allocator->placements[0].tensors = {f.Feature("a", {1, 4, 4, 8})};
       },
       kEmptyInternalError},
      {"an empty slice with row blocks",
       [](ReportFixture& f, LayerGroup::TryAllocationResult& result) {
         result.allocator = f.group.begin_allocation_->Clone();
         result.allocator->slice_row_blocks[2] = 1;
       },
       kEmptyInternalError},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, since a case may change the group's members as well as the
    // result.
    ReportFixture f;
    LayerGroup::TryAllocationResult result;
    c.breaks(f, result);
    if (c.death == nullptr) {
      // Returns nothing to compare: if the check refused this result, the whole test program would
      // stop here.
      CheckTrialReport(f.group, result);
      EXPECT_FALSE(FormatTrialReport(f.group, {}, result, {}, 0).empty()) << c.name;
    } else {
      // The statement runs in a child process, so the parent's group and result are untouched and
      // serve again for the check alone.
      EXPECT_DEATH(FormatTrialReport(f.group, {}, result, {}, 0), c.death) << c.name;
      EXPECT_DEATH(CheckTrialReport(f.group, result), c.death) << c.name;
    }
  }
  // A slice's tenant beyond the placements: both read past them.
  ReportFixture f;
  LayerGroup::TryAllocationResult result;
  result.allocator = f.group.begin_allocation_->Clone();
  // No placement has number 5 here. A number out of range is reported by an exception and not by
  // an internal error, so the process survives it.
  result.allocator->slice_tenants[3].set(5);
  result.allocator->slice_row_blocks[3] = 1;
  EXPECT_THROW(FormatTrialReport(f.group, {}, result, {}, 0), std::out_of_range);
  EXPECT_THROW(CheckTrialReport(f.group, result), std::out_of_range);
  // With the placements the state holds and with two more (freed ones, which the check passes
  // over), the tenant just past the placements and the last one a slice can name are past them
  // too; one below them is not.
  const size_t before = f.group.begin_allocation_->placements.size();
  for (const size_t placed : {before, before + 2}) {
    // Builds a result whose one tenant mark, in slice 3, has the given number; the marked row
    // block keeps the slice consistent with having a tenant.
    const auto with_tenant = [&](size_t tenant) {
      LayerGroup::TryAllocationResult past;
      past.allocator = f.group.begin_allocation_->Clone();
      past.allocator->placements.resize(placed);
      past.allocator->slice_tenants[3].set(tenant);
      past.allocator->slice_row_blocks[3] = 1;
      return past;
    };
    // The first number past the end, the one after it, and the highest that a slice's tenant set
    // is asked to hold.
    for (const size_t tenant : {placed, placed + 1, SramAllocator::kMaxPlacements - 1}) {
      EXPECT_THROW(CheckTrialReport(f.group, with_tenant(tenant)), std::out_of_range) << placed << " " << tenant;
    }
    // Passed only after two placements were added, so placed - 1 names an existing one and cannot
    // wrap below zero.
    if (placed > before) {
      EXPECT_NO_THROW(CheckTrialReport(f.group, with_tenant(placed - 1))) << placed;
    }
  }
}

TEST(LayerGroupNameTest, FirstAndLastInstructionNumbers) {
  testing::LgModel model(kMarchQ7A);
  for (int i = 0; i < 8; ++i) testing::AddAnalysisInst(model, ELEMENTWISE, "e", {"t"}, {"u"});
  // Both ends are inclusive and count instructions of the model from 0. All eight share one name,
  // so the title can come from the numbers alone.
  EXPECT_EQ(LayerGroupName(testing::UnpreparedGroup(model, 3, 7)), "Layer group (#3 ~ #7)");
}

TEST(DescribeLayerGroupTest, OneInstructionStaysOnTheTitleLine) {
  ReportFixture f;
  const Tensor* x = f.model.Feature("x").get();
  const Tensor* y = f.model.Feature("y").get();
  // With a single instruction the label is singular and the entry follows on the same line; lists
  // without tensors leave no line at all.
  const std::string expected = "Layer group (#0 ~ #0)\n  Instruction:    [0] [ELEMENTWISE] add(" + x->GetKindAndId() +
                               ") -> " + y->GetKindAndId() + "\n";
  EXPECT_EQ(DescribeLayerGroup(f.group, false), expected);
  // Verbose: each instruction's restriction text (none here) on a line of its own.
  EXPECT_EQ(DescribeLayerGroup(f.group, true), expected + "\n");
}

TEST(DescribeLayerGroupTest, InstructionsTensorListsAndResidency) {
  testing::LgModel model(kMarchQ7A);
  testing::AddAnalysisInst(model, ELEMENTWISE, "first", {"a"}, {"b"});
  testing::AddAnalysisInst(model, ELEMENTWISE, "sum", {"b", "c"}, {"d"});
  // An instruction without outputs, whose line then ends after the inputs, without an arrow.
  model.Append(testing::MakeTestInst(CHECK, "check", {model.Feature("d")}, {}));
  testing::UnpreparedGroup group(model, 1, 2);
  group.begin_allocation_ = std::make_shared<Q7SramAllocator>(model.march.get());
  const auto L = [&](const std::string& name) { return model.Feature(name)->GetKindAndId(); };
  const Tensor* a = model.Feature("a").get();
  const Tensor* b = model.Feature("b").get();
  const Tensor* c = model.Feature("c").get();
  const Tensor* d = model.Feature("d").get();
  // First mentioned here, so e has the largest id of the five; the order of the printed sets
  // depends on that.
  const Tensor* e = model.Feature("e").get();
  SramGroupPlacement older;
  // Only the last tensor of a placement is current. That is why b and not a appears among the
  // already allocated tensors.
  older.tensors = {a, b};
  SramGroupPlacement newer;
  newer.tensors = {c};
  group.begin_allocation_->placements = {older, newer};
  group.input_tensors_ = {b, c};
  group.internal_tensors_ = {d};
  group.kept_input_ = b;
  group.prefree_tensors_ = {c};
  // Set out of id order on purpose: the text has to show a before e.
  group.no_sram_tensors_ = {e, a};
  group.nonresident_tensors_ = {d, b};
  // Equal to the tensors to allocate, and then the report leaves out the line for the
  // representatives.
  group.repr_tensors_ = {d, b};
  group.complete_in_sram_ = {d};
  group.transient_candidates_ = {d, b};
  group.transient_tensors_ = {d};

  // The residency lists are printed by the function that the description relies on, so this test
  // fixes their position and titles, not their inner format.
  std::ostringstream lists;
  LayerGroupReportWriter writer{lists, b, nullptr, {}};
  PrintTensorResidency(writer, {b, c}, "Input tensors", true);
  PrintTensorResidency(writer, {d}, "Internal tensors", true);
  const std::string expected =
      "Layer group (#1 ~ #2)\n  Instructions:\n"
      "    [1] [ELEMENTWISE] sum(" +
      L("b") + ", " + L("c") + ") -> " + L("d") + "\n" +  //
      "    [2] [CHECK] check(" + L("d") + ")\n" + lists.str() +
      // Largest id first.
      "  Already allocated tensors (2): " + L("c") + ", " + L("b") + "\n" +
      "  To be prefreed repr tensors (1): " + L("c") + "\n" +
      // Sets by id, smallest first.
      "  No SRAM tensors(unordered) (2): " + L("a") + ", " + L("e") + "\n" +
      "  To be allocated tensors (2): " + L("d") + ", " + L("b") + "\n" +
      "  To be completely allocated tensors(unordered) (1): " + L("d") + "\n" +
      "  To be postfreed tensors(unordered) (2): " + L("b") + ", " + L("d") + "\n" +
      "  To be postfreed repr tensors(unordered) (1): " + L("d") + "\n";
  EXPECT_EQ(DescribeLayerGroup(group, false), expected);

  // In-place groups, and the representatives once they differ from the tensors to allocate.
  group.in_place_groups_ = {{a, b}, {c, d}};
  // d alone now differs from the two tensors to allocate, which brings out the separate line.
  group.repr_tensors_ = {d};
  const std::string text = DescribeLayerGroup(group, false);
  EXPECT_NE(text.find(lists.str() + "  In place tensors (2): (" + L("a") + ", " + L("b") + "), (" + L("c") + ", " +
                      L("d") + ")\n  Already allocated"),
            std::string::npos);
  EXPECT_NE(text.find("  To be allocated tensors (2): " + L("d") + ", " + L("b") + "\n" +
                      "  To be allocated repr tensors (1): " + L("d") + "\n"),
            std::string::npos);
}

TEST(GetTensorIndexMapTest, PositionsInTheTensorListAndNoTensorTwice) {
  ReportFixture f;
  const Tensor* p = f.Feature("p", {1, 1, 1, 8});
  const Tensor* q = f.Feature("q", {1, 1, 1, 8});
  // Deliberately not in id order, so an index taken from ids would give p 0 and fail.
  f.group.tensors_ = {q, p};
  const auto index = GetTensorIndexMap(f.group);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(q), 0u);
  EXPECT_EQ(index.at(p), 1u);
  // A repeated tensor would need two positions in a map that holds one, so it is refused and not
  // overwritten.
  f.group.tensors_ = {q, p, q};
  EXPECT_DEATH(GetTensorIndexMap(f.group), kEmptyInternalError);
}

}  // namespace
}  // namespace qxdk
