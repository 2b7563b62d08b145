// The SRAM image and its accesses: unit checks, the worked range walk with its wrap, a table of
// access patterns, the circular-write warning, merging results, segment building from the range
// and stride registers, the access-error report and the bit-width checks.
#include "hwmodel/sram_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <numeric>
#include <set>

#include "hwmodel/sram_access.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// One PE of eight slices of 1024 rows of 8 bytes.
std::unique_ptr<MarchConfig> TestMarch() {
  // The 8 is the number of bytes per row, which makes one unit of the image 8 bytes and a slice
  // 1024 * 8 bytes.
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 1);
  march->pe_num = 1;
  march->slice_num = 8;
  march->slice_height = 1024;
  march->register_num = 12;
  march->slice_group_map = {{1, 1}, {2, 2}, {4, 4}, {8, 8}};
  return march;
}

// Gives each test a filled image of its own, so a write in one test cannot change what another
// reads.
class SramModelTest : public ::testing::Test {
 protected:
  SramModelTest() : march_(TestMarch()), sram_(*march_) {
    // Every unit holds its slice and offset, so that a read shows where it came from.
    for (uint32_t slice = 0; slice < 8; ++slice) {
      for (uint32_t offset = 0; offset < 1024; ++offset) {
        // The offset needs two bytes because it reaches 1023: offset 1010 is 0x3F2 and is stored
        // as 0xF2, 0x03. Origin undoes this.
        uint8_t unit[8] = {static_cast<uint8_t>(slice),
                           static_cast<uint8_t>(offset & 0xff),
                           static_cast<uint8_t>(offset >> 8),
                           0,
                           0,
                           0,
                           0,
                           0};
        sram_.WriteUnit(0, slice, offset, unit);
      }
    }
  }

  // Takes the arguments in the order a reader thinks of the range and reorders them for the
  // SramRange constructor, which wants width, slice height, first slice, start offset and size.
  static SramRange Range(uint32_t first_slice, uint32_t width, uint32_t start_offset, uint32_t size, bool circular) {
    SramRange range(width, 1024, first_slice, start_offset, size);
    range.circular = circular ? 1 : 0;
    return range;
  }

  // Must stay declared before sram_: members are initialized in declaration order, and sram_ is
  // built from *march_.
  std::unique_ptr<MarchConfig> march_;
  SramModel sram_;
};

// The slice and offset a read unit came from.
std::pair<uint32_t, uint32_t> Origin(const std::vector<uint8_t>& data, size_t unit) {
  // Works on units of 8 bytes, so unit 2 starts at byte 16. The high byte is widened before the
  // shift and joined to the low byte to restore the row.
  return {data[unit * 8], data[unit * 8 + 1] | (uint32_t{data[unit * 8 + 2]} << 8)};
}

TEST_F(SramModelTest, UnitChecksNameTheBound) {
  uint8_t unit[8];
  // The upper bound in the messages is exclusive: 1024 is the first offset refused, as 8 is the
  // first slice and 1 the first PE.
  EXPECT_DEATH(sram_.ReadUnit(0, 0, 1024, unit), "internal error: invalid offset id 1024, should be 0~1024");
  EXPECT_DEATH(sram_.ReadUnit(0, 8, 0, unit), "internal error: invalid slice id 8, should be 0~8");
  EXPECT_DEATH(sram_.WriteUnit(1, 0, 0, unit), "internal error: invalid PE id 1, should be 0~1");
}

// A model made for its first touch holds no image until an access, which then sees zeros.
TEST(SramModelAllocationTest, AnImageMadeOnFirstTouchStartsZeroed) {
  // Uses its own configuration instead of the fixture's, because the fixture touches its image in
  // the constructor and a special storage region has to be added before the model is made.
  const std::unique_ptr<MarchConfig> march = TestMarch();
  march->special_storage_regions = {{2, 16}};
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the model and range
    // arrive as arguments.
    void (*touch)(SramModel&, const SramRange&);
  } kTouches[] = {
      {"unit read",
       [](SramModel& m, const SramRange&) {
         // Starts as ones so that a read which left the buffer untouched would be noticed.
         uint8_t unit[8] = {1, 1, 1, 1, 1, 1, 1, 1};
         m.ReadUnit(0, 3, 5, unit);
         EXPECT_EQ(std::vector<uint8_t>(unit, unit + 8), std::vector<uint8_t>(8, 0));
       }},
      {"pattern read",
       [](SramModel& m, const SramRange& range) {
         std::vector<uint8_t> data(16, 1);
         m.Read(data.data(), range, SramPosition(0, 0), 8, {2}, {1}, 0xffffffff);
         EXPECT_EQ(data, std::vector<uint8_t>(16, 0));
       }},
      {"pattern write",
       [](SramModel& m, const SramRange& range) {
         const std::vector<uint8_t> data(16, 7);
         m.Write(data.data(), range, SramPosition(0, 0), 8, {2}, {1}, 0xffffffff);
         // Two rows of 8 bytes were written, so byte 8 is the start of row 1 and shows that the
         // second step arrived.
         EXPECT_EQ(m.image[0][0][8], 7);
       }},
  };
  const SramRange range(1, 1024, 0, 0, 1024);
  for (const auto& t : kTouches) {
    // A model made anew for each case, since the first access allocates the image and would hide
    // whether the next kind of access does so too.
    SramModel model(*march, SramAllocation::kOnFirstTouch);
    EXPECT_TRUE(model.image.empty()) << t.name;
    EXPECT_TRUE(model.aux_buffers.empty()) << t.name;
    t.touch(model, range);
    ASSERT_EQ(model.image.size(), 1u) << t.name;
    EXPECT_EQ(model.image[0].size(), 8u) << t.name;
    // No case writes slice 7, so it must be zero even after the pattern write into slice 0.
    EXPECT_EQ(model.image[0][7], std::vector<uint8_t>(1024 * 8, 0)) << t.name;
    // The first touch creates the special buffers together with the image: one region of two
    // buffers of 16 bytes.
    EXPECT_EQ(model.aux_buffers[0][0], std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(16, 0))) << t.name;
  }
  // The simulator the analyzer builds passes the choice on.
  const V31Simulator simulator(TestMarch(), 0, SramAllocation::kOnFirstTouch);
  EXPECT_TRUE(simulator.sram_model.image.empty());
}

// Follows one range through a column change, a permitted wrap and a wrap too many. The fixture's
// fill lets Origin tell which slice and row each unit was read from.
TEST_F(SramModelTest, WorkedRangeAdvancesAcrossColumnsAndWrapsOnce) {
  // Slices 4 and 5 form one column of rows 1000 to 1099 of the column sequence.
  const SramRange range = Range(4, 2, 1000, 100, false);
  std::vector<uint8_t> data(4 * 16);
  // (4, 1010), then 30 rows on: linear row 1040, slice 6, offset 16.
  SramAccessResult result = sram_.Read(data.data(), range, SramPosition(4, 1010), 16, {2}, {30}, 0);
  ASSERT_TRUE(result.success);
  // Two steps of 16 bytes make four units, because a column of two slices holds 16 bytes per row.
  // Row 1040 lies 16 rows into the next column, hence slices 4 + 2 and 5 + 2.
  ASSERT_EQ(result.positions.size(), 4u);
  EXPECT_EQ(Origin(data, 0), std::make_pair(4u, 1010u));
  EXPECT_EQ(Origin(data, 1), std::make_pair(5u, 1010u));
  EXPECT_EQ(Origin(data, 2), std::make_pair(6u, 16u));
  EXPECT_EQ(Origin(data, 3), std::make_pair(7u, 16u));
  // The reported position is the last unit moved, not the next one to move.
  EXPECT_EQ(result.position, SramPosition(7, 16));
  EXPECT_EQ(result.loop_counts, std::vector<uint32_t>{0});
  EXPECT_EQ(result.byte_count, 32u);
  EXPECT_EQ(result.touched_slices[0], (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1}));

  // 30 + 70 rows on is the same row again, one loop further.
  result = sram_.Read(data.data(), range, SramPosition(4, 1010), 16, {2}, {100}, 1);
  ASSERT_TRUE(result.success);
  // The start is row 10 of a 100-row range. 10 + 100 = 110 wraps back to row 10, so the second
  // step reads the first unit again. One loop equals the limit given and still succeeds.
  EXPECT_EQ(Origin(data, 2), std::make_pair(4u, 1010u));
  EXPECT_EQ(result.loop_counts, std::vector<uint32_t>{1});
  // A second wrap is more than the limit of 1: the walk stops at the wrapped row.
  result = sram_.Read(data.data(), range, SramPosition(4, 1010), 16, {3}, {100}, 1);
  ASSERT_FALSE(result.success);
  // A failed walk keeps the four units of the two steps it finished.
  EXPECT_EQ(result.positions.size(), 4u);
  // On failure the position names the row at which the walk stopped, which was not moved. Three
  // steps of stride 100 reach row 210 of the range, two loops past its start, hence the count of 2
  // below.
  EXPECT_EQ(result.position, SramPosition(4, 1010));
  EXPECT_EQ(result.loop_counts, std::vector<uint32_t>{2});

  // Position (5, 1010) starts no column of the range.
  EXPECT_DEATH(sram_.Read(data.data(), range, SramPosition(5, 1010), 16, {1}, {1}, 0),
               "internal error: SRAM position .* is not in range ");
}

// One access and its expected result. Strides are in rows, units counts the 8-byte units moved,
// and position is the last unit on success or the place of the stop on failure.
struct PatternCase {
  const char* name;
  SramRange range;
  SramPosition start;
  uint32_t consecutive_bytes;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> strides;
  uint32_t max_loop_count;
  bool success;
  size_t units;
  SramPosition position;
  uint32_t loop_count;
};

// Uses reads throughout, so the filled image stays unchanged from case to case.
TEST_F(SramModelTest, PatternTable) {
  const SramRange plain = Range(2, 2, 0, 2048, false);
  // Four rows of a single slice, small enough for a walk of four steps to wrap.
  const SramRange small = Range(0, 1, 0, 4, true);
  // Being circular does not lift the loop limit: the second and third case differ in the limit
  // alone. Without one, the rows are 2, 3, 0, 1, ending at (0, 1) after one loop. In the two-level
  // case, level 0 adds 2 and level 1 adds 1, giving 0, 2, then 1, 3.
  const PatternCase cases[] = {
      // One row of a two-slice column: two units, no wrap.
      {"plain", plain, SramPosition(2, 5), 16, {1}, {1}, 0, true, 2, SramPosition(3, 5), 0},
      // Rows 2 and 3, then row 4 wraps to row 0: one loop, more than the limit 0.
      {"wrap at limit 0", small, SramPosition(0, 2), 8, {4}, {1}, 0, false, 2, SramPosition(0, 0), 1},
      // The same walk without a limit wraps and goes on.
      {"wrap without limit", small, SramPosition(0, 2), 8, {4}, {1}, 0xffffffff, true, 4, SramPosition(0, 1), 1},
      // Nothing to move: success at the start.
      {"0 bytes", plain, SramPosition(2, 5), 0, {3}, {1}, 0, true, 0, SramPosition(2, 5), 0},
      // Two levels, level 0 fastest: rows 0, 2, 1, 3.
      {"two levels", small, SramPosition(0, 0), 8, {2, 2}, {2, 1}, 0, true, 4, SramPosition(0, 3), 0},
  };
  for (const PatternCase& c : cases) {
    // Room for 64 units, more than any case moves.
    std::vector<uint8_t> data(64 * 8);
    const SramAccessResult result =
        sram_.Read(data.data(), c.range, c.start, c.consecutive_bytes, c.counts, c.strides, c.max_loop_count);
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_EQ(result.positions.size(), c.units) << c.name;
    // Holds for the failed case as well: the byte count covers what was moved before the stop.
    EXPECT_EQ(result.byte_count, c.units * 8) << c.name;
    EXPECT_EQ(result.position, c.position) << c.name;
    EXPECT_EQ(result.loop_counts, std::vector<uint32_t>{c.loop_count}) << c.name;
    EXPECT_TRUE(result.is_read) << c.name;
  }
  std::vector<uint8_t> data(64);
  // The final position alone would not show the order of the levels, so the second and third unit
  // are checked: row 2 comes before row 1.
  sram_.Read(data.data(), small, SramPosition(0, 0), 8, {2, 2}, {2, 1}, 0);
  EXPECT_EQ(Origin(data, 1), std::make_pair(0u, 2u));
  EXPECT_EQ(Origin(data, 2), std::make_pair(0u, 1u));
  // counts[0] = 0 is an internal error without text.
  EXPECT_DEATH(sram_.Read(data.data(), small, SramPosition(0, 0), 8, {0}, {1}, 0), "internal error: \n");
  // Two counts with one stride: the lists must have the same length.
  EXPECT_DEATH(sram_.Read(data.data(), small, SramPosition(0, 0), 8, {1, 1}, {1}, 0), "internal error: \n");
  // A row of the two-slice range is 2 * 8 = 16 bytes, and a step has to move whole rows.
  EXPECT_DEATH(sram_.Read(data.data(), plain, SramPosition(2, 0), 8, {1}, {1}, 0),
               "internal error: consecutive bytes \\(8\\) is not a multiple of bytes per height \\(16\\)");
}

// A zero at level 1 is an empty access that succeeds, whereas a zero at level 0, tested above, is
// an internal error.
TEST_F(SramModelTest, ZeroCountAtAnOuterLevelMovesNothing) {
  std::vector<uint8_t> data(64);
  const SramAccessResult result =
      sram_.Read(data.data(), Range(0, 1, 0, 4, true), SramPosition(0, 0), 8, {2, 0}, {1, 2}, 0);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.positions.empty());
}

TEST_F(SramModelTest, WriteMovesDataAndWarnsOnceAboutAnOverHeightCircularWrite) {
  // Slice 1, rows 8 to 11. The range does not start at row 0, so a wrap that returned to the start
  // of the slice would be noticed.
  const SramRange range = Range(1, 1, 8, 4, true);
  std::vector<uint8_t> data(6 * 8);
  // Byte values count up from 0, so unit u begins with 8 * u and a stored unit can be recognized
  // by its first byte.
  std::iota(data.begin(), data.end(), 0);
  ::testing::internal::CaptureStderr();
  SramAccessResult result = sram_.Write(data.data(), range, SramPosition(1, 8), 8, {6}, {1}, 0xffffffff);
  const std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first,
            "WARNING: When write sram, actually accessed height should <= SRAM range height, but SRAM range "
            "height=4, but actually accessed height=6\n");
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.has_warning);
  EXPECT_FALSE(result.is_read);
  // The sixth step is 5 rows past the start of a 4-row range, which is one loop.
  EXPECT_EQ(result.loop_counts, std::vector<uint32_t>{1});
  // Units 4 and 5 went round to rows 8 and 9 again.
  uint8_t unit[8];
  sram_.ReadUnit(0, 1, 8, unit);
  // 32 is the first byte of unit 4, which replaced unit 0: the later step wins.
  EXPECT_EQ(unit[0], 32);
  sram_.ReadUnit(0, 1, 11, unit);
  // Row 11 still holds unit 3, whose first byte is 24, since the second round ended at row 9.
  EXPECT_EQ(unit[0], 24);
  ::testing::internal::CaptureStderr();
  result = sram_.Write(data.data(), range, SramPosition(1, 8), 8, {6}, {1}, 0xffffffff);
  // The line is not printed for the second write of the same kind, but has_warning is set in its
  // result again, so a caller should rely on the flag and not on the output.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(result.has_warning);
  // A plain write of the same height has no warning.
  result = sram_.Write(data.data(), Range(1, 1, 8, 4, false), SramPosition(1, 8), 8, {4}, {1}, 0);
  // Four rows fill the range exactly, so the accessed height does not exceed it.
  EXPECT_FALSE(result.has_warning);
}

TEST_F(SramModelTest, CombineMergesAndRefusesMixingReadsAndWrites) {
  // Starts as an empty read record; the flag fixes which kind of result it may take in.
  SramAccessResult record(*march_, true);
  std::vector<uint8_t> data(64);
  const SramRange range = Range(0, 1, 0, 4, true);
  // The read has no limit of its own. It visits rows 2, 3, 0 and 1 and wraps once, and the limit
  // of 1 passed to Combine is the one that applies to the record.
  record.Combine(sram_.Read(data.data(), range, SramPosition(0, 2), 8, {4}, {1}, 0xffffffff), 1);
  EXPECT_TRUE(record.success);
  EXPECT_EQ(record.positions.size(), 4u);
  EXPECT_EQ(record.position, SramPosition(0, 1));
  EXPECT_EQ(record.touched_slices[0][0], 1);
  // The loop counts add up: a second wrapping read takes the record past its limit of 1.
  record.Combine(sram_.Read(data.data(), range, SramPosition(0, 2), 8, {4}, {1}, 0xffffffff), 1);
  EXPECT_EQ(record.loop_counts, std::vector<uint32_t>{2});
  EXPECT_FALSE(record.success);
  // Each read moved 32 bytes, yet the record shows 0, so byte counts have to be taken from the
  // single results.
  EXPECT_EQ(record.byte_count, 0u);
  // The kinds are compared before anything else matters here: a write record must not take in a
  // read.
  SramAccessResult write(*march_, false);
  EXPECT_DEATH(write.Combine(record, 0), "internal error: not allowed combine read and write sram access result");
}

TEST(SramSegmentTest, StridesFollowThePreviousLevel) {
  SramAccessSegment segment;
  // A raw stride of 0xffffffff asks for a contiguous level: it becomes the previous level's count
  // times its stride, or 1 at the first level. Here that gives 1 and 2 * 1 = 2.
  segment.SetCountsAndStrides({2, 3}, {0xffffffff, 0xffffffff});
  // A further call appends and carries on from the last level: 3 * 2 = 6.
  segment.SetCountsAndStrides({4}, {0xffffffff});
  EXPECT_EQ(segment.counts, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(segment.strides, (std::vector<uint32_t>{1, 2, 6}));
  EXPECT_DEATH(segment.SetCountsAndStrides({0}, {1}), "internal error: count should not be 0");
  EXPECT_DEATH(segment.SetCountsAndStrides({1, 1}, {1}), "raw_counts.size\\(\\) == raw_strides.size\\(\\)");
}

TEST(SramSegmentTest, RangedSegmentsNeedAPowerOfTwoOnlyForCircularAddressing) {
  const auto march = TestMarch();
  SramAccessSegment segment;
  // The start of 6 is added to the range offset: 1020 + 6 = 1026. That is past the 1024 rows of
  // slices 2 and 3, so the position moves on to slice 4. A size that is a power of two may be
  // circled without limit.
  segment.SetRangedSlices(march.get(), 2, 1020, 2, 16, 6, true);
  EXPECT_EQ(segment.max_loop_count, 0xffffffffu);
  EXPECT_EQ(segment.range.circular, 1);
  // Row 1026 of the column sequence: the second column, offset 2.
  EXPECT_EQ(segment.position, SramPosition(4, 2));
  // The same segment is set again and the former values are replaced. A size of 12 with the
  // power-of-two flag off is still circular but limited to one loop.
  segment.SetRangedSlices(march.get(), 2, 0, 2, 12, 0, false);
  EXPECT_EQ(segment.max_loop_count, 1u);
  EXPECT_EQ(segment.range.circular, 1);
  EXPECT_DEATH(segment.SetRangedSlices(march.get(), 2, 0, 2, 12, 0, true),
               "internal error: range size \\(12\\) is claimed to be power of 2");
  // Rows 1000 to 1099 would need a column after slices 6 and 7, and the image has none.
  EXPECT_DEATH(segment.SetRangedSlices(march.get(), 6, 1000, 2, 100, 0, false),
               "internal error: range_slice_id = 6, slice_width = 2, range_slice_offset = 1000, range_size = 100, "
               "march_config->slice_height = 1024, march_config->slice_num = 8");
}

TEST(SramSegmentTest, PlainSegmentRunsToTheLastWholeColumn) {
  const auto march = TestMarch();
  SramAccessSegment segment;
  segment.SetPlainRange(march.get(), 1, 10, 2);
  // From slice 1 there are three whole columns of two slices, 1 to 6. Slice 7 has no partner and
  // is left out, and the 10 rows before the start are subtracted: 3 * 1024 - 10 = 3062.
  EXPECT_EQ(segment.range.size, 1024u * 3 - 10);
  EXPECT_EQ(segment.range.circular, 0);
  EXPECT_EQ(segment.max_loop_count, 0u);
  EXPECT_EQ(segment.position, SramPosition(1, 10));
  // 7 + 2 = 9 exceeds the eight slices. The next check uses offset 1024, the first row past a
  // slice.
  EXPECT_DEATH(segment.SetPlainRange(march.get(), 7, 0, 2),
               "\\(slice_id \\+ slice_width\\) <= march_config->slice_num");
  EXPECT_DEATH(segment.SetPlainRange(march.get(), 0, 1024, 1), "slice_offset < march_config->slice_height");
}

// Builds segments from register values alone, with no access to the image. The range registers
// decide between a plain and a circular segment; the stride registers give one step per direction.
TEST(SramSegmentTest, FeatureSegmentFromTheRangeAndStrideRegisters) {
  V31Simulator simulator(TestMarch());
  constexpr uint32_t kNchw8c = 18;  // blocks of 8 channels: one 8-byte offset at 8 bits
  isa::V31TensorRange range;
  range.SetElementType(isa::element_type_t::BITS_8);
  range.SetRangeSliceId(2);
  range.SetRangeSliceOffset(10);
  isa::V31TensorStride stride;
  stride.SetStrideN(100);
  stride.SetStrideH(20);
  stride.SetStrideW(4);
  stride.SetStrideC(1);
  // In the order N, H, W, C. The 16 channels make two blocks of 8, so the expected C level is a
  // count of 2 and not 16.
  const T4<uint32_t> dims(1, 3, 5, 16);
  SramAccessSegment plain = BuildFeatureSramAccess(simulator.transform_module, dims, kNchw8c, range, stride);
  EXPECT_EQ(plain.range.circular, 0);
  // No range size is set yet, so the segment is plain and runs from row 10 of slice 2 to the end
  // of slice 7: six columns, each one slice wide.
  EXPECT_EQ(plain.range.size, 1024u * 6 - 10);
  EXPECT_EQ(plain.max_loop_count, 0u);
  EXPECT_EQ(plain.position, SramPosition(2, 10));
  // One level per direction, each with the block count and the register's stride of its direction.
  std::multiset<std::pair<uint32_t, uint32_t>> levels;
  // Collected in a multiset so that the test pins which count goes with which stride, without
  // fixing the order of the levels.
  for (size_t i = 0; i < plain.counts.size(); ++i) levels.emplace(plain.counts[i], plain.strides[i]);
  EXPECT_EQ(levels, (std::multiset<std::pair<uint32_t, uint32_t>>{{1, 100}, {3, 20}, {5, 4}, {2, 1}}));

  range.SetRangeSize(16);
  range.SetRangeSizePow2(true);
  // The last valid start for a size of 16. It is added to the slice offset: 10 + 15 = 25.
  range.SetRangeStart(15);
  const SramAccessSegment ranged = BuildFeatureSramAccess(simulator.transform_module, dims, kNchw8c, range, stride);
  EXPECT_EQ(ranged.max_loop_count, 0xffffffffu);
  EXPECT_EQ(ranged.position, SramPosition(2, 25));
  // A start equal to the range size is the first one refused, as an instruction error and not an
  // internal one.
  range.SetRangeStart(16);
  EXPECT_EXIT(BuildFeatureSramAccess(simulator.transform_module, dims, kNchw8c, range, stride),
              ::testing::KilledBySignal(SIGABRT), "Instruction error detected");
  // Size 0 selects the plain segment, where a start other than 0 is an instruction error.
  range.SetRangeSize(0);
  range.SetRangeStart(1);
  EXPECT_EXIT(BuildFeatureSramAccess(simulator.transform_module, dims, kNchw8c, range, stride),
              ::testing::KilledBySignal(SIGABRT), "Instruction error detected");
  // Back to a valid plain range, so that the zero in the dimensions is the one thing left to
  // refuse.
  range.SetRangeStart(0);
  EXPECT_DEATH(BuildFeatureSramAccess(simulator.transform_module, T4<uint32_t>(1, 0, 5, 16), kNchw8c, range, stride),
               "internal error: count should not be 0");
}

// The report needs a simulator besides the result, so it is shared here; the results are filled by
// hand without any access.
class SramReportTest : public ::testing::Test {
 protected:
  SramReportTest() : simulator_(TestMarch()) {}
  V31Simulator simulator_;
};

TEST_F(SramReportTest, FailedAccessIsAnInstructionErrorAndAWarningOnlyALine) {
  SramAccessResult failed(simulator_.march_config(), true);
  failed.success = false;
  failed.position = SramPosition(3, 17);
  // One entry per PE: the entry's index becomes the PE number in the message and its value the
  // loop count.
  failed.loop_counts = {2};
  // The pattern spans two lines because the report comes first and the instruction error then ends
  // the process.
  EXPECT_DEATH(ReportSramAccessError(simulator_, failed, "fin"),
               "When read sram of fin, Fail to access sram position \\[3, 17\\]\\(sram loop count is 2, at pe "
               "0\\)\nInstruction error detected");
  SramAccessResult warned(simulator_.march_config(), false);
  warned.has_warning = true;
  ::testing::internal::CaptureStderr();
  ReportSramAccessError(simulator_, warned, "");
  // A result that succeeded without a warning prints nothing. Both calls are inside the capture,
  // so the comparison below also covers this one.
  ReportSramAccessError(simulator_, SramAccessResult(simulator_.march_config(), false), "fout");
  // With an empty name the " of ..." part is dropped from the line, and a warning lets the caller
  // go on.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "When write sram, has a warning\n");
}

TEST_F(SramReportTest, BitWidthChecks) {
  isa::V31TensorRange range;
  // The selector supplies the tensor's name in the error text, INPUT_1 as "tensor1".
  range.SetTensorSelector(isa::tensor_selector_t::INPUT_1);
  range.SetElementType(isa::element_type_t::BITS_16);
  EXPECT_EQ(CheckTensorBitWidth(range, {8, 16}), 16u);
  // Besides checking the width, this returns the eltwise module's index for it, which does not
  // follow the size of the width: 16 bits give 2, 4 bits give 13.
  EXPECT_EQ(GetHardwareBitWidthIndex(simulator_.eltwise_module, range, {16}), 2u);
  range.SetElementType(isa::element_type_t::BITS_4);
  EXPECT_EQ(GetHardwareBitWidthIndex(simulator_.eltwise_module, range, {4, 8}), 13u);
  range.SetElementType(isa::element_type_t::BITS_16);
  // The allowed widths are joined with slashes, so the text depends on the list passed in.
  EXPECT_DEATH(CheckTensorBitWidth(range, {8, 32}),
               "tensor1 supports 8/32-bit, but 16-bit is provided\nInstruction error detected");
}

}  // namespace
}  // namespace qxdk
