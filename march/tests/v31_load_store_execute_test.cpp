// The second-generation load and store units running their go words on the "V31" configuration:
// the chunk order, compressed lanes (with the bounded decode near the end of device memory and
// the header-mismatch text), pyramid images, run-length and filter stores, the register moves
// and the cost records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/memory_region.h"
#include "hwmodel/v31_compressed_lane.h"
#include "hwmodel/v31_load_store_units.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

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
  RunStore(store_mode_t::PACKET_COMPRESSED, 0x4000);
  EXPECT_EQ(LastRecord().name, "store_compressed");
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

}  // namespace
}  // namespace qxdk
