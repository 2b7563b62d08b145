// The cost records of the second-generation computing units on the marches' own configurations:
// the convolution unit's query of the cost model, the DSU's closed formulas, the load and store
// transfer estimates with their warnings, and the element-wise and transform word counts.
#include "hwmodel/v31_unit_costs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/eltwise_func_op_mode.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "march/tests/v31_test_words.h"

namespace qxdk {
namespace {

using isa::element_type_t;
using isa::module_selector_t;
using isa::tensor_selector_t;
using ::testing::ExitedWithCode;
using testing::Range;
using testing::Repeat;
using testing::Size;

// The unit models of one march, whose SRAM is never made.
class UnitCostTest : public ::testing::Test {
 protected:
  // The units of `march`; kMarchV3S: a "V31" configuration under the code "V3S" (which the
  // factory itself compiles as "V31").
  void Use(uint32_t march) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(march == kMarchV3S ? kMarchV31 : march);
    config->march = march;
    simulator_ = std::make_unique<V31Simulator>(std::move(config), 0, SramAllocation::kOnFirstTouch);
  }
  V31Simulator& sim() {
    if (simulator_ == nullptr) Use(kMarchV31);
    return *simulator_;
  }
  void Feed(V31Module& unit, const std::shared_ptr<BInst>& word) { unit.WriteConfigRegister(word, true); }
  // The performance record of `unit` for `go`.
  std::unique_ptr<TQFBase> Cost(V31Module& unit, const std::shared_ptr<BInst>& go, bool performance = true) {
    Feed(unit, go);
    return unit.CreateTQF(performance, nullptr, 30, 50, go);
  }
  // The record of a load or store after its memory side.
  std::unique_ptr<TQFBase> Transfer(V31LoadStoreModule& unit, const std::shared_ptr<BInst>& go, uint32_t repeats = 1) {
    std::vector<std::unique_ptr<TQFBase>> records;
    records.push_back(MakeTQFForPerf(nullptr));
    records.push_back(Cost(unit, go));
    unit.tqf_index = 1;
    unit.AccessMemory(&records, 0, 0, nullptr, {}, repeats);
    return std::move(records[1]);
  }
  // A DDR size of `count1` rows of one `chunk`-byte chunk.
  void Chunks(V31LoadStoreModule& unit, module_selector_t m, uint32_t chunk, uint32_t count1 = 1) {
    Feed(unit, testing::DdrSize(m, chunk, count1));
    Feed(unit, testing::DdrStride(m, chunk));
  }

  std::unique_ptr<V31Simulator> simulator_;
};

// ---- Convolution ----

std::shared_ptr<isa::V31Conv> ConvWord(uint32_t mode) {
  auto conv = std::make_shared<isa::V31Conv>();
  conv->SetConvSelector(isa::conv_selector_t::CONV_A);
  conv->SetConvPass(mode);
  conv->SetSubKernelCount(0);
  conv->SetGo(true);
  return conv;
}

TEST_F(UnitCostTest, ConvLookupTablePassesCostTwelveCyclesPerRun) {
  V31ConvModule& unit = sim().conv_a_module;
  Feed(unit, Repeat(module_selector_t::CONV_A, 0, 5));
  const std::unique_ptr<TQFBase> lut = Cost(unit, ConvWord(2));
  EXPECT_EQ(lut->cost, 12u);
  EXPECT_EQ(lut->first_word, 8u * 40 * 12);
  EXPECT_EQ(lut->name, "conv");
  EXPECT_EQ(lut->GetFirstOffset(), 30u);
  EXPECT_EQ(lut->GetSecondOffset(), 50u);
  EXPECT_EQ(Cost(unit, ConvWord(3))->cost, 60u);
  // The simulation's record has the same name and is flagged as a unit's.
  const std::unique_ptr<TQFBase> simulated = Cost(unit, ConvWord(3), false);
  EXPECT_EQ(simulated->name, "conv");
  EXPECT_TRUE(simulated->GetFlag4());
}

class ConvCostTest : public UnitCostTest {
 protected:
  // A 3 x 3 (one piece) convolution of an 8-bit 8 x 16 x 32 input to 8 x 16 x 32.
  void Registers(uint32_t repeat_start, uint32_t repeat_limit) {
    V31ConvModule& unit = sim().conv_a_module;
    Feed(unit, Repeat(module_selector_t::CONV_A, repeat_start, repeat_limit));
    Feed(unit, Size(module_selector_t::CONV_A, tensor_selector_t::INPUT_1, 8, 16, 32));
    Feed(unit, Size(module_selector_t::CONV_A, tensor_selector_t::OUTPUT, 8, 16, 32));
    Feed(unit, Range(module_selector_t::CONV_A, tensor_selector_t::INPUT_1, element_type_t::BITS_8));
    Feed(unit, Range(module_selector_t::CONV_A, tensor_selector_t::OUTPUT, element_type_t::BITS_16));
    auto piece = std::make_shared<isa::V31ConvSubKernel>();
    piece->SetConvSelector(isa::conv_selector_t::CONV_A);
    piece->SetSubKernelIndex(0);
    piece->SetKernelHMinus1(2);
    piece->SetKernelWMinus1(2);
    piece->SetOffsetW(3);
    Feed(unit, piece);
  }
};

TEST_F(ConvCostTest, TheQueryCarriesTheRegistersAndTheRepeatOfTheEstimate) {
  Registers(0, 7);
  auto word = ConvWord(1);
  word->SetConvFlag0(true);  // depthwise
  word->SetConvFlag1(true);  // double-k weight
  word->SetConvFlag2(true);  // stride 2
  word->SetFinFullBlockW(true);
  word->SetConvFlag12(true);  // big kernel
  Feed(sim().conv_a_module, word);
  const MarchConfig& config = sim().march_config();
  const ConvPerfContext query = MakeConvCostQuery(sim().conv_a_module, config, 7);
  EXPECT_EQ(query.config, &config);
  EXPECT_TRUE(query.stride2 && query.depthwise && query.reserved && query.input_wide && query.double_k &&
              query.plain_output);
  EXPECT_FALSE(query.output_wide || query.sparse);
  EXPECT_EQ(query.fin, T4<uint32_t>(7, 8, 16, 32));
  EXPECT_EQ(query.fout, T4<uint32_t>(7, 8, 16, 32));
  EXPECT_EQ(query.kernel_pieces, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 3}}));
  EXPECT_EQ(query.parities, std::vector<uint32_t>{1});
  EXPECT_EQ(query.in_bits, 8u);
  EXPECT_EQ(query.out_bits, 16u);
  EXPECT_EQ(query.sumin_bits, 0u);
  EXPECT_EQ(query.group_num, 1u);
}

TEST_F(ConvCostTest, ARepeatFromZeroPricesEveryRunAndAnotherStartOne) {
  // The estimate scales with the batch, so start 0 and limit 7 cost seven times start 1.
  Registers(1, 7);
  const std::unique_ptr<TQFBase> once = Cost(sim().conv_a_module, ConvWord(0));
  Registers(0, 7);
  const std::unique_ptr<TQFBase> seven = Cost(sim().conv_a_module, ConvWord(0));
  ASSERT_GT(once->cost, 0u);
  EXPECT_EQ(seven->cost, 7 * once->cost);
  EXPECT_EQ(seven->first_quantity, 7 * once->first_quantity);
  const TQFBase direct =
      sim().march_config().EstimateConvCycles(MakeConvCostQuery(sim().conv_a_module, sim().march_config(), 7));
  EXPECT_EQ(seven->cost, direct.cost);
  EXPECT_EQ(seven->first_word, direct.first_word);
  EXPECT_EQ(seven->name, "conv");
  EXPECT_EQ(seven->time_value, 0);
}

TEST_F(ConvCostTest, AnUnsetElementWidthIsInvalid) {
  V31ConvModule& unit = sim().conv_a_module;
  Feed(unit, Repeat(module_selector_t::CONV_A, 1, 1));
  EXPECT_DEATH(Cost(unit, ConvWord(0)), "unreachable code: .*Invalid element type");
}

// ---- DSU ----

std::shared_ptr<isa::V31Dsu> DsuWord(isa::dsu_flag_t mode, isa::resizing_layout_t layout, bool motion) {
  auto dsu = std::make_shared<isa::V31Dsu>();
  dsu->SetDsuFlagA(mode);
  dsu->SetResizingLayout(layout);
  dsu->SetDsuFlagB(motion);
  dsu->SetGo(true);
  return dsu;
}

TEST_F(UnitCostTest, DsuCyclesPerMarch) {
  struct Case {
    const char* name;
    uint32_t march;
    isa::dsu_flag_t mode;
    uint32_t kernel;  // pooling: 0 for 2 x 2, 1 for 3 x 3
    bool stride2;
    bool global;
    isa::resizing_layout_t layout;
    bool motion;
    uint32_t h, w, c;
    uint32_t start, limit, extra;
    uint64_t cost;
    const char* record;
  };
  using isa::dsu_flag_t;
  using L = isa::resizing_layout_t;
  const Case kCases[] = {
      {"2x2 max pool on V31", kMarchV31, dsu_flag_t::OFF, 0, false, false, L::NHWC_2H2W32C, false, 10, 20, 16, 1, 1, 0,
       97, "dsu_pooling"},
      {"2x2 max pool on V3E", kMarchV3E, dsu_flag_t::OFF, 0, false, false, L::NHWC_2H2W32C, false, 10, 20, 16, 1, 1, 0,
       137, "dsu_pooling"},
      // (H + 1) x ceil(W / 4) x ceil(C / 8) + 37 with stride 2: 11 x 5 x 2 + 37.
      {"3x3 stride 2", kMarchV31, dsu_flag_t::OFF, 1, true, false, L::NHWC_2H2W32C, false, 10, 20, 16, 1, 1, 0, 147,
       "dsu_pooling"},
      // Global: ceil(C' / 8) x (ceil(H' / 2) x ceil(W' / 16) + 1) + 37 over the input 6 x 40 x 24.
      {"global average", kMarchV31, dsu_flag_t::OFF, 0, false, true, L::NHWC_2H2W32C, false, 1, 1, 24, 1, 1, 0,
       3 * (3 * 3 + 1) + 37, "dsu_pooling"},
      {"bilinear resize", kMarchV31, dsu_flag_t::ON, 0, false, false, L::NHWC_2H2W32C, false, 32, 32, 3, 1, 1, 0, 1066,
       "dsu_resizing"},
      // ceil(W / 8) x ceil(C / 4) x H + 42.
      {"resize by layout", kMarchV31, dsu_flag_t::ON, 0, false, false, L::NHCW_2H16W4C, false, 4, 20, 8, 1, 1, 0,
       3 * 2 * 4 + 42, "dsu_resizing"},
      // ceil(H / 2) x ceil(W / 16) + ceil(C / 64) x H x W + 55.
      {"motion vectors", kMarchV31, dsu_flag_t::ON, 0, false, false, L::NHWC_2H2W32C, true, 4, 20, 8, 1, 1, 0,
       2 * 2 + 80 + 55, "dsu_resizing"},
      // ceil(H / 2) x ceil(W / 16) + H x W x ceil(C / 4) + 55.
      {"motion vectors by layout", kMarchV31, dsu_flag_t::ON, 0, false, false, L::NHCW_2H16W4C, true, 4, 20, 8, 1, 1, 0,
       2 * 2 + 80 * 2 + 55, "dsu_resizing"},
      // A repeat from 0 to 4 with 3 extra cycles: 4 x (97 + 3).
      {"repeated", kMarchV31, dsu_flag_t::OFF, 0, false, false, L::NHWC_2H2W32C, false, 10, 20, 16, 0, 4, 3, 400,
       "dsu_pooling"},
  };
  for (const Case& c : kCases) {
    Use(c.march);
    V31DsuModule& unit = sim().dsu_module;
    Feed(unit, Repeat(module_selector_t::DSU, c.start, c.limit, c.extra));
    Feed(unit, Size(module_selector_t::DSU, tensor_selector_t::OUTPUT, c.h, c.w, c.c));
    Feed(unit, Size(module_selector_t::DSU, tensor_selector_t::INPUT_1, 6, 40, 24));
    auto pool = std::make_shared<isa::V31DsuPool>();
    pool->SetPoolKernel(c.kernel);
    pool->SetPoolMode(c.global ? isa::pool_mode_t::GLOBAL_AVERAGE : isa::pool_mode_t::MAX);
    pool->SetPoolStride2(c.stride2);
    Feed(unit, pool);
    const std::unique_ptr<TQFBase> record = Cost(unit, DsuWord(c.mode, c.layout, c.motion));
    EXPECT_EQ(record->cost, c.cost) << c.name;
    EXPECT_EQ(record->name, c.record) << c.name;
  }
}

TEST_F(UnitCostTest, ADsuWithoutModeIsInvalid) {
  V31DsuModule& unit = sim().dsu_module;
  Feed(unit, Repeat(module_selector_t::DSU, 1, 1));
  auto go = std::make_shared<isa::V31Dsu>();
  go->SetGo(true);
  EXPECT_DEATH(Cost(unit, go), "unreachable code: .*Invalid DSU mode");
}

// ---- Load and store ----

std::shared_ptr<isa::V31Load> LoadWord(isa::load_mode_t mode, bool sparse = false) {
  auto load = std::make_shared<isa::V31Load>();
  load->SetLoadMode(mode);
  load->sparse = sparse ? 1 : 0;
  load->SetGo(true);
  return load;
}
std::shared_ptr<isa::V31Store> StoreWord(isa::store_mode_t mode) {
  auto store = std::make_shared<isa::V31Store>();
  store->SetStoreMode(mode);
  store->SetGo(true);
  return store;
}

TEST_F(UnitCostTest, TransferBytesPerChunk) {
  const MarchConfig& config = sim().march_config();
  const isa::V31LoadStoreDdrSize& size = sim().load_module.ddr_size;
  const isa::V31LoadStoreDdrStride& stride = sim().load_module.ddr_stride;
  Chunks(sim().load_module, module_selector_t::LOAD, 32);
  // A compressed load moves 3/8 of its 32-byte chunks when its data is marked sparse, else 7/8,
  // in one transfer of 260 cycles and the bytes over the DDR rate (the part cycle dropped).
  const uint64_t rate = config.ddr_bytes_per_cycle;
  const LoadStoreCost sparse =
      EstimateLoadStoreDdrCost(*LoadWord(isa::load_mode_t::COMPRESSED, true), size, stride, config, false, 1);
  EXPECT_EQ(sparse.ddr_bytes, 12u);
  EXPECT_EQ(sparse.sram_bytes, 32u);
  EXPECT_EQ(sparse.cycles, 260 + 12 / rate);
  const LoadStoreCost dense =
      EstimateLoadStoreDdrCost(*LoadWord(isa::load_mode_t::COMPRESSED), size, stride, config, false, 1);
  EXPECT_EQ(dense.ddr_bytes, 28u);
  // A compressed load whose bytes the packed model holds moves them, whatever its marks, over all
  // its repeats in one transfer of 260 cycles and the bytes over the DDR rate (the part cycle
  // dropped); its SRAM bytes stay the full chunks of each repeat.
  struct Recorded {
    bool sparse;
    uint64_t bytes;
    uint32_t repeats;
  };
  for (const Recorded& r : {Recorded{false, 80, 1}, Recorded{true, 80, 1}, Recorded{false, 100, 3},
                            Recorded{false, 7, 1}, Recorded{false, 64 * rate + rate - 1, 2}}) {
    const std::shared_ptr<isa::V31Load> word = LoadWord(isa::load_mode_t::COMPRESSED, r.sparse);
    word->recorded_ddr_bytes = r.bytes;
    const LoadStoreCost recorded = EstimateLoadStoreDdrCost(*word, size, stride, config, false, r.repeats);
    EXPECT_EQ(recorded.ddr_bytes, r.bytes) << r.bytes << " over " << r.repeats;
    EXPECT_EQ(recorded.sram_bytes, 32u * r.repeats) << r.bytes << " over " << r.repeats;
    EXPECT_EQ(recorded.cycles, 260 + r.bytes / rate) << r.bytes << " over " << r.repeats;
  }
  // A plain load keeps its chunks though a size is recorded on it.
  const std::shared_ptr<isa::V31Load> plain = LoadWord(isa::load_mode_t::PLAIN);
  plain->recorded_ddr_bytes = 8;
  EXPECT_EQ(EstimateLoadStoreDdrCost(*plain, size, stride, config, false, 1).ddr_bytes, 32u);
  // A run-length store of 16-byte chunks: 16 rounded up to 20, a tenth of it; times the repeats,
  // all of them one transfer.
  Chunks(sim().load_module, module_selector_t::LOAD, 16, 3);
  const LoadStoreCost rle =
      EstimateLoadStoreDdrCost(*StoreWord(isa::store_mode_t::RUN_LENGTH_ENCODED), size, stride, config, true, 5);
  EXPECT_EQ(rle.ddr_bytes, 5u * 3 * 2);
  EXPECT_EQ(rle.sram_bytes, 5u * 3 * 16);
  EXPECT_EQ(rle.cycles, 260 + 5 * 3 * 2 / rate);
  EXPECT_DEATH(EstimateLoadStoreDdrCost(isa::V31Filter(), size, stride, config, false, 1),
               "internal error: \nPlease contact");
}

TEST_F(UnitCostTest, TheFilterStoreKeepsATenthOfItsPositions) {
  // H = 1, W = 4: no position kept, 8 x 4 + 93 cycles.
  const LoadStoreCost small = EstimateFilterStoreCost(1, 4, 16);
  EXPECT_EQ(small.cycles, 125u);
  EXPECT_EQ(small.ddr_bytes, 0u);
  EXPECT_EQ(small.sram_bytes, 16u);
  // 5 x 3 positions keep 2: (ceil(40 / 16) + 18.5) x 2 + 8 x 15 + 93 = 256; 2 x 48; 60 + 2 x 256.
  const LoadStoreCost kept = EstimateFilterStoreCost(5, 3, 40);
  EXPECT_EQ(kept.cycles, 256u);
  EXPECT_EQ(kept.ddr_bytes, 96u);
  EXPECT_EQ(kept.sram_bytes, 572u);
}

TEST_F(UnitCostTest, LoadAndStoreRecords) {
  const MarchConfig& config = sim().march_config();
  V31LoadModule& load = sim().load_module;
  V31StoreModule& store = sim().store_module;
  Chunks(load, module_selector_t::LOAD, 1024);
  Chunks(store, module_selector_t::STORE, 1024);
  Feed(load, Size(module_selector_t::LOAD, tensor_selector_t::OUTPUT, 5, 20, 3));
  Feed(store, Size(module_selector_t::STORE, tensor_selector_t::INPUT_2, 1, 4, 16));
  // A plain transfer's repeats are one transfer: 260 cycles and its bytes over the DDR rate.
  const uint64_t rate = config.ddr_bytes_per_cycle;
  const uint64_t half_rate = config.ddr_bytes_per_cycle / 2;
  struct Case {
    const char* name;
    std::unique_ptr<TQFBase> record;
    uint64_t cycles;
    uint64_t ddr_bytes;
    uint64_t sram_read;
    uint64_t sram_written;
  };
  const Case kCases[] = {
      {"load", Transfer(load, LoadWord(isa::load_mode_t::PLAIN), 2), 260 + 2048 / rate, 2048, 0, 2048},
      // Width 20 rounded up to 32, 5 rows, then the chroma plane of 3 rows. The time is that of
      // 5 rows of 64 bytes of luma and half as much chroma at half the rate (rows below 320 bytes).
      {"load_pyramid", Transfer(load, LoadWord(isa::load_mode_t::PYRAMID_WITH_CHROMA)),
       5 * 64 * 3 / 2 / half_rate + 260, 32 * 8, 0, 32 * 8},
      // Three planes of 5 rows of 64 bytes, three times.
      {"load_pyramid", Transfer(load, LoadWord(isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE), 3),
       3 * (5 * 64 * 3 / half_rate + 260), 3 * 32 * 5 * 3, 0, 3 * 32 * 5 * 3},
      {"store", Transfer(store, StoreWord(isa::store_mode_t::PLAIN)), 260 + 1024 / rate, 1024, 1024, 0},
      {"store_filter", Transfer(store, StoreWord(isa::store_mode_t::MODE_3)), 125, 0, 16, 0},
      {"store", Transfer(store, StoreWord(isa::store_mode_t::MODE_4)), 24, 0, 0, 0},
      {"store", Transfer(store, StoreWord(isa::store_mode_t::MODE_5)), 8, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.record->name, c.name);
    EXPECT_EQ(c.record->cost, c.cycles) << c.name;
    EXPECT_EQ(c.record->second_quantity, c.ddr_bytes) << c.name;
    EXPECT_EQ(c.record->first_word, c.sram_read) << c.name;
    EXPECT_EQ(c.record->second_word, c.sram_written) << c.name;
  }
}

TEST_F(UnitCostTest, TransferFailures) {
  V31LoadModule& load = sim().load_module;
  V31StoreModule& store = sim().store_module;
  Chunks(load, module_selector_t::LOAD, 64);
  Chunks(store, module_selector_t::STORE, 64);
  EXPECT_DEATH(Transfer(load, std::make_shared<isa::V31Load>()), "internal error: Invalid load mode");
  EXPECT_DEATH(Transfer(store, std::make_shared<isa::V31Store>()), "internal error: Invalid store mode");
  // Mode 7 moves nothing in no time.
  EXPECT_DEATH(Transfer(store, StoreWord(static_cast<isa::store_mode_t>(7))), "internal error: \nPlease contact");
  // Only a performance record takes a transfer estimate.
  const auto with_record = [&](std::unique_ptr<TQFBase> record) {
    std::vector<std::unique_ptr<TQFBase>> records;
    records.push_back(std::move(record));
    Feed(load, LoadWord(isa::load_mode_t::PLAIN));
    load.tqf_index = 0;
    load.AccessMemory(&records, 0, 0, nullptr, {}, 1);
  };
  EXPECT_DEATH(with_record(MakeTQFForSim(nullptr)),
               "internal error: doraq load/store runtime perf analyse should not come into static analyse function\\.");
  EXPECT_DEATH(with_record(std::make_unique<TQFBase>()), "internal error: Invalid perf info");
}

TEST_F(UnitCostTest, EachDataDependentTransferWarnsOnce) {
  // Compressed loads and stores share one warning; the run-length and filter stores have theirs.
  const auto warnings = [&] {
    ::testing::internal::CaptureStderr();
    Chunks(sim().load_module, module_selector_t::LOAD, 64);
    Chunks(sim().store_module, module_selector_t::STORE, 64);
    Transfer(sim().load_module, LoadWord(isa::load_mode_t::COMPRESSED));
    Transfer(sim().store_module, StoreWord(isa::store_mode_t::PACKET_COMPRESSED));
    Transfer(sim().load_module, LoadWord(isa::load_mode_t::COMPRESSED));
    Transfer(sim().store_module, StoreWord(isa::store_mode_t::RUN_LENGTH_ENCODED));
    Transfer(sim().store_module, StoreWord(isa::store_mode_t::MODE_3));
    Transfer(sim().store_module, StoreWord(isa::store_mode_t::MODE_3));
    const std::string text = ::testing::internal::GetCapturedStderr();
    const bool exact =
        text ==
        "WARNING: Load/Store with compression is used in your model. Actual latency depends on the data it "
        "processed.\n"
        "WARNING: RLE store is used in your model. Actual latency depends on the data it processed. It is assumed "
        "that 10% of data is actually stored.\n"
        "WARNING: Filter store is used in your model. Actual latency depends on the data it processed. It is "
        "assumed that 10% of data is actually stored.\n";
    std::exit(exact ? 0 : 1);
  };
  // In a fresh process, whose warning set starts empty.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(warnings(), ExitedWithCode(0), "");
}

TEST_F(UnitCostTest, ACompressedLoadOfRecordedBytesDoesNotWarn) {
  // Its bytes are the packed model's, not the run's: the warning waits for a load of run data.
  const auto warnings = [&] {
    ::testing::internal::CaptureStderr();
    Chunks(sim().load_module, module_selector_t::LOAD, 64);
    const std::shared_ptr<isa::V31Load> recorded = LoadWord(isa::load_mode_t::COMPRESSED);
    recorded->recorded_ddr_bytes = 48;
    Transfer(sim().load_module, recorded);
    const bool silent = ::testing::internal::GetCapturedStderr().empty();
    ::testing::internal::CaptureStderr();
    Transfer(sim().load_module, LoadWord(isa::load_mode_t::COMPRESSED));
    const bool warned = ::testing::internal::GetCapturedStderr() ==
                        "WARNING: Load/Store with compression is used in your model. Actual latency depends on the "
                        "data it processed.\n";
    std::exit(silent && warned ? 0 : 1);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(warnings(), ExitedWithCode(0), "");
}

// ---- Element-wise ----

std::shared_ptr<isa::V31Eltwise> EltwiseWord(int32_t func_op, uint32_t mode = 0) {
  auto word = std::make_shared<isa::V31Eltwise>();
  const auto& info = isa::EltwiseFuncOpMode::GetInfos().at(func_op);
  word->SetFuncCodeA(info.func);
  word->SetFuncCodeB(info.op);
  word->SetModeValue(mode);
  word->SetGo(true);
  return word;
}

TEST_F(UnitCostTest, ElementWiseCycles) {
  using T = element_type_t;
  struct Case {
    const char* name;
    uint32_t march;
    int32_t func_op;
    uint32_t mode;
    T a, b, out;
    uint32_t h, w, c;  // first input; the output is 4 x 6 x 40
    uint32_t start, limit, extra;
    uint64_t cost;
  };
  const Case kCases[] = {
      {"copy", kMarchV31, 0, 0, T::BITS_8, T::BITS_8, T::BITS_8, 1, 1, 1, 1, 1, 0, 45},
      {"copy, repeated", kMarchV31, 0, 0, T::BITS_8, T::BITS_8, T::BITS_8, 1, 1, 1, 0, 3, 5, 3 * 50},
      // N = (width field 0 << 12) | (height field 9 + 1) = 10: L + 5 + 212.
      {"shifted count", kMarchV31, 1, 2, T::BITS_8, T::BITS_8, T::BITS_8, 10, 1, 1, 1, 1, 7, 7 + 5 + 212},
      {"count", kMarchV31, 1, 1, T::BITS_8, T::BITS_8, T::BITS_8, 10, 1, 1, 1, 1, 7, 187},
      // 16 bits: h = ceil(20 / 4) = 5, h' = 5 + 5 x ceil(6 / 2) x ceil(40 / 16) = 50.
      {"add, 16 bits", kMarchV31, 2, 0, T::BITS_16, T::BITS_16, T::BITS_16, 6, 40, 20, 1, 1, 0, 50 + 50},
      // 8 bits on V3E: h = 3, h' = 3 + 3 x 3 x ceil(40 / 8) = 48.
      {"add, 8 bits, V3E", kMarchV3E, 3, 0, T::BITS_8, T::BITS_8, T::BITS_8, 6, 40, 20, 1, 1, 0, 48 + 50},
      // Mixed: C8 = 24, h' = 3 + 3 x 3 x 6 = 57.
      {"add, mixed", kMarchV31, 4, 0, T::BITS_8, T::BITS_16, T::BITS_16, 6, 40, 20, 1, 1, 0, 57 + 50},
      // 3 x 3 x ceil(20 / 8) + 48.
      {"compare", kMarchV31, 8, 0, T::BITS_8, T::BITS_8, T::BITS_8, 6, 40, 20, 1, 1, 0, 27 + 48},
      // 9 x (ceil(20 / 4) + ceil(20 / 8)) + 48.
      {"select, 16 bits", kMarchV31, 10, 0, T::BITS_16, T::BITS_16, T::BITS_16, 6, 40, 20, 1, 1, 0, 72 + 48},
      // ceil(20 / 4) x 9 x 2 + 58.
      {"lookup, 16 bits", kMarchV31, 18, 0, T::BITS_16, T::BITS_16, T::BITS_16, 6, 40, 20, 1, 1, 0, 90 + 58},
      // o = 256, u = 2: 6 x ceil(40 / 256) x (2 + 4 + 40 + 1) + 50.
      {"reduce", kMarchV31, 19, 0, T::BITS_8, T::BITS_8, T::BITS_16, 6, 40, 20, 1, 1, 0, 6 * 47 + 50},
      // o = 64 on V3E: ceil(200 / 64) x (1 + 19 + 5) x 6 + 48.
      {"correlation", kMarchV3E, 21, 0, T::BITS_16, T::BITS_16, T::BITS_16, 6, 200, 20, 1, 1, 0, 4 * 25 * 6 + 48},
      // A 4-bit input packs 512 columns in a pass of the lanes: 1 x (4 + 8 + 19 + 2) x 6 + 50.
      {"reduce, 4 bits", kMarchV31, 24, 0, T::BITS_4, T::BITS_4, T::BITS_16, 6, 300, 20, 1, 1, 0, 6 * 33 + 50},
      // Pooling over the output 4 x 6 x 40 with a 2 x 3 kernel: 24 x (6 + 4) x 1 + 48; average 24 x 14 + 55.
      {"max pool", kMarchV31, 25, 0, T::BITS_8, T::BITS_8, T::BITS_8, 1, 1, 1, 1, 1, 0, 240 + 48},
      {"average pool", kMarchV31, 26, 0, T::BITS_8, T::BITS_8, T::BITS_8, 1, 1, 1, 1, 1, 0, 336 + 55},
  };
  for (const Case& c : kCases) {
    Use(c.march);
    V31EltwiseModule& unit = sim().eltwise_module;
    const module_selector_t m = module_selector_t::ELTWISE;
    Feed(unit, Repeat(m, c.start, c.limit, c.extra));
    Feed(unit, Size(m, tensor_selector_t::INPUT_1, c.h, c.w, c.c));
    Feed(unit, Size(m, tensor_selector_t::OUTPUT, 4, 6, 40));
    Feed(unit, Range(m, tensor_selector_t::INPUT_1, c.a));
    Feed(unit, Range(m, tensor_selector_t::INPUT_2, c.b));
    Feed(unit, Range(m, tensor_selector_t::OUTPUT, c.out));
    auto pool = std::make_shared<isa::V31EltwisePoolSize>();
    pool->SetKernelHMinus1(1);
    pool->SetKernelWMinus1(2);
    Feed(unit, pool);
    const std::unique_ptr<TQFBase> record = Cost(unit, EltwiseWord(c.func_op, c.mode));
    EXPECT_EQ(record->cost, c.cost) << c.name;
    EXPECT_EQ(record->name, "element_wise") << c.name;
  }
}

TEST_F(UnitCostTest, ElementWiseFailures) {
  V31EltwiseModule& unit = sim().eltwise_module;
  const module_selector_t m = module_selector_t::ELTWISE;
  Feed(unit, Repeat(m, 1, 1));
  Feed(unit, Size(m, tensor_selector_t::INPUT_1, 2, 2, 2));
  Feed(unit, Range(m, tensor_selector_t::INPUT_1, element_type_t::BITS_32));
  Feed(unit, Range(m, tensor_selector_t::INPUT_2, element_type_t::BITS_8));
  auto unknown = std::make_shared<isa::V31Eltwise>();
  unknown->SetFuncCodeA(0);
  unknown->SetFuncCodeB(0);
  unknown->SetGo(true);
  EXPECT_DEATH(Cost(unit, unknown), "internal error: Invalid Eltwise Opmode");
  EXPECT_DEATH(Cost(unit, EltwiseWord(9)), "internal error: Invalid Input ElementType for Cmp/Minmax/Logic Opmode");
  EXPECT_DEATH(Cost(unit, EltwiseWord(10)), "internal error: Invalid Input ElementType for Select Opmode");
  EXPECT_DEATH(Cost(unit, EltwiseWord(18)), "internal error: Invalid Input ElementType for LUT Opmode");
}

// ---- Transform ----

TEST_F(UnitCostTest, TransformCycles) {
  using M = isa::transform_mode_t;
  using T = element_type_t;
  struct Case {
    const char* name;
    uint32_t march;
    M mode;
    T out;
    uint32_t step_w;
    bool in_place;
    uint32_t start, limit, extra;
    uint64_t cost;
  };
  // The output is 6 x 40 x 20.
  const Case kCases[] = {
      // 8 bits per element: Eo = 8; w = ceil(40 / 16) x ceil(6 / 2) = 9: (3 x 9) - 4 + 40.
      {"copy on V31", kMarchV31, M::COPY_2H_16W_8C, T::BITS_8, 0, false, 1, 1, 0, 27 - 4 + 40},
      {"copy on V3S", kMarchV3S, M::COPY_2H_16W_8C, T::BITS_8, 0, false, 1, 1, 0, 27 + 40},
      // V3E takes W in eights: w = 5 x 3.
      {"copy on V3E", kMarchV3E, M::COPY_2H_16W_8C, T::BITS_8, 0, false, 1, 1, 0, 45 + 40},
      {"copy with input step 2", kMarchV31, M::COPY_2H_16W_8C, T::BITS_8, 2, false, 1, 1, 0, 45 - 4 + 40},
      // Overlapping input and output stream twice; a repeat start other than 0 runs once.
      {"copy in place", kMarchV31, M::COPY_2H_16W_8C, T::BITS_8, 0, true, 3, 9, 0, 2 * 27 - 4 + 40},
      // Repeated 4 times with 10 extra cycles: (10 + 27) x 4 - 10 - 4 + 40.
      {"copy repeated", kMarchV31, M::COPY_2H_16W_8C, T::BITS_8, 0, false, 0, 4, 10, 148 - 10 - 4 + 40},
      // Dn = 1024 >> 2 = 256 for 16 bits: ceil(40 / 256) x 20 x 6 - 4 + 40.
      {"copy all W", kMarchV31, M::COPY_ALL_W, T::BITS_16, 0, false, 1, 1, 0, 120 - 4 + 40},
      // 3 x ceil(40 / 16) x ceil(20 / 8) + 12 + 24.
      {"set constant", kMarchV31, M::SET_CONSTANT, T::BITS_8, 0, false, 1, 1, 0, 27 + 36},
      // 32 x 3 x 6 x ceil(3 / 16) + 36.
      {"to all C on V31", kMarchV31, M::REORDER_2H_16W_8C_TO_ALL_C, T::BITS_8, 0, false, 1, 1, 0, 576 + 36},
      // 24 x ceil(ceil(20 / 256) / 128) x 5 x 6 + 39 (Dn = 512 >> 1).
      {"to all C on V3E", kMarchV3E, M::REORDER_ALL_C_TO_2H_16W_8C, T::BITS_8, 0, false, 1, 1, 0, 720 + 39},
      {"to all W, 8 bits", kMarchV31, M::REORDER_2H_16W_8C_TO_ALL_W, T::BITS_8, 0, false, 1, 1, 0, 216 - 3 + 39},
      {"to all W, 16 bits", kMarchV31, M::REORDER_ALL_W_TO_2H_16W_8C, T::BITS_16, 0, false, 1, 1, 0, 240 - 3 + 59},
      {"to all W, 32 bits", kMarchV31, M::REORDER_2H_16W_8C_TO_ALL_W, T::BITS_32, 0, true, 1, 1, 0, 240 - 3 + 43},
      {"to all W, 4 bits", kMarchV31, M::REORDER_2H_16W_8C_TO_ALL_W, T::BITS_4, 0, false, 1, 1, 0, 0},
      // 2 x 3 x ceil(40 / 32) x ceil(20 / 8) - 5 + 41.
      {"to 32W", kMarchV31, M::REORDER_2H_16W_8C_TO_2H_32W_4C, T::BITS_8, 0, false, 1, 1, 0, 36 - 5 + 41},
      // 3 x 3 x 8 x 1 - 3 + 39 on V3S (D3 = 8).
      {"to 64C", kMarchV3S, M::REORDER_2H_16W_8C_TO_2H_2W_64C, T::BITS_8, 0, false, 1, 1, 0, 72 + 39},
      // A repeat of 0 runs leaves no negative count of cycles: 0, not 2^32 - 36.
      {"no run", kMarchV31, M::COPY_ALL_W, T::BITS_16, 0, false, 0, 0, 80, 0},
  };
  for (const Case& c : kCases) {
    Use(c.march);
    V31TransformModule& unit = sim().transform_module;
    const module_selector_t m = module_selector_t::TRANSFORM;
    Feed(unit, Repeat(m, c.start, c.limit, c.extra));
    Feed(unit, Size(m, tensor_selector_t::OUTPUT, 6, 40, 20));
    Feed(unit, Range(m, tensor_selector_t::OUTPUT, c.out));
    auto word = std::make_shared<isa::V31Transform>();
    word->SetTransformMode(c.mode);
    word->SetFinStepW(c.step_w);
    word->SetInPlace(c.in_place);
    word->SetGo(true);
    const std::unique_ptr<TQFBase> record = Cost(unit, word);
    EXPECT_EQ(record->cost, c.cost) << c.name;
    EXPECT_EQ(record->name, "transform") << c.name;
  }
}

TEST_F(UnitCostTest, ATransformWithoutModeIsInvalid) {
  V31TransformModule& unit = sim().transform_module;
  Feed(unit, Repeat(module_selector_t::TRANSFORM, 1, 1));
  auto word = std::make_shared<isa::V31Transform>(isa::V31Transform::UnsetMode{});
  word->SetGo(true);
  EXPECT_DEATH(Cost(unit, word), "internal error: Invalid transform mode");
}

}  // namespace
}  // namespace qxdk
