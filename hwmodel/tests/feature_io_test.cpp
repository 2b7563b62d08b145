// Feature blocks between the computing units and the SRAM model: round trips in each align mode,
// data that starts inside its first block, the repetition split of ranged segments, 4-bit data,
// the byte totals, the stream records and the size checks of the load, store and element-wise
// units.
#include "hwmodel/feature_io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Series 3 holds whole channels: one block is 256 8-bit channels, 32 slices of one row.
constexpr uint32_t kAllC = 3;
constexpr uint32_t kAllCInt8 = 212;
// Series 0 blocks 1 x 2 x 16 x 16 4-bit values, w innermost, then c, h, n.
constexpr uint32_t kSeries0 = 0;
constexpr uint32_t kBlockSlices = 32;

std::unique_ptr<MarchConfig> TestMarch() {
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, kBlockSlices);
  march->pe_num = 1;
  march->slice_num = 64;
  march->slice_height = 32;
  march->register_num = 16;
  return march;
}

class FeatureIoTest : public ::testing::Test {
 protected:
  FeatureIoTest() : simulator_(TestMarch()), unit_(simulator_.dsu_module) {
    simulator_.tqf_records.push_back(MakeTQFForSim(nullptr));
    unit_.tqf_index = 0;
    range_.SetTensorSelector(isa::tensor_selector_t::OUTPUT);
    range_.SetElementType(isa::element_type_t::BITS_8);
    // Blocks along w one row apart, along h 4 rows, along n 8 rows.
    stride_.SetStrideC(1);
    stride_.SetStrideW(1);
    stride_.SetStrideH(4);
    stride_.SetStrideN(8);
  }

  uint64_t ReadTotal() { return SramReadTotal(*simulator_.tqf_records[0]); }
  uint64_t WriteTotal() { return SramWriteTotal(*simulator_.tqf_records[0]); }

  // Byte `index` of row `row` of the 32-slice column starting at slice 0.
  uint8_t SramByte(uint32_t row, uint32_t index) {
    uint8_t word[8];
    simulator_.sram_model.ReadUnit(0, index / 8, row, word);
    return word[index % 8];
  }
  void FillRow(uint32_t row, uint8_t value) {
    const std::vector<uint8_t> word(8, value);
    for (uint32_t slice = 0; slice < kBlockSlices; ++slice) simulator_.sram_model.WriteUnit(0, slice, row, word.data());
  }

  template <typename T>
  void Write(const T4<uint32_t>& dims, const std::vector<FeatureValue<T>>& data, const T4<uint32_t>& mode,
             const T4<uint32_t>& offset = T4<uint32_t>(0, 0, 0, 0), uint32_t series = kAllC) {
    WriteFeatureToSram<T>(unit_, "fout", dims, series, range_, stride_, data, mode, offset);
  }
  template <typename T>
  std::vector<FeatureValue<T>> Read(const T4<uint32_t>& dims, const T4<uint32_t>& offset = T4<uint32_t>(0, 0, 0, 0),
                                    uint32_t series = kAllC) {
    return V31ReadFeatureUnaligned<T>(unit_, "fin", dims, series, range_, stride_, offset);
  }

  V31Simulator simulator_;
  V31DsuModule& unit_;
  isa::V31TensorRange range_;
  isa::V31TensorStride stride_;
};

std::vector<int8_t> Ramp(size_t count, int start = 1) {
  std::vector<int8_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(start + static_cast<int>(i));
  return values;
}

TEST_F(FeatureIoTest, AlignedRoundTripCountsEveryByte) {
  unit_.AddSramAccessRecords({"fout"}, false);
  unit_.AddSramReadRecords({"fin"});
  const T4<uint32_t> dims(1, 1, 2, 256);
  const std::vector<int8_t> data = Ramp(512);
  Write<int8_t>(dims, data, T4<uint32_t>(0, 0, 0, 0));
  EXPECT_EQ(WriteTotal(), 512u);
  // w = 1 lands one row below w = 0, channel k in byte k of the row.
  EXPECT_EQ(static_cast<int8_t>(SramByte(0, 5)), data[5]);
  EXPECT_EQ(static_cast<int8_t>(SramByte(1, 5)), data[256 + 5]);
  EXPECT_EQ(Read<int8_t>(dims), data);
  EXPECT_EQ(ReadTotal(), 512u);
  EXPECT_EQ(unit_.sram_access_records.at("fout").positions.size(), 64u);
  EXPECT_EQ(unit_.sram_access_records.at("fin").positions.size(), 64u);
}

TEST_F(FeatureIoTest, ModeZeroRequiresAlignedDims) {
  unit_.AddSramAccessRecords({"fout"}, false);
  EXPECT_DEATH(Write<int8_t>(T4<uint32_t>(1, 1, 1, 200), Ramp(200), T4<uint32_t>(1, 1, 1, 0)),
               "dim direction C need align to 256, but 200");
}

TEST_F(FeatureIoTest, PaddingModesAndUnalignedStarts) {
  struct Case {
    const char* name;
    T4<uint32_t> mode;
    uint32_t start;  // channel where the data starts inside its block
    uint32_t count;
    uint8_t expected_padding;  // what SRAM holds after the data
    uint64_t write_total;
  };
  const Case cases[] = {
      // Zeros fill the padding and its bytes stay in the total.
      {"zero padding", T4<uint32_t>(0, 0, 0, 1), 0, 200, 0x00, 256},
      // The old bytes stay and only the data's bytes are counted.
      {"keep sram", T4<uint32_t>(0, 0, 0, 2), 0, 200, 0x7F, 200},
      {"keep sram inside the block", T4<uint32_t>(0, 0, 0, 2), 10, 100, 0x7F, 100},
      // Starting inside the block keeps the bytes before the start even when zeros follow.
      {"zeros after an unaligned start", T4<uint32_t>(0, 0, 0, 1), 10, 100, 0x00, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit_.sram_access_records.clear();
    unit_.AddSramAccessRecords({"fout"}, false);
    unit_.AddSramReadRecords({"fin"});
    SramWriteTotal(*simulator_.tqf_records[0]) = 0;
    FillRow(0, 0x7F);
    const std::vector<int8_t> data = Ramp(c.count, -50);
    Write<int8_t>(T4<uint32_t>(1, 1, 1, c.count), data, c.mode, T4<uint32_t>(0, 0, 0, c.start));
    EXPECT_EQ(WriteTotal(), c.write_total);
    for (uint32_t k = 0; k < c.start; ++k) ASSERT_EQ(SramByte(0, k), 0x7F) << k;
    for (uint32_t k = 0; k < c.count; ++k) ASSERT_EQ(static_cast<int8_t>(SramByte(0, c.start + k)), data[k]) << k;
    for (uint32_t k = c.start + c.count; k < 256; ++k) ASSERT_EQ(SramByte(0, k), c.expected_padding) << k;
    EXPECT_EQ(Read<int8_t>(T4<uint32_t>(1, 1, 1, c.count), T4<uint32_t>(0, 0, 0, c.start)), data);
  }
  EXPECT_DEATH(Read<int8_t>(T4<uint32_t>(1, 1, 1, 4), T4<uint32_t>(0, 0, 0, 256)),
               "invalid unaligned_coord_within_first_block");
}

TEST_F(FeatureIoTest, RepetitionsOfARangedSegmentStartOneStrideApart) {
  // Blocks in c, n, w, h order: N is the second loop level; two repetitions over N.
  const uint32_t kHwnc = 14;
  const uint32_t layout = FindLayoutWithOrder(kAllCInt8, kHwnc, true);
  ASSERT_EQ(GetLayoutDimOrder(layout)[1], 0);
  simulator_.registers[0] = 2;
  unit_.repeat.SetRepeatRegister(0);
  unit_.repeat.SetRepeatSize(2);
  ASSERT_EQ(unit_.GetRepeatCount(), 2u);
  // A circular range of 16 rows from row 0, the data starting at row 14: repetition 1 starts 8
  // rows on and wraps to row 6.
  range_.SetRangeSize(16);
  range_.SetRangeSizePow2(true);
  range_.SetRangeStart(14);
  unit_.AddSramAccessRecords({"fout"}, false);
  unit_.AddSramReadRecords({"fin"});

  const T4<uint32_t> dims(2, 1, 2, 256);
  const SramAccessSegment segment = BuildFeatureSramAccess(unit_, dims, layout, range_, stride_);
  ASSERT_EQ(segment.counts, (std::vector<uint32_t>{1, 2, 2, 1}));
  std::vector<int8_t> data(dims.reduceMultiply());
  // Element (n, 0, w, c) holds 10 n + w + c.
  for (uint32_t n = 0; n < 2; ++n) {
    for (uint32_t w = 0; w < 2; ++w) {
      for (uint32_t c = 0; c < 256; ++c) data[(n * 2 + w) * 256 + c] = static_cast<int8_t>(10 * n + w + c);
    }
  }
  T4<uint32_t> mode(0, 0, 0, 0);
  WriteAlignedFeatureToSram<int8_t>(unit_, "fout", dims, segment, data, mode, kAllC, kHwnc, T4<uint32_t>(0, 0, 0, 0));
  EXPECT_EQ(WriteTotal(), 1024u);
  // (n, w) lands at row 14 + 8 n + w, wrapped inside the 16 rows.
  EXPECT_EQ(SramByte(14, 3), 3);
  EXPECT_EQ(SramByte(15, 3), 4);
  EXPECT_EQ(SramByte(6, 3), 13);
  EXPECT_EQ(SramByte(7, 3), 14);
  EXPECT_EQ(ReadFeatureFromSram<int8_t>(unit_, "fin", dims, layout, segment, true), data);
  EXPECT_EQ(ReadTotal(), 1024u);

  // The N level must count the repetitions.
  simulator_.registers[0] = 1;
  EXPECT_DEATH(ReadFeatureFromSram<int8_t>(unit_, "fin", dims, layout, segment, true),
               "each repetition in circular addressing, n must be 1, so counts n must be the same as repeat number");
}

TEST_F(FeatureIoTest, FourBitValuesArePackedLowNibbleFirst) {
  range_.SetElementType(isa::element_type_t::BITS_4);
  unit_.AddSramAccessRecords({"fout"}, false);
  unit_.AddSramReadRecords({"fin"});
  const std::vector<int8_t> values = {-8, 7, -1, 0, 3};
  Write<int4>(T4<uint32_t>(1, 1, 1, 5), values, T4<uint32_t>(0, 1, 1, 1), T4<uint32_t>(0, 0, 0, 0), kSeries0);
  // A block of 512 values is 256 bytes, all counted: the padding is zeros.
  EXPECT_EQ(WriteTotal(), 256u);
  // Value k sits in nibble k of the block: the first of each pair in the low nibble.
  EXPECT_EQ(SramByte(0, 0), 0x78);
  EXPECT_EQ(SramByte(0, 1), 0x0F);
  EXPECT_EQ(SramByte(0, 2), 0x03);
  EXPECT_EQ(Read<int4>(T4<uint32_t>(1, 1, 1, 5), T4<uint32_t>(0, 0, 0, 0), kSeries0), values);

  // Every nibble reads back sign-extended.
  FillRow(0, 0x9F);
  EXPECT_EQ(Read<int4>(T4<uint32_t>(1, 1, 1, 5), T4<uint32_t>(0, 0, 0, 0), kSeries0),
            (std::vector<int8_t>{-1, -7, -1, -7, -1}));
}

TEST_F(FeatureIoTest, StreamRecordsAndComparisons) {
  const T4<uint32_t> dims(1, 1, 1, 256);
  const SramAccessSegment segment = BuildFeatureSramAccess(unit_, dims, kAllCInt8, range_, stride_);
  // A record entry that does not match what SRAM holds.
  simulator_.sram_read_records.push_back({0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}});

  // "do not record": no record needed, nothing compared, nothing counted.
  EXPECT_EQ(ReadFeatureFromSram<int8_t>(unit_, kDoNotRecordStream, dims, kAllCInt8, segment, false),
            std::vector<int8_t>(256, 0));
  EXPECT_TRUE(unit_.sram_access_records.empty());
  EXPECT_EQ(ReadTotal(), 0u);

  EXPECT_DEATH(ReadFeatureFromSram<int8_t>(unit_, "fin", dims, kAllCInt8, segment, true), "unknown port name fin");
  unit_.AddSramReadRecords({"fin"});
  EXPECT_EXIT(ReadFeatureFromSram<int8_t>(unit_, "fin", dims, kAllCInt8, segment, true), ::testing::ExitedWithCode(2),
              "The sram record data does not match");
  EXPECT_DEATH(Write<int8_t>(dims, Ramp(256), T4<uint32_t>(0, 0, 0, 0)), "unknown port name fout");
}

TEST_F(FeatureIoTest, AccessOutsideTheSramIsTheInstructionError) {
  unit_.AddSramAccessRecords({"fout"}, false);
  // Seventeen blocks 4 rows apart from row 0 reach row 64; the two columns of 32 slices hold 64,
  // so the walk comes round to the range's start, which a plain segment never may.
  stride_.SetStrideW(4);
  std::vector<int8_t> data(17 * 256, 1);
  EXPECT_EXIT(Write<int8_t>(T4<uint32_t>(1, 1, 17, 256), data, T4<uint32_t>(0, 0, 0, 0)), KilledBySignal(SIGABRT),
              "^Instruction error detected\n$");
}

// The SRAM here holds 16 KiB: 64 blocks of 256 channels. A feature whose blocks take more, read or
// written, ends with the instruction error before any buffer of its size is made, however far its
// dims go past the SRAM (all four at 32 bits would ask for far more than any machine holds); a
// feature of the whole SRAM still makes its round trip.
TEST_F(FeatureIoTest, FeaturesLargerThanTheSramAreTheInstructionError) {
  unit_.AddSramAccessRecords({"fout"}, false);
  unit_.AddSramReadRecords({"fin"});
  const T4<uint32_t> whole(1, 1, 64, 256);
  const std::vector<int8_t> data = Ramp(whole.reduceMultiply());
  Write<int8_t>(whole, data, T4<uint32_t>(0, 0, 0, 0));
  EXPECT_EQ(Read<int8_t>(whole), data);

  const SramAccessSegment segment = BuildFeatureSramAccess(unit_, whole, kAllCInt8, range_, stride_);
  const T4<uint32_t> past[] = {
      T4<uint32_t>(1, 1, 65, 256),  // one block more
      T4<uint32_t>(1, 1, 64, 257),  // one channel more, padded to a second block of channels
      T4<uint32_t>(2, 1, 64, 256),        T4<uint32_t>(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu),
      T4<uint32_t>(1, 1, 1, 0xFFFFFFFFu),  // padded past 32 bits
  };
  for (const T4<uint32_t>& dims : past) {
    SCOPED_TRACE(dims.ToShapeString());
    EXPECT_EXIT(ReadFeatureFromSram<int8_t>(unit_, "fin", dims, kAllCInt8, segment, true), KilledBySignal(SIGABRT),
                "^Instruction error detected\n$");
  }
  const T4<uint32_t> one_more(1, 1, 65, 256);
  EXPECT_EXIT(Write<int8_t>(one_more, Ramp(one_more.reduceMultiply()), T4<uint32_t>(0, 0, 0, 0)),
              KilledBySignal(SIGABRT), "^Instruction error detected\n$");
}

TEST(FeatureIoMarchTest, V3EHasNoLayoutOf32SliceBlocks) {
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV3E, 8, kBlockSlices);
  march->pe_num = 1;
  march->slice_num = 64;
  march->slice_height = 32;
  V31Simulator simulator(std::move(march));
  V31DsuModule& unit = simulator.dsu_module;
  isa::V31TensorRange range;
  range.SetElementType(isa::element_type_t::BITS_8);
  isa::V31TensorStride stride;
  const T4<uint32_t> dims(1, 1, 1, 256);
  const SramAccessSegment segment = BuildFeatureSramAccess(unit, dims, kAllCInt8, range, stride);
  EXPECT_DEATH(ReadFeatureFromSram<int8_t>(unit, kDoNotRecordStream, dims, kAllCInt8, segment, false),
               "v31e shall not have slice num 32 layout");
}

TEST(LoadStoreByteCountTest, SramAndDdrSidesMustAgree) {
  V31Simulator simulator(TestMarch());
  V31LoadModule& load = simulator.load_module;
  // 2 x 1 x 1 x 1 words of 8 bytes = 1 x 1 x 1 units of 16, once.
  load.repeat.SetRepeatRegister(15);
  load.sram_size.SetSramSize0(1);
  EXPECT_EQ(CheckLoadStoreByteCounts(load), 16u);
  simulator.registers[3] = 3;
  load.repeat.SetRepeatRegister(3);
  load.repeat.SetRepeatSize(5);
  EXPECT_EQ(CheckLoadStoreByteCounts(load), 48u);
  load.ddr_size.SetDdrSize2(1);
  EXPECT_EXIT(CheckLoadStoreByteCounts(load), KilledBySignal(SIGABRT), "Instruction error detected");
  // No repeat compares two zeros.
  simulator.registers[3] = 0;
  EXPECT_EQ(CheckLoadStoreByteCounts(load), 0u);
}

TEST(EltwiseSecondSizeTest, ChannelExtentMustFitTheOutputWidth) {
  V31Simulator simulator(TestMarch());
  V31EltwiseModule& unit = simulator.eltwise_module;
  unit.fout_range.SetElementType(isa::element_type_t::BITS_8);
  unit.a_size.SetSizeC(255);
  CheckSecondSizeFitsElementWidth(unit);
  unit.a_size.SetSizeC(256);
  EXPECT_EXIT(CheckSecondSizeFitsElementWidth(unit), KilledBySignal(SIGABRT), "Instruction error detected");
  unit.fout_range.SetElementType(isa::element_type_t::BITS_16);
  CheckSecondSizeFitsElementWidth(unit);
}

}  // namespace
}  // namespace qxdk
