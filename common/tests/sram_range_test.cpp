// SRAM ranges and positions: construction, containment and offsets, circular advancing with its
// wrap counter, validity for a march geometry and the text forms.
#include "common/sram_range.h"

#include <gtest/gtest.h>

#include <map>

#include "testsupport/child_process.h"

namespace qxdk {

// Checks circular SRAM ranges, whose rows run down one group of slices and continue at row 0 of
// the group slice_width further on, and the positions located in, moved through and validated
// against them. Most tests are tables around the shared kRange, and kConfig supplies the geometry
// that the header's templates read. Containment, advancing and forward distance all rest on one
// number, the offset of a row from the start of the range. PrintTo stands in the namespace of
// SramPosition so that googletest finds it and prints positions as text in failure messages.
void PrintTo(const SramPosition& position, std::ostream* os) { *os << position.ToString(); }

namespace {

using ::testing::KilledBySignal;

// The SRAM geometry a march configuration answers with (first-generation-like numbers).
struct FakeMarchConfig {
  // Slices 0 to 159 exist; the validity tables place their cases at this edge.
  uint32_t slice_num = 160;
  // Must equal the slice height of kRange, because Advance aborts when the two differ.
  uint32_t slice_height = 1024;
  uint32_t slice_word = 4;
  uint32_t pe_num = 2;
  // Width 32 has no entry, and RangeValidityForAMarch uses that width for its error exit.
  std::map<uint32_t, uint32_t> slice_group_map = {{1, 4}, {2, 4}, {4, 4}, {8, 4}, {16, 4}};
};

// Width 2, height 1024, from row 1000 of slice 4 for 100 rows: 24 rows in the group at slice 4,
// then 76 rows in the group at slice 6.
const SramRange kRange(2, 1024, 4, 1000, 100);
const FakeMarchConfig kConfig;

TEST(SramRangeTest, ContainmentAndOffsets) {
  struct Case {
    const char* name;
    SramPosition position;
    bool inside;
    uint32_t offset;
  };
  // The offset is (slice - 4) / 2 * 1024 + row - 1000 for slices that start a group. {6, 75} gives
  // 1024 + 75 - 1000 = 99, the last of 100 rows, and {6, 76} gives 100, which is outside. The
  // lowest int is spelled as a subtraction because 2147483648 does not fit an int literal.
  const Case kCases[] = {
      {"first row", {4, 1000}, true, 0},
      {"last row of the first group", {4, 1023}, true, 23},
      {"first row of the second group", {6, 0}, true, 24},
      {"last row", {6, 75}, true, 99},
      {"one past the last row", {6, 76}, false, 0},
      {"before the first row", {4, 999}, false, 0},
      {"second slice of a group", {5, 10}, false, 0},
      {"left of the range", {2, 1000}, false, 0},
      {"far left wraps to a huge distance", {-2147483647 - 1, 0}, false, 0},
      {"negative row", {6, -1}, false, 0},
      {"third group", {8, 0}, false, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.position.IsInSramRange(kRange), c.inside) << c.name;
    // Offsets are read only for positions inside, since GetOffsetInRange aborts for others.
    if (c.inside) {
      EXPECT_EQ(c.position.GetOffsetInRange(kRange), c.offset) << c.name;
      EXPECT_EQ(kRange.GetSliceIndex(c.position), c.position.slice_id == 4 ? 0u : 1u) << c.name;
    }
  }
  SramRange no_width = kRange;
  // Setting the field directly gets past the constructor, which refuses a zero width.
  no_width.slice_width = 0;
  EXPECT_FALSE(SramPosition(4, 1000).IsInSramRange(no_width));
}

TEST(SramRangeTest, LastSliceAndGroups) {
  struct Case {
    const char* name;
    SramRange range;
    uint32_t groups;
    uint32_t last_slice;
    const char* text;
  };
  // The group count is (offset + size) / height rounded up, and the last slice is first + groups *
  // width - 1. For offset 8, size 32 and height 16, 40 / 16 rounds up to 3 groups, so the last
  // slice is 8 + 3 * 4 - 1 = 19. The four-argument form takes the number of groups instead of an
  // offset and a size.
  const Case kCases[] = {
      {"two groups of width 2", kRange, 2, 7, "slice 4~7(2x2, circular)"},
      {"whole groups", SramRange(4, 16, 8, 0, 32), 2, 15, "slice 8~15(4x2, circular)"},
      {"offset start touches a third group", SramRange(4, 16, 8, 8, 32), 3, 19, "slice 8~19(4x3, circular)"},
      {"count form", SramRange(4, 16, 8, 2), 2, 15, "slice 8~15(4x2, circular)"},
      {"one group", SramRange::OneGroup(8, 1024, 16), 1, 23, "slice 16~23(8x1, circular)"},
      {"from slice zero", SramRange::FromSliceZero(2, 512, 3), 3, 5, "slice 0~5(2x3, circular)"},
      {"width four", SramRange::WidthFour(1024, 12, 2), 2, 19, "slice 12~19(4x2, circular)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.range.GetGroupCount(), c.groups) << c.name;
    EXPECT_EQ(c.range.GetLastSlice(), c.last_slice) << c.name;
    EXPECT_EQ(c.range.ToString(), c.text) << c.name;
  }
  const SramRange from_zero = SramRange::FromSliceZero(2, 512, 3);
  EXPECT_EQ(from_zero.GetSize(), 1536u);
  EXPECT_EQ(from_zero.slice_offset, 0u);
  // The unset range of a new tensor prints without dividing by its zero height.
  EXPECT_EQ(SramRange().ToString(), "slice 65535~65534(0x0, circular)");
}

TEST(SramRangeDeathTest, ConstructionChecksEveryField) {
  // Matches the check for a value that does not survive conversion to its field, such as slice
  // 65536 or width 256. Width 0 and zero groups convert without loss and are stopped by IsValid
  // instead.
  const char* kNarrowing = R"(Equal\(static_cast<from_int_type>\(r\), v\))";
  EXPECT_EXIT(SramRange(2, 1024, 65536, 0, 100), KilledBySignal(SIGABRT), kNarrowing);
  EXPECT_EXIT(SramRange(4, 65536, 8, 2), KilledBySignal(SIGABRT), kNarrowing);
  EXPECT_EXIT(SramRange(256, 16, 8, 2), KilledBySignal(SIGABRT), kNarrowing);
  EXPECT_EXIT(SramRange(0, 1024, 4, 0, 100), KilledBySignal(SIGABRT), R"(IsValid\(nullptr\))");
  EXPECT_EXIT(SramRange(4, 16, 8, 0), KilledBySignal(SIGABRT), R"(IsValid\(nullptr\))");
  // A row count past 32 bits is refused, not wrapped to a small range.
  EXPECT_EXIT(SramRange(4, 65535, 8, 65537 + 65536u * 2), KilledBySignal(SIGABRT), kNarrowing);
  // Slice 5 lies within the first group but does not start one, so it has no group index.
  EXPECT_DEATH((void)kRange.GetSliceIndex(SramPosition(5, 10)), "internal error: \nPlease contact QXDK team");
}

TEST(SramRangeTest, AdvanceWrapsAroundTheRange) {
  struct Case {
    const char* name;
    SramPosition from;
    int32_t offset;
    SramPosition want;
    int32_t wraps;
  };
  // The new offset is the sum of old offset and step modulo 100, and the wraps are that sum
  // divided by 100, rounded down. A step of -101 from offset 0 gives -2 wraps and offset 99, which
  // is {6, 75}. From {6, 0}, at offset 24, a step of 350 gives 374: 3 wraps and offset 74, which
  // is row 50 of slice 6.
  const Case kCases[] = {
      {"into the next group", {4, 1000}, 24, {6, 0}, 0},
      {"to the last row", {4, 1000}, 99, {6, 75}, 0},
      {"a whole range returns", {4, 1000}, 100, {4, 1000}, 1},
      {"back one from the start", {4, 1000}, -1, {6, 75}, -1},
      {"back a whole range", {4, 1000}, -100, {4, 1000}, -1},
      {"back a whole range and one", {4, 1000}, -101, {6, 75}, -2},
      {"several ranges forward", {6, 0}, 350, {6, 50}, 3},
      {"zero", {6, 10}, 0, {6, 10}, 0},
      {"largest offset", {4, 1000}, 2147483647, {6, 23}, 21474836},
  };
  for (const auto& c : kCases) {
    int32_t wraps = 0;
    EXPECT_EQ(c.from.Advance(&kConfig, c.offset, kRange, &wraps), c.want) << c.name;
    EXPECT_EQ(wraps, c.wraps) << c.name;
  }
  // PE and byte are carried over.
  SramPosition with_pe(4, 1000);
  with_pe.pe_id = 1;
  with_pe.byte_offset = 3;
  // The wrap counter may be left out. Offset 30 lies past the 24 rows of slice 4, so the result is
  // row 6 of slice 6 and PE and byte cross a group change.
  const SramPosition moved = with_pe.Advance(&kConfig, 30, kRange);
  EXPECT_EQ(moved.pe_id, 1);
  EXPECT_EQ(moved.byte_offset, 3);
  EXPECT_EQ(moved.GetSliceOffset(), 6);
}

TEST(SramRangeTest, AdvanceVisitsEveryRowOnce) {
  // Stepping one row at a time walks the range's rows in order and comes back after size steps.
  SramPosition position(4, 1000);
  int32_t wraps = 0;
  for (uint32_t step = 0; step < kRange.GetSize(); ++step) {
    ASSERT_EQ(position.GetOffsetInRange(kRange), step);
    position = position.Advance(&kConfig, 1, kRange, &wraps);
  }
  EXPECT_EQ(position, SramPosition(4, 1000));
  // Only the last step, from offset 99 back to 0, crosses the end of the range.
  EXPECT_EQ(wraps, 1);
}

TEST(SramRangeTest, OffsetFromIsTheForwardDistance) {
  struct Case {
    const char* name;
    SramPosition position, begin;
    uint32_t want;
  };
  // The distance runs forward only: from {6, 0} at offset 24 to {4, 1000} at offset 0 it is 0 - 24
  // + 100 = 76.
  const Case kCases[] = {
      {"itself", {6, 10}, {6, 10}, 0},
      {"forward", {6, 0}, {4, 1000}, 24},
      {"behind wraps around", {4, 1000}, {6, 0}, 76},
      {"just before the begin", {4, 1023}, {6, 0}, 99},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.position.GetOffsetFrom(&kConfig, kRange, c.begin), c.want) << c.name;
}

TEST(SramRangeTest, AdvanceOutsideTheRangeNamesTheUsingModuleAndTheCheckInTheHeader) {
  const ReportedPlace place =
      InternalErrorPlace([] { (void)SramPosition(5, 10).Advance(&kConfig, 1, kRange); }, "common/sram_range.h");
  // The source id is that of the module using the header, while the line text comes from the
  // header itself.
  EXPECT_EQ(place.source_id, QXDK_SOURCE_ID);
  EXPECT_NE(place.line_text.find("detail::FailAdvanceOutsideRange("), std::string::npos)
      << "line " << place.line << " is \"" << place.line_text << '"';
}

TEST(SramRangeDeathTest, AdvanceAndOffsetFailures) {
  EXPECT_DEATH((void)SramPosition(5, 10).Advance(&kConfig, 1, kRange),
               "internal error: when advancing in SRAM range, must starts within the range\nPlease contact");
  FakeMarchConfig other = kConfig;
  other.slice_height = 2048;
  EXPECT_EXIT((void)SramPosition(4, 1000).Advance(&other, 1, kRange), KilledBySignal(SIGABRT),
              R"(march_config->slice_height == sram_range.GetSliceHeight\(\))");
  EXPECT_EXIT((void)SramPosition(6, 76).GetOffsetInRange(kRange), KilledBySignal(SIGABRT),
              R"(IsInSramRange\(sram_range\))");
  // Slice and row lie in the range, but Advance keeps the PE of the begin position, so stepping
  // from PE 0 can't arrive at PE 1 and the closing comparison fails.
  SramPosition other_pe(6, 0);
  other_pe.pe_id = 1;
  EXPECT_EXIT((void)other_pe.GetOffsetFrom(&kConfig, kRange, SramPosition(4, 1000)), KilledBySignal(SIGABRT),
              R"(begin_pos.Advance\(march_config, offset, sram_range\) == \(\*this\))");
}

TEST(SramRangeTest, RangeValidityForAMarch) {
  struct Case {
    const char* name;
    SramRange range;
    bool valid;
  };
  // With width 4 the first slice must be a multiple of 4, so 6 is refused. Slice 156 ends at 156 +
  // 4 - 1 = 159, the last of 160.
  const Case kCases[] = {
      {"fits", SramRange(4, 1024, 8, 0, 2048), true},
      {"other slice height", SramRange(4, 512, 8, 0, 1024), false},
      {"first slice not aligned for the width", SramRange(4, 1024, 6, 0, 1024), false},
      {"runs past the last slice", SramRange(8, 1024, 156, 0, 1024), false},
      {"ends on the last slice", SramRange(4, 1024, 156, 0, 1024), true},
      {"first slice past the slices", SramRange(1, 1024, 164, 0, 1), false},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(c.range.IsValid()) << c.name;
    EXPECT_EQ(c.range.IsValid(&kConfig), c.valid) << c.name;
    // A null configuration leaves just the range's own checks, so ranges that do not fit the march
    // still pass. The cast gives the template its type.
    EXPECT_TRUE(c.range.IsValid(static_cast<const FakeMarchConfig*>(nullptr))) << c.name;
  }
  EXPECT_FALSE(SramRange().IsValid());
  EXPECT_FALSE(SramRange().IsValid(&kConfig));
  // An unknown group width ends the process with status 2 instead of returning false.
  EXPECT_EXIT((void)SramRange(32, 1024, 0, 0, 1024).IsValid(&kConfig), ::testing::ExitedWithCode(2),
              "^ERROR: malformed sram group width = 32\n$");
}

TEST(SramRangeTest, PositionValidity) {
  auto with = [](int32_t slice, int32_t row, uint8_t pe, uint8_t byte) {
    SramPosition position(slice, row);
    position.pe_id = pe;
    position.byte_offset = byte;
    return position;
  };
  struct Case {
    const char* name;
    SramPosition position;
    bool valid_alone, valid_for_march;
  };
  // The last four cases each take the first value past one limit of kConfig: slices 0 to 159, rows
  // 0 to 1023, PEs 0 and 1, bytes 0 to 3. Without a configuration these limits are unknown and the
  // positions pass.
  const Case kCases[] = {
      {"ordinary", with(3, 17, 1, 3), true, true},
      {"unset", SramPosition(), false, false},
      {"negative slice", with(-1, 0, 0, 0), false, false},
      {"largest allowed slice", with(2147483646, 0, 0, 0), true, false},
      {"slice past the march", with(160, 0, 0, 0), true, false},
      {"row past the slice height", with(0, 1024, 0, 0), true, false},
      {"PE past the march", with(0, 0, 2, 0), true, false},
      {"byte past the word", with(0, 0, 0, 4), true, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.position.IsValid(), c.valid_alone) << c.name;
    EXPECT_EQ(c.position.IsValid(&kConfig), c.valid_for_march) << c.name;
  }
  EXPECT_EQ(SramPosition(7).GetSliceOffset(), 0);
}

TEST(SramRangeTest, PositionText) {
  SramPosition pe(3, 17);
  pe.pe_id = 1;
  SramPosition byte(3, 17);
  byte.byte_offset = 2;
  SramPosition both = pe;
  both.byte_offset = 2;
  // PE and byte appear in the text only when they are not zero.
  EXPECT_EQ(SramPosition(128, 0).ToString(), "[128, 0]");
  EXPECT_EQ(pe.ToString(), "[3, 17, PE1]");
  EXPECT_EQ(byte.ToString(), "[3, 17, byte 2]");
  EXPECT_EQ(both.ToString(), "[3, 17, PE1, byte 2]");
  // The slice is printed as an unsigned 32-bit number, so -1 becomes 4294967295.
  EXPECT_EQ(SramPosition(-1, 0).ToString(), "[4294967295, 0]");
}

}  // namespace
}  // namespace qxdk
