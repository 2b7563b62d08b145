// The second-generation load and store units running their go words on the "V31" configuration:
// the chunk order, compressed lanes (with the bounded decode near the end of device memory and
// the header-mismatch text), pyramid images, run-length and filter stores, the register moves
// and the cost records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "common/weight_packet_compression.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/memory_region.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_compressed_lane.h"
#include "hwmodel/v31_load_store_units.h"
#include "hwmodel/v31_simulator.h"
#include "inst/all_insts.h"
#include "isa/v31/v31_binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using isa::element_type_t;
using isa::load_mode_t;
using isa::store_mode_t;
using ::testing::KilledBySignal;

constexpr const char* kInstructionError = "Instruction error detected\n";
constexpr uint32_t kMemoryBytes = 0x40000;

class LoadStoreExecuteTest : public ::testing::Test {
 protected:
  explicit LoadStoreExecuteTest(uint32_t march = kMarchV31)
      : simulator_(MakeMarchConfig(march)), memory_(kMemoryBytes, 0) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = kMemoryBytes;
    for (V31LoadStoreModule* unit : std::vector<V31LoadStoreModule*>{&load(), &store()}) {
      unit->repeat.SetRepeatRegister(15);
      unit->sram_range.SetRangeSize(0);
      unit->sram_range.SetRangeSizePow2(true);
      unit->sram_range.SetElementType(element_type_t::BITS_8);
    }
  }

  V31LoadModule& load() { return simulator_.load_module; }
  V31StoreModule& store() { return simulator_.store_module; }

  // A transfer of `rows` SRAM rows of `slices` slices (stride 1 row), DDR chunks of `chunk`
  // bytes, `count1` x `count2` chunks per repeat.
  static void Shape(V31LoadStoreModule& unit, uint32_t slices, uint32_t rows, uint32_t chunk, uint32_t count1 = 1,
                    uint32_t count2 = 1) {
    unit.sram_size.SetSramSize0(rows - 1);
    unit.sram_size.SetSramSize1(0);
    unit.sram_size.SetSramSize2(0);
    unit.sram_size.SetSramSize3(slices - 1);
    unit.sram_stride.SetSramStride0(1);
    unit.sram_stride.SetSramStride1(0);
    unit.sram_stride.SetSramStride2(0);
    unit.ddr_size.SetDdrSize0(count1 - 1);
    unit.ddr_size.SetDdrSize1(count2 - 1);
    unit.ddr_size.SetDdrSize2(chunk / 16 - 1);
  }

  // Runs `word` (a go word of the load or store unit) as the run loop does.
  void Run(V31Module& unit, const std::shared_ptr<BInst>& word) {
    words_.push_back(word);
    simulator_.current_inst = word.get();
    simulator_.inst_index[word.get()] = static_cast<uint32_t>(words_.size() - 1);
    // As if a check had released both units since their last words.
    for (V31LoadStoreModule* other : std::vector<V31LoadStoreModule*>{&load(), &store()}) {
      other->pending_work = 0;
      other->sram_access_records.clear();
    }
    unit.WriteConfigRegister(word, false);
  }
  void RunLoad(load_mode_t mode, uint32_t address) {
    auto word = std::make_shared<isa::V31Load>();
    word->SetGo(true);
    word->SetAbsoluteAddress(true);
    word->SetDdrAddress(static_cast<int32_t>(address / 16));
    word->SetLoadMode(mode);
    load().load = *word;
    Run(load(), word);
  }
  // The store word keeps the lane stride already in the unit's store register.
  void RunStore(store_mode_t mode, uint32_t address) {
    auto word = std::make_shared<isa::V31Store>();
    word->SetCompressedSize(store().store.GetCompressedSize());
    word->SetGo(true);
    word->SetAbsoluteAddress(true);
    word->SetDdrAddress(static_cast<int32_t>(address / 16));
    word->SetStoreMode(mode);
    store().store = *word;
    Run(store(), word);
  }

  // Byte `i` of the rows from (slice 0, row `row`) on, `slices` slices per row.
  uint8_t SramByte(uint32_t slices, uint32_t row, uint32_t i) const {
    const uint32_t row_bytes = slices * 8;
    return simulator_.sram_model.image[0][(i % row_bytes) / 8][(row + i / row_bytes) * 8 + i % 8];
  }
  void SetSramByte(uint32_t slices, uint32_t row, uint32_t i, uint8_t value) {
    const uint32_t row_bytes = slices * 8;
    simulator_.sram_model.image[0][(i % row_bytes) / 8][(row + i / row_bytes) * 8 + i % 8] = value;
  }
  TQFBase& LastRecord() { return *simulator_.tqf_records.back(); }

  V31Simulator simulator_;
  std::vector<uint8_t> memory_;
  std::vector<std::shared_ptr<BInst>> words_;
};

TEST_F(LoadStoreExecuteTest, PlainLoadWalksRepeatsThenSecondThenFirstCount) {
  // Two repeats of 2 x 2 chunks of 16 bytes: chunk (r, j, i) at 0x1000 + 16 (i + 4 j + 16 r).
  simulator_.registers[3] = 2;
  load().repeat.SetRepeatRegister(3);
  load().repeat.SetRepeatStart(0);
  load().repeat.SetRepeatSize(2);
  Shape(load(), 2, 4, 16, 2, 2);
  load().ddr_stride.SetDdrStride0(1);
  load().ddr_stride.SetDdrStride1(4);
  load().n_stride.SetNStride(16);
  load().n_stride.SetNParam(4);
  for (uint32_t i = 0; i < 0x200; ++i) memory_[0x1000 + i] = static_cast<uint8_t>(i);
  RunLoad(load_mode_t::PLAIN, 0x1000);
  uint32_t at = 0;
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t j = 0; j < 2; ++j) {
      for (uint32_t i = 0; i < 2; ++i) {
        for (uint32_t b = 0; b < 16; ++b, ++at) {
          ASSERT_EQ(SramByte(2, 0, at), static_cast<uint8_t>(16 * (i + 4 * j + 16 * r) + b)) << r << j << i << b;
        }
      }
    }
  }
  EXPECT_EQ(LastRecord().name, "load");
  EXPECT_EQ(LastRecord().cost, 260u + 128 / 15);
  EXPECT_EQ(LastRecord().GetSecondTotal(), 128u);
}

TEST_F(LoadStoreExecuteTest, RepeatZeroAndMissingRangeSize) {
  Shape(load(), 2, 1, 16);
  memory_[0x100] = 0x5A;
  simulator_.registers[2] = 0;
  load().repeat.SetRepeatRegister(2);
  load().repeat.SetRepeatSize(1);
  RunLoad(load_mode_t::PLAIN, 0x100);
  EXPECT_EQ(SramByte(2, 0, 0), 0) << "repeat 0 changes nothing";
  EXPECT_EQ(LastRecord().cost, 0u);
  EXPECT_EQ(LastRecord().name, "");
  load().repeat.SetRepeatRegister(15);
  load().sram_range.SetRangeSizePow2(false);
  EXPECT_EXIT(RunLoad(load_mode_t::PLAIN, 0x100), KilledBySignal(SIGABRT), kInstructionError);
  EXPECT_EXIT(RunLoad(load_mode_t::PYRAMID_WITH_CHROMA, 0x100), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(LoadStoreExecuteTest, UnknownLoadModeEndsTheRun) {
  Shape(load(), 2, 1, 16);
  // A load word whose mode was never set.
  auto word = std::make_shared<isa::V31Load>();
  word->SetGo(true);
  word->SetAbsoluteAddress(true);
  word->SetDdrAddress(16);
  load().load = *word;
  EXPECT_EXIT(Run(load(), word), ::testing::ExitedWithCode(2), "ERROR: Invalid or unknown load mode\n");
}

// A compressed transfer: one chunk of 4 rows of 32 slices, lanes 0x200 bytes apart.
class CompressedTransferTest : public LoadStoreExecuteTest {
 protected:
  static constexpr uint32_t kSlices = 32;
  static constexpr uint32_t kRows = 4;
  static constexpr uint32_t kChunk = kSlices * 8 * kRows;

  void Shape(V31LoadStoreModule& unit) {
    LoadStoreExecuteTest::Shape(unit, kSlices, kRows, kChunk);
    unit.n_stride.SetNParamB(0);
  }
  // The bytes of the chunk: mostly zeros, some values.
  static std::vector<uint8_t> Chunk() {
    std::vector<uint8_t> bytes(kChunk, 0);
    for (uint32_t i = 0; i < kChunk; i += 7) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    return bytes;
  }
  // Lane k of `chunk`, its quarter rows in order.
  static std::vector<uint8_t> Lane(const std::vector<uint8_t>& chunk, uint32_t k) {
    const uint32_t quarter = kSlices * 8 / 4;
    std::vector<uint8_t> lane;
    for (uint32_t j = 0; j < kRows; ++j) {
      lane.insert(lane.end(), chunk.begin() + j * kSlices * 8 + k * quarter,
                  chunk.begin() + j * kSlices * 8 + (k + 1) * quarter);
    }
    return lane;
  }
  // Writes the first `lanes` encoded lanes of `chunk` at `address`, `step` bytes apart.
  void PutLanes(const std::vector<uint8_t>& chunk, uint32_t address, uint32_t step = 0x200, uint32_t lanes = 4) {
    for (uint32_t k = 0; k < lanes; ++k) {
      const std::vector<uint8_t> lane = Lane(chunk, k);
      std::vector<uint8_t> payload;
      const uint32_t length = EncodeCompressedLane(lane.data(), static_cast<uint32_t>(lane.size()), 16, 3, 0, &payload);
      const auto header = CompressedLaneHeader(length);
      std::memcpy(memory_.data() + address + k * step, header.data(), 16);
      std::memcpy(memory_.data() + address + k * step + 16, payload.data(), length);
    }
  }
};

TEST_F(CompressedTransferTest, CompressedLoadScattersLanesInQuarterRows) {
  Shape(load());
  load().load_uv.SetCompressedSize(4);  // 4 x 128 bytes between lanes
  const std::vector<uint8_t> chunk = Chunk();
  PutLanes(chunk, 0x2000);
  RunLoad(load_mode_t::COMPRESSED, 0x2000);
  for (uint32_t i = 0; i < kChunk; ++i) ASSERT_EQ(SramByte(kSlices, 0, i), chunk[i]) << i;
  EXPECT_EQ(LastRecord().name, "load_decompressed");
  EXPECT_EQ(LastRecord().GetFirstTotal(), kChunk);
}

TEST_F(CompressedTransferTest, CompressedLoadRefusesChunkCountsAndHeadersThatDisagree) {
  Shape(load());
  load().load_uv.SetCompressedSize(4);
  PutLanes(Chunk(), 0x2000);
  load().ddr_size.SetDdrSize0(1);
  load().sram_size.SetSramSize0(2 * kRows - 1);
  EXPECT_EXIT(RunLoad(load_mode_t::COMPRESSED, 0x2000), KilledBySignal(SIGABRT), kInstructionError);
  Shape(load());
  memory_[0x2000] ^= 1;  // lane 0's length
  const std::string expected = "The compression header does not matched the expected. Expected: 0x(.*)0x0  Actual: ";
  EXPECT_EXIT(RunLoad(load_mode_t::COMPRESSED, 0x2000), KilledBySignal(SIGABRT), expected);
}

TEST_F(CompressedTransferTest, LaneNearTheEndOfDeviceMemoryStopsWithoutReadingBeyond) {
  // Device memory ends 8 bytes after the start of lane 3 (and the buffer with it, so that a read
  // beyond would be one past the allocation); lanes 0 to 2 are sound.
  const uint32_t size = kMemoryBytes - 8;
  memory_.resize(size);
  memory_.shrink_to_fit();
  simulator_.tnx_memory_base = memory_.data();
  simulator_.tnx_memory_size = size;
  Shape(load());
  load().load_uv.SetCompressedSize(16);  // 2048 bytes between lanes
  const uint32_t base = size - 8 - 3 * 2048;
  PutLanes(Chunk(), base, 2048, 3);
  EXPECT_EXIT(RunLoad(load_mode_t::COMPRESSED, base), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  // A lane whose packets run on to the end of device memory: the decode runs out there.
  // Sixteen packets of 0xff take 298 bytes; 248 follow the header.
  std::memset(memory_.data() + size - 0x108, 0xFF, 0x108);
  EXPECT_EXIT(RunLoad(load_mode_t::COMPRESSED, size - 0x108), KilledBySignal(SIGABRT),
              "^Instruction error detected\n$");
}

TEST_F(CompressedTransferTest, CompressedStoreRoundTripsAndIsRefusedWithSixteenSlicesOnV31) {
  Shape(store());
  store().store.SetCompressedSize(4);
  const std::vector<uint8_t> chunk = Chunk();
  for (uint32_t i = 0; i < kChunk; ++i) SetSramByte(kSlices, 0, i, chunk[i]);
  // The dumped range ends at the end of the last lane's payload.
  ScopedTempDir dir;
  simulator_.dump_start = 1;
  simulator_.sram_record_dir = dir.path();
  RunStore(store_mode_t::PACKET_COMPRESSED, 0x4000);
  simulator_.dump_start = 0;
  EXPECT_EQ(LastRecord().name, "store_compressed");
  const uint32_t last_payload = memory_[0x4000 + 3 * 0x200] * 16u;
  const std::string range =
      ReadTestFile(dir.path() + "/sram_record_fc_0_inst_" + std::to_string(words_.size() - 1) + "_V31Store.range");
  ASSERT_EQ(range.size(), 8u);
  uint32_t span = 0;
  std::memcpy(&span, range.data() + 4, 4);
  EXPECT_EQ(span, 3 * 0x200 + 16 + last_payload);
  // Loading the stored lanes gives the chunk back.
  for (uint32_t i = 0; i < kChunk; ++i) SetSramByte(kSlices, 0, i, 0);
  Shape(load());
  load().load_uv.SetCompressedSize(4);
  RunLoad(load_mode_t::COMPRESSED, 0x4000);
  for (uint32_t i = 0; i < kChunk; ++i) ASSERT_EQ(SramByte(kSlices, 0, i), chunk[i]) << i;
  // Sixteen slices per row: refused compressed, stored plain.
  LoadStoreExecuteTest::Shape(store(), 16, 2 * kRows, kChunk);
  EXPECT_EXIT(RunStore(store_mode_t::PACKET_COMPRESSED, 0x8000), KilledBySignal(SIGABRT), kInstructionError);
  RunStore(store_mode_t::PLAIN, 0x8000);
  EXPECT_EQ(LastRecord().name, "store");
}

// The estimate the layer-group search prices a weight load with, against the load unit's cycles
// for the same 16 KB transfer (64 rows of 32 slices), plain or compressed. The estimate knows the
// constant only by the ratio the compiler measured on its whole data; the unit reads each lane's
// header and packets, each lane rounded up to the bus. They must agree within 1% and 4 cycles.
TEST_F(LoadStoreExecuteTest, WeightLoadEstimateFollowsTheLoadUnit) {
  struct Case {
    const char* name;
    bool compressed;
    uint32_t every;  ///< one byte in `every` is non-zero (0: none)
    uint8_t mask;    ///< the bits a non-zero byte may hold
  };
  const Case kCases[] = {
      {"plain", false, 1, 0xFF},
      {"compressed, all zero", true, 0, 0},
      {"compressed, one byte in seven", true, 7, 0x7F},
      {"compressed, one byte in two", true, 2, 0xFF},
      {"compressed, dense three-bit values", true, 1, 0x03},
      {"compressed, dense full bytes", true, 1, 0xFF},
  };
  constexpr uint32_t kSlices = 32;
  constexpr uint32_t kRows = 64;
  constexpr uint32_t kBytes = kSlices * 8 * kRows;
  constexpr uint32_t kAddress = 0x8000;
  const auto march = MakeMarchConfig(kMarchV31);
  for (const Case& c : kCases) {
    std::vector<uint8_t> data(kBytes, 0);
    for (uint32_t i = 0; c.every != 0 && i < kBytes; i += c.every) {
      data[i] = static_cast<uint8_t>(((i * 37 + 11) & c.mask) | 1);
    }
    LoadStoreExecuteTest::Shape(load(), kSlices, kRows, kBytes);
    load().n_stride.SetNParamB(0);
    if (c.compressed) {
      // The lanes as the parameter image lays them out: quarter rows, equal slots.
      std::vector<std::vector<uint8_t>> payloads(4);
      uint32_t longest = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        std::vector<uint8_t> lane;
        for (uint32_t j = 0; j < kRows; ++j) {
          const auto row = data.begin() + j * kSlices * 8 + k * kSlices * 2;
          lane.insert(lane.end(), row, row + kSlices * 2);
        }
        const uint32_t length =
            EncodeCompressedLane(lane.data(), static_cast<uint32_t>(lane.size()), 16, 3, 0, &payloads[k]);
        payloads[k].resize(length);
        longest = std::max(longest, length);
      }
      const uint32_t slot = (longest + 16 + 127) / 128 * 128;
      ASSERT_LE(kAddress + 4 * slot, kMemoryBytes) << c.name;
      for (uint32_t k = 0; k < 4; ++k) {
        const auto header = CompressedLaneHeader(static_cast<uint32_t>(payloads[k].size()));
        std::memcpy(memory_.data() + kAddress + k * slot, header.data(), 16);
        std::memcpy(memory_.data() + kAddress + k * slot + 16, payloads[k].data(), payloads[k].size());
      }
      load().load_uv.SetCompressedSize(slot / 128);
    } else {
      std::memcpy(memory_.data() + kAddress, data.data(), kBytes);
    }
    RunLoad(c.compressed ? load_mode_t::COMPRESSED : load_mode_t::PLAIN, kAddress);
    const uint64_t simulated = LastRecord().cost;

    auto weight = march_test::MakeTensor("w", kTensorWeight, {1, 16, 16, 64});
    const T4<uint32_t> block = GetLayoutBlockShape(weight->attributes->layout);
    weight->attributes->min_sram_layout_alignment = block;
    weight->attributes->min_loadstore_alignment = block;
    weight->attributes->is_sram_needed = false;
    weight->attributes->compressed = c.compressed;
    if (c.compressed) {
      // Measured as the compiler measures a constant before it is compressed.
      std::vector<uint8_t> out(2 * kBytes);
      const uint32_t packed =
          CompressWeightPackets(reinterpret_cast<const int8_t*>(data.data()), kBytes, 16, 3, out.data());
      weight->attributes->compression_ratio_high = static_cast<double>(packed) / kBytes;
    }
    // The final plan's loads carry no fake-compression mark.
    const std::shared_ptr<LoadInst> transfer = MakeLoadInst("load", weight);
    transfer->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 16, 16, 64)));
    const uint64_t estimated = march->EvaluateInstPerformance(*transfer)->cost;
    const uint64_t tolerance = simulated / 100 + 4;
    EXPECT_LE(estimated, simulated + tolerance) << c.name << ": simulated " << simulated;
    EXPECT_GE(estimated + tolerance, simulated) << c.name << ": estimated " << estimated;
  }
}

// Device memory as a refused store left it: the abort handler of the child checks it.
const uint8_t* g_watched = nullptr;

TEST_F(CompressedTransferTest, RefusedCompressedStoreLeavesDeviceMemoryUntouched) {
  Shape(store());
  store().store.SetCompressedSize(4);
  const std::vector<uint8_t> chunk = Chunk();
  for (uint32_t i = 0; i < kChunk; ++i) SetSramByte(kSlices, 0, i, chunk[i]);
  // Writes are checked, and the region is read-only.
  simulator_.check_writes = 1;
  MemoryRegion region;
  region.name = "weights";
  region.base = 0x4000;
  region.size = 0x1000;
  region.permission = kRegionRead;
  region.kind = kParamRegion;
  simulator_.regions.push_back(region);
  std::memset(memory_.data() + 0x4000, 0xEE, 0x1000);
  g_watched = memory_.data() + 0x4000;
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, [](int) {
          for (uint32_t i = 0; i < 0x1000; ++i) {
            if (g_watched[i] != 0xEE) _exit(4);
          }
          _exit(3);
        });
        RunStore(store_mode_t::PACKET_COMPRESSED, 0x4000);
      },
      ::testing::ExitedWithCode(3), kInstructionError);
  // Lanes 0 to 2 fit a writable region that ends before lane 3: still nothing is written.
  simulator_.regions[0].permission = kRegionRead | kRegionWrite;
  simulator_.regions[0].size = 3 * 0x200;
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, [](int) {
          for (uint32_t i = 0; i < 0x1000; ++i) {
            if (g_watched[i] != 0xEE) _exit(4);
          }
          _exit(3);
        });
        RunStore(store_mode_t::PACKET_COMPRESSED, 0x4000);
      },
      ::testing::ExitedWithCode(3), kInstructionError);
}

// A pyramid load of `height` rows of `width` pixels: luma at 0x1000 with a pitch of 64 bytes
// (register 4), chroma at 0x3000 with a pitch of 64 (register 5), one block of 32 slices.
class PyramidLoadTest : public LoadStoreExecuteTest {
 protected:
  void SetUpPyramid(uint32_t height, uint32_t width, uint32_t channels, uint32_t start_row) {
    load().tensor_size.SetSizeH(height - 1);
    load().tensor_size.SetSizeW(width - 1);
    load().tensor_size.SetSizeC(channels - 1);
    LoadStoreExecuteTest::Shape(load(), 32, (height + 1) / 2, 16);
    load().sram_size.SetSramSize0((width + 31) / 32 - 1);
    load().sram_size.SetSramSize1((height + 1) / 2 - 1);
    load().sram_stride.SetSramStride0(1);
    load().sram_stride.SetSramStride1(1);
    simulator_.registers[4] = 4;
    simulator_.registers[5] = 4;
    start_row_ = start_row;
    load().load_uv.SetAbsoluteAddress(true);
    load().load_uv.SetDdrAddress(0x3000 / 16);
    load().load_uv.SetStrideRegister(5);
    for (uint32_t i = 0; i < 0x1000; ++i) {
      memory_[0x1000 + i] = static_cast<uint8_t>(i);
      memory_[0x3000 + i] = static_cast<uint8_t>(0x80 + i / 64 * 16 + i % 64);
    }
  }
  void RunPyramid(load_mode_t mode) {
    auto word = std::make_shared<isa::V31Load>();
    word->SetGo(true);
    word->SetAbsoluteAddress(true);
    word->SetDdrAddress(0x1000 / 16);
    word->SetLoadMode(mode);
    word->SetStartRow(start_row_);
    word->SetStrideRegister(4);
    load().load = *word;
    Run(load(), word);
  }
  // The loaded feature of `height` x `width` x `channels`, read back along the unit's plan.
  std::vector<int8_t> Loaded(uint32_t height, uint32_t width, uint32_t channels) {
    const uint32_t layout = simulator_.march_config().GetLayoutBySeries(1, 8);
    const SramAccessSegment plan = BuildLoadStoreSramAccess(load(), 1);
    return ReadFeatureFromSram<int8_t>(load(), kDoNotRecordStream, T4<uint32_t>(1, height, width, channels), layout,
                                       plan, false);
  }
  uint32_t start_row_ = 0;
};

TEST_F(PyramidLoadTest, ChromaInterleavesWithOddStartRowAndFlippedSign) {
  SetUpPyramid(2, 32, 3, 1);
  load().load_uv.SetIsPyramid(true);
  RunPyramid(load_mode_t::PYRAMID_WITH_CHROMA);
  const std::vector<int8_t> loaded = Loaded(2, 32, 3);
  ASSERT_EQ(loaded.size(), 2u * 32 * 3);
  for (uint32_t h = 0; h < 2; ++h) {
    // Luma row 1 + h; chroma rows (h + 1) / 2 from row 1 / 2 = 0: rows 0 and 1.
    for (uint32_t x = 0; x < 32; ++x) {
      const uint8_t y = static_cast<uint8_t>((1 + h) * 64 + x);
      const uint8_t u = static_cast<uint8_t>(0x80 + h * 16 + (x & ~1u));
      const uint8_t v = static_cast<uint8_t>(0x80 + h * 16 + (x | 1u));
      const int8_t* pixel = &loaded[(h * 32 + x) * 3];
      EXPECT_EQ(static_cast<uint8_t>(pixel[0]), static_cast<uint8_t>(y - 128)) << h << "," << x;
      EXPECT_EQ(static_cast<uint8_t>(pixel[1]), static_cast<uint8_t>(u - 128)) << h << "," << x;
      EXPECT_EQ(static_cast<uint8_t>(pixel[2]), static_cast<uint8_t>(v - 128)) << h << "," << x;
    }
  }
  EXPECT_EQ(LastRecord().name, "load_pyramid");
  // 2 x 64 x 3 / 2 bytes at half the rate: 64 is below 320.
  EXPECT_EQ(LastRecord().cost, 192u / 7 + 260);
}

TEST_F(PyramidLoadTest, FlipSignMapsBytesAcrossTheSignBoundary) {
  SetUpPyramid(2, 32, 4, 0);
  memory_[0x1000] = 0x00;
  memory_[0x1001] = 0xFF;
  load().load_uv.SetIsPyramid(true);
  RunPyramid(load_mode_t::PYRAMID_LUMA_OR_NATIVE);
  const std::vector<int8_t> loaded = Loaded(2, 32, 4);
  EXPECT_EQ(static_cast<uint8_t>(loaded[0]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(loaded[1]), 0x7F);
}

TEST_F(PyramidLoadTest, WidthsSetTheRateAndSixteenAlignmentIsRequired) {
  // (width, cost): 256 is below 320 after rounding to 64, so the rate is halved; 4096 (the
  // widest the size register holds) is not.
  const std::pair<uint32_t, uint64_t> cases[] = {{256, 2 * 256 * 3 / 2 / 7 + 260}, {4096, 2 * 4096 * 3 / 2 / 15 + 260}};
  for (const auto& [width, cost] : cases) {
    SetUpPyramid(2, width, 3, 0);
    simulator_.registers[4] = width / 16;
    simulator_.registers[5] = width / 16;
    RunPyramid(load_mode_t::PYRAMID_WITH_CHROMA);
    EXPECT_EQ(LastRecord().cost, cost) << width;
  }
  SetUpPyramid(2, 32, 3, 0);
  load().tensor_size.SetSizeW(40 - 1);
  EXPECT_EXIT(RunPyramid(load_mode_t::PYRAMID_WITH_CHROMA), ::testing::ExitedWithCode(2),
              "ERROR: pyramid size w must be 16 aligned, but got 40\n");
  // A row pitch below the width.
  simulator_.registers[4] = 1;
  load().tensor_size.SetSizeW(32 - 1);
  EXPECT_EXIT(RunPyramid(load_mode_t::PYRAMID_WITH_CHROMA), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(LoadStoreExecuteTest, RunLengthStoreSplitsLongRunsAndListsDistinctBytes) {
  // One chunk of 640 bytes: 600 bytes 0x11, then 40 distinct bytes; a second of 32 distinct.
  uint32_t pairs = 0;
  std::vector<uint8_t> chunk(640, 0x11);
  for (uint32_t i = 600; i < 640; ++i) chunk[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> list = EncodeRunLengthPairs(chunk.data(), 640, 1, &pairs);
  EXPECT_EQ(pairs, 43u);
  const std::vector<uint8_t> head(list.begin(), list.begin() + 6);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x11, 255, 0x11, 255, 0x11, 90}));
  // Through the unit: 32 distinct int8 bytes give 32 pairs, 64 bytes, header count 32.
  Shape(store(), 4, 1, 32);
  for (uint32_t i = 0; i < 32; ++i) SetSramByte(4, 0, i, static_cast<uint8_t>(i + 1));
  RunStore(store_mode_t::RUN_LENGTH_ENCODED, 0x5000);
  EXPECT_EQ(memory_[0x5000], 32);
  for (uint32_t i = 1; i < 16; ++i) EXPECT_EQ(memory_[0x5000 + i], 0) << i;
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(memory_[0x5010 + 2 * i], i + 1);
    EXPECT_EQ(memory_[0x5010 + 2 * i + 1], 1);
  }
  EXPECT_EQ(LastRecord().cost, 260u);
  EXPECT_EQ(LastRecord().name, "store");
  EXPECT_EQ(LastRecord().GetSecondTotal(), 64u + 16);
  // A chunk length of 16 bytes (even chunk units) is refused.
  Shape(store(), 2, 1, 16);
  EXPECT_EXIT(RunStore(store_mode_t::RUN_LENGTH_ENCODED, 0x5000), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(LoadStoreExecuteTest, StoreToRegisterTakesTheFirstWordAndLoadFilterCountReadsARegister) {
  Shape(store(), 1, 1, 16);
  store().sram_size = isa::V31LoadStoreSramSize();
  store().sram_stride = isa::V31LoadStoreSramStride();
  store().sram_range.SetRangeSizePow2(false);
  store().sram_range.SetElementType(element_type_t::BITS_32);
  store().sram_size.SetSramSize0(0);
  store().sram_size.SetSramSize1(0);
  store().sram_size.SetSramSize2(0);
  store().sram_size.SetSramSize3(0);
  store().sram_stride.SetSramStride0(0);
  store().sram_stride.SetSramStride1(0);
  store().sram_stride.SetSramStride2(0);
  const uint8_t word[8] = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD};
  for (uint32_t i = 0; i < 8; ++i) SetSramByte(1, 0, i, word[i]);
  auto to_register = std::make_shared<isa::V31Store>();
  to_register->SetGo(true);
  to_register->SetAddressRegister(7);
  to_register->SetStoreMode(store_mode_t::MODE_4);
  store().store = *to_register;
  // With dumping on, the register file is dumped: a "GPR" range and every register.
  ScopedTempDir dir;
  simulator_.dump_start = 1;
  simulator_.sram_record_dir = dir.path();
  Run(store(), to_register);
  EXPECT_EQ(simulator_.registers[7], 0x12345678u);
  const std::string base = dir.path() + "/sram_record_fc_0_inst_" +
                           std::to_string(simulator_.inst_index.at(to_register.get())) + "_V31Store";
  const std::string want_range("GPR\0\x0c\0\0\0\x04\0\0\0", 12);
  EXPECT_EQ(ReadTestFile(base + ".range"), want_range);
  const std::string image = ReadTestFile(base + ".img");
  ASSERT_EQ(image.size(), 48u);
  EXPECT_EQ(image.substr(28, 4), std::string("\x78\x56\x34\x12", 4));
  simulator_.dump_start = 0;
  EXPECT_EQ(LastRecord().name, "");
  EXPECT_EQ(LastRecord().cost, 0u);
  auto count = std::make_shared<isa::V31Store>(*to_register);
  count->SetStoreMode(store_mode_t::MODE_5);
  store().store = *count;
  Run(store(), count);
  EXPECT_EQ(store().filter_item_count, 0x12345678u);
  // A non-zero SRAM field refuses both.
  store().sram_stride.SetSramStride1(1);
  EXPECT_EXIT(Run(store(), count), KilledBySignal(SIGABRT), kInstructionError);
  store().store = *to_register;
  EXPECT_EXIT(Run(store(), to_register), KilledBySignal(SIGABRT), kInstructionError);
}

// A filter store over 2 x 3 positions: scores (int16 pairs, layout series 6) from slice 0, four
// int8 channels per position (series 3) from slice 32; records at 0x6000.
class FilterStoreTest : public LoadStoreExecuteTest {
 protected:
  FilterStoreTest() {
    V31StoreModule& unit = store();
    unit.sram_range.SetElementType(element_type_t::BITS_16);
    unit.fin_stride.SetStrideC(1);
    unit.fin_stride.SetStrideW(1);
    unit.fin_stride.SetStrideH(1);
    unit.fin_stride.SetStrideN(8);
    unit.second_range.SetRangeSliceId(32);
    unit.second_range.SetRangeSize(0);
    unit.second_range.SetRangeSizePow2(true);
    unit.second_range.SetElementType(element_type_t::BITS_8);
    unit.second_stride.SetStrideC(1);
    unit.second_stride.SetStrideW(1);
    unit.second_stride.SetStrideH(3);
    unit.second_stride.SetStrideN(8);
    unit.second_size.SetSizeH(1);
    unit.second_size.SetSizeW(2);
    unit.second_size.SetSizeC(3);
    // The writes that place the operands count their bytes in a record of their own.
    simulator_.tqf_records.push_back(MakeTQFForSim(nullptr));
    unit.tqf_index = 0;
    unit.AddSramAccessRecords({"setup"}, false);
    const std::vector<int16_t> scores = {-20, 1, -5, 2, 9, 3, 10, 4, 30, 5, 40, 6};
    WriteFeatureToSram<int16_t>(unit, "setup", T4<uint32_t>(1, 2, 3, 2), 6, unit.sram_range, unit.fin_stride, scores,
                                T4<uint32_t>(0, 0, 1, 0), T4<uint32_t>(0, 0, 0, 0));
    std::vector<int8_t> feature;
    for (int8_t i = 0; i < 24; ++i) feature.push_back(static_cast<int8_t>(i * 3 - 30));
    WriteFeatureToSram<int8_t>(unit, "setup", T4<uint32_t>(1, 2, 3, 4), 3, unit.second_range, unit.second_stride,
                               feature, T4<uint32_t>(0, 0, 0, 1), T4<uint32_t>(0, 0, 0, 0));
    unit.sram_access_records.clear();
  }
  void RunFilter(int32_t threshold, bool reset, uint32_t score_index = 0) {
    store().filter.SetFilterValueA(threshold);
    store().filter.SetFilterValueB(100);
    store().filter.SetFilterValueC(200);
    store().filter.SetFilterFlag(reset);
    store().filter.SetFilterMode(score_index);
    RunStore(store_mode_t::MODE_3, 0x6000);
  }
  uint32_t Word(uint32_t address) const {
    uint32_t value = 0;
    std::memcpy(&value, memory_.data() + address, 4);
    return value;
  }
  uint16_t Half(uint32_t address) const {
    uint16_t value = 0;
    std::memcpy(&value, memory_.data() + address, 2);
    return value;
  }
};

TEST_F(FilterStoreTest, ScoresAtTheThresholdPassAndRecordsAppendAcrossInstructions) {
  // Scores 9 (one below), 10 (equal), 30, 40 against 10: positions 3, 4, 5 pass.
  std::memset(memory_.data() + 0x6000, 0xEE, 0x100);
  RunFilter(10, true);
  EXPECT_EQ(Word(0x6000), 3u);
  EXPECT_EQ(Word(0x6004), 0u);
  const uint32_t positions[] = {3, 4, 5};
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t p = positions[i];
    const uint32_t at = 0x6010 + 16 * i;
    EXPECT_EQ(static_cast<int16_t>(Half(at)), std::vector<int16_t>({-20, -5, 9, 10, 30, 40})[p]) << p;
    EXPECT_EQ(Half(at + 2), p + 1) << p;
    EXPECT_EQ(Half(at + 4), p / 3 + 100) << p;
    EXPECT_EQ(Half(at + 6), p % 3 + 200) << p;
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(static_cast<int8_t>(memory_[at + 8 + c]), int(p * 4 + c) * 3 - 30);
    for (uint32_t b = 12; b < 16; ++b) EXPECT_EQ(memory_[at + b], 0xEE) << "bytes after the 12 of a record stay";
  }
  EXPECT_EQ(LastRecord().name, "store_filter");
  EXPECT_EQ(LastRecord().cost, 199u);  // 8 x 6 + (1 + 18.5) x 3 + 93
  // A negative threshold on the second score: every position whose second score is at least -5.
  RunFilter(-5, false, 1);
  EXPECT_EQ(Word(0x6000), 9u) << "the header sums both instructions";
  EXPECT_EQ(Half(0x6010 + 16 * 3 + 2), 1u) << "position 0 follows the first three records";
  EXPECT_EQ(store().filter_item_count, 9u);
  // Nothing passes: the header still holds the count, the cost is 8 x W x H + 93.
  RunFilter(1000, true);
  EXPECT_EQ(Word(0x6000), 0u);
  EXPECT_EQ(LastRecord().cost, 141u);
}

// The shape words of a transfer of `rows` rows of 4 slices (32 bytes) for `unit`, one chunk of
// 32 bytes per row, the chunks 64 bytes apart in DDR.
std::vector<uint64_t> TransferWords(isa::module_selector_t unit, uint32_t rows) {
  isa::V31Repeat repeat;
  repeat.SetModule(unit);
  repeat.SetRepeatRegister(15);
  isa::V31TensorRange range;
  range.SetModule(unit);
  range.SetTensorSelector(unit == isa::module_selector_t::LOAD ? isa::tensor_selector_t::OUTPUT
                                                               : isa::tensor_selector_t::INPUT_1);
  range.SetRangeSizePow2(true);
  range.SetElementType(element_type_t::BITS_8);
  isa::V31LoadStoreSramSize size;
  size.SetModule(unit);
  size.SetSramSize0(rows - 1);
  size.SetSramSize3(3);
  isa::V31LoadStoreSramStride stride;
  stride.SetModule(unit);
  stride.SetSramStride0(1);
  isa::V31LoadStoreDdrSize ddr;
  ddr.SetModule(unit);
  ddr.SetDdrSize0(rows - 1);
  ddr.SetDdrSize2(1);
  isa::V31LoadStoreDdrStride ddr_stride;
  ddr_stride.SetModule(unit);
  ddr_stride.SetDdrStride0(4);  // chunks 64 bytes apart
  isa::V31LoadStoreNstride n_stride;
  n_stride.SetModule(unit);
  return {repeat.EncodeWord(), range.EncodeWord(),      size.EncodeWord(),    stride.EncodeWord(),
          ddr.EncodeWord(),    ddr_stride.EncodeWord(), n_stride.EncodeWord()};
}

TEST_F(LoadStoreExecuteTest, FunctionCallLoadsAndStoresThroughTheRunLoop) {
  // Load 8 rows of 32 bytes from every other 32 bytes at 0x1000, wait, store them the same way to
  // 0x2000, wait.
  std::vector<uint64_t> words = TransferWords(isa::module_selector_t::LOAD, 8);
  isa::V31Load load_word;
  load_word.SetAbsoluteAddress(true);
  load_word.SetDdrAddress(0x1000 / 16);
  load_word.SetLoadMode(load_mode_t::PLAIN);
  load_word.SetGo(true);
  words.push_back(load_word.EncodeWord());
  isa::V31Check wait_load;
  wait_load.SetWaitLoad(true);
  wait_load.SetGo(true);
  words.push_back(wait_load.EncodeWord());
  for (uint64_t word : TransferWords(isa::module_selector_t::STORE, 8)) words.push_back(word);
  isa::V31Store store_word;
  store_word.SetAbsoluteAddress(true);
  store_word.SetDdrAddress(0x2000 / 16);
  store_word.SetStoreMode(store_mode_t::PLAIN);
  store_word.SetCompressedSize(0);
  store_word.SetGo(true);
  words.push_back(store_word.EncodeWord());
  isa::V31Check wait_store;
  wait_store.SetWaitStore(true);
  wait_store.SetGo(true);
  words.push_back(wait_store.EncodeWord());
  for (size_t i = 0; i < words.size(); ++i) std::memcpy(memory_.data() + 0x100 + 8 * i, &words[i], 8);
  for (uint32_t i = 0; i < 256; ++i) memory_[0x1000 + 32 * (i / 32) * 2 + i % 32] = static_cast<uint8_t>(i * 5 + 1);

  isa::V31Funccall call;
  call.SetInstructionAddr(0x100);
  call.SetInstructionNum(static_cast<uint32_t>(words.size()));
  FunccallRunContext context;
  context.funccall = &call;
  simulator_.RunFunccall(context);
  // The same bytes at the same places of the destination.
  for (uint32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(memory_[0x2000 + 32 * (i / 32) * 2 + i % 32], static_cast<uint8_t>(i * 5 + 1)) << i;
  }
  EXPECT_EQ(load().pending_work, 0u);
  EXPECT_EQ(store().pending_work, 0u);
  std::vector<std::string> names;
  for (const auto& record : simulator_.tqf_records) names.push_back(record->name);
  EXPECT_EQ(names, (std::vector<std::string>{"load", "check", "store", "check"}));
}

}  // namespace
}  // namespace qxdk
