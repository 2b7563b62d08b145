// The first-generation transfer handlers on hand-made instructions and device memory: chunked and
// compressed loads, the extra SRAM area, strided and post-process stores, gray and colour
// pyramids; and the shared operations they use (settings, SRAM conflicts, the extra area).
#include <gtest/gtest.h>

#include <csignal>
#include <numeric>

#include "common/tqf_base.h"
#include "hwmodel/sram_model.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

constexpr const char* kInstructionError = "^Instruction error detected\n$";

// An instruction with the given fields set by position.
template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

// SetDdrAddr fields: plane, register, bytes, offset.
template <typename T>
std::shared_ptr<T> SetDdr(uint32_t plane, uint32_t bytes, uint32_t offset) {
  return With<T>({{0, plane}, {1, 0}, {2, bytes}, {3, offset}});
}

class Q7TransferTest : public ::testing::Test {
 protected:
  Q7TransferTest() : simulator_(MakeMarchConfig(kMarchQ7), 0), memory_(0x10000, 0) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = static_cast<uint32_t>(memory_.size());
  }
  const MarchConfig& config() const { return simulator_.march_config(); }
  // Row `row` of slices [slice, slice + 4), 16 bytes.
  std::vector<uint8_t> SramRow(uint32_t slice, uint32_t row) const {
    std::vector<uint8_t> bytes(16);
    for (uint32_t s = 0; s < 4; ++s) simulator_.sram_model.ReadUnit(0, slice + s, row, bytes.data() + 4 * s);
    return bytes;
  }
  void Load(const std::shared_ptr<BInst>& set_ddr, const std::shared_ptr<BInst>& load) {
    simulator_.pending_settings.push_back(set_ddr);
    ExecuteQ7Load(simulator_, load);
  }
  TQFBase& Last() { return *simulator_.tqf_records.back(); }

  Q7Q7ASimulator simulator_;
  std::vector<uint8_t> memory_;
};

// Load fields: row, group, compressed, step selector, stride, chunk, absolute.
TEST_F(Q7TransferTest, LoadsWholeAndChunked) {
  std::iota(memory_.begin() + 0x1000, memory_.begin() + 0x1100, uint8_t{0});
  // Chunk and stride 0: the 64 bytes as one chunk, 16 bytes per row of four slices.
  Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{0, 5}, {1, 2}}));
  for (uint32_t r = 0; r < 4; ++r) {
    std::vector<uint8_t> expected(16);
    std::iota(expected.begin(), expected.end(), static_cast<uint8_t>(16 * r));
    EXPECT_EQ(SramRow(8, 5 + r), expected) << r;
  }
  EXPECT_EQ(Last().name, "load");
  EXPECT_EQ(Last().GetSecondTotal(), 64u);
  EXPECT_EQ(Last().cost, config().EstimateDdrAccessCycles(64, 1, 1));
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding[0].second.units, std::vector<int32_t>{0});
  EXPECT_EQ(simulator_.outstanding[0].second.accesses.at(0).slices[0][8], 1);

  // Chunks of 32 bytes every 64 bytes.
  Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{0, 20}, {4, 64}, {5, 32}}));
  EXPECT_EQ(SramRow(0, 22)[0], 0x40);
  EXPECT_EQ(SramRow(0, 21)[15], 31);

  // One of chunk and stride 0, or a chunk not below its stride.
  EXPECT_EXIT(Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{4, 32}})), KilledBySignal(SIGABRT),
              kInstructionError);
  EXPECT_EXIT(Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{4, 32}, {5, 32}})),
              KilledBySignal(SIGABRT), kInstructionError);
  EXPECT_EXIT(Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1008), With<isa::Q7Load>({})), KilledBySignal(SIGABRT),
              kInstructionError);
}

TEST_F(Q7TransferTest, CompressedChunksSkipZeros) {
  // 16 zero bytes: a 16-byte mask area of zeros and no data; 2 DDR bytes counted.
  Load(SetDdr<isa::Q7SetDdrAddr>(0, 16, 0x2000), With<isa::Q7Load>({{2, 1}}));
  EXPECT_EQ(SramRow(0, 0), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(Last().GetSecondTotal(), 2u);
  EXPECT_EQ(Last().GetFirstTotal(), 16u);
  // Bytes 1 and 9 non-zero: mask bits 1 of both mask bytes, then the two data bytes.
  memory_[0x3000] = 0x02;
  memory_[0x3001] = 0x02;
  memory_[0x3010] = 7;
  memory_[0x3011] = 9;
  Load(SetDdr<isa::Q7SetDdrAddr>(0, 16, 0x3000), With<isa::Q7Load>({{0, 1}, {2, 1}}));
  std::vector<uint8_t> expected(16, 0);
  expected[1] = 7;
  expected[9] = 9;
  EXPECT_EQ(SramRow(0, 1), expected);
  EXPECT_EQ(Last().GetSecondTotal(), 4u);
}

TEST_F(Q7TransferTest, ExtraAreaAndSnapshot) {
  std::iota(memory_.begin() + 0x1000, memory_.begin() + 0x1040, uint8_t{1});
  const uint32_t extra_group = config().slice_num / 4;
  Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{1, extra_group}}));
  EXPECT_TRUE(simulator_.extra_area_loaded);
  EXPECT_EQ(simulator_.outstanding[0].second.units, (std::vector<int32_t>{0, 8}));
  const auto& row = simulator_.sram_model.aux_buffers.at(0).at(0).at(0);
  EXPECT_EQ(row[0], 1);
  EXPECT_EQ(row[63], 64);
  EXPECT_DEATH(Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{1, extra_group}, {3, 1}})),
               "internal error: \n");
  // Before the snapshot start only the setting is consumed and the record made.
  simulator_.snapshot_start = false;
  Load(SetDdr<isa::Q7SetDdrAddr>(0, 64, 0x1000), With<isa::Q7Load>({{0, 30}}));
  EXPECT_EQ(SramRow(0, 30), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(Last().cost, 0u);
  EXPECT_TRUE(simulator_.pending_settings.empty());
}

// Store fields: post-process, row, group, compressed, step selector, chunk, stride, absolute.
TEST_F(Q7TransferTest, StoresStridedAndPostProcessOutput) {
  const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(64);
    std::iota(bytes.begin(), bytes.end(), uint8_t{100});
    return bytes;
  }();
  simulator_.sram_model.Write(data.data(), MakeQ7SramRange(4, config().slice_height, 0, 40), SramPosition(0, 0), 64,
                              {1}, {0}, 1);
  const auto store = [&](uint32_t bytes, uint32_t address, std::initializer_list<std::pair<size_t, uint32_t>> f) {
    simulator_.pending_settings.push_back(SetDdr<isa::Q7SetDdrAddr>(0, bytes, address));
    ExecuteQ7Store(simulator_, With<isa::Q7Store>(f));
  };
  // Chunks of 32 every 64 bytes: every other 32 bytes.
  store(64, 0x4000, {{5, 32}, {6, 64}});
  EXPECT_EQ(memory_[0x4000], 100);
  EXPECT_EQ(memory_[0x401F], 131);
  EXPECT_EQ(memory_[0x4020], 0);
  EXPECT_EQ(memory_[0x4040], 132);
  EXPECT_EQ(Last().name, "store");
  EXPECT_EQ(Last().cost, config().EstimateDdrAccessCycles(64, 1, 0));
  EXPECT_EXIT(store(64, 0x4000, {{5, 16}, {6, 64}}), KilledBySignal(SIGABRT), kInstructionError);

  // The post-process output: a 16-byte header with the item count, then count x 16 bytes.
  EXPECT_EXIT(store(0, 0x5000, {{0, 1}, {2, 36}, {4, 3}}), KilledBySignal(SIGABRT), kInstructionError);
  std::fill(memory_.begin() + 0x5000, memory_.begin() + 0x5040, uint8_t{0xEE});
  const std::vector<uint8_t> boxes(64, 5);
  simulator_.sram_model.Write(boxes.data(), MakeQ7SramRange(16, config().slice_height, 144, 1), SramPosition(144, 0),
                              64, {1}, {0}, 1);
  simulator_.pp_sequence_done = true;
  simulator_.pp_output_count = 2;
  store(0, 0x5000, {{0, 1}, {2, 36}, {4, 3}});
  EXPECT_FALSE(simulator_.pp_sequence_done);
  EXPECT_EQ(memory_[0x5000], 32);
  EXPECT_EQ(memory_[0x5001], 0);
  EXPECT_EQ(memory_[0x500F], 0);
  EXPECT_EQ(memory_[0x5010], 5);
  EXPECT_EQ(memory_[0x502F], 5);
  EXPECT_EQ(memory_[0x5030], 0xEE);
  // A post-process output must come from slice 144, 16 slices wide, row 0.
  simulator_.pp_sequence_done = true;
  EXPECT_EXIT(store(0, 0x5000, {{0, 1}, {1, 1}, {2, 36}, {4, 3}}), KilledBySignal(SIGABRT), kInstructionError);
}

TEST(Q7ATransferTest, ChunksAreSixteenByteUnits) {
  Q7Q7ASimulator simulator(MakeMarchConfig(kMarchQ7A), 0);
  std::vector<uint8_t> memory(0x2000, 0);
  std::iota(memory.begin() + 0x1000, memory.begin() + 0x1100, uint8_t{0});
  simulator.tnx_memory_base = memory.data();
  simulator.tnx_memory_size = static_cast<uint32_t>(memory.size());
  simulator.pending_settings.push_back(SetDdr<isa::Q7ASetDdrAddr>(0, 64, 0x1000));
  // Chunks of 2 x 16 bytes every 4 x 16 bytes.
  ExecuteQ7ALoad(simulator, With<isa::Q7ALoad>({{4, 4}, {5, 2}}));
  uint8_t unit[4];
  simulator.sram_model.ReadUnit(0, 0, 2, unit);
  EXPECT_EQ(unit[0], 64);
  EXPECT_EQ(simulator.tqf_records.back()->GetSecondTotal(), 64u);
}

// Pyramid fields: row, group, space-to-depth, pitch, width, lines, chroma, absolute.
class Q7PyramidTest : public Q7TransferTest {
 protected:
  // The native (1, lines, width, 4) image the pyramid wrote at slice 0, row 0.
  std::vector<uint8_t> ReadImage(uint32_t lines, uint32_t width) {
    const T4<uint32_t> dims(1, lines, width, 4);
    std::vector<uint8_t> laid(dims.reduceMultiply());
    const uint32_t step = config().GetBlockSizeInWords(LAYOUT_NHCW_8W4C, 8) & 0xFF;
    simulator_.sram_model.Read(laid.data(), MakeQ7SramRange(step, config().slice_height, 0, 160 / step),
                               SramPosition(0, 0), static_cast<uint32_t>(laid.size()), {1}, {0}, 1);
    std::vector<uint8_t> native(laid.size());
    EXPECT_EQ(SimConvertLayoutToNative(native.data(), laid.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, dims), 0);
    return native;
  }
  void Pyramid(uint32_t y, uint32_t uv, std::initializer_list<std::pair<size_t, uint32_t>> fields) {
    simulator_.pending_settings.push_back(SetDdr<isa::Q7SetDdrAddr>(0, 0, y));
    simulator_.pending_settings.push_back(SetDdr<isa::Q7SetDdrAddr>(1, 0, uv));
    ExecuteQ7LoadPyramid(simulator_, With<isa::Q7LoadPyramid>(fields));
  }
};

TEST_F(Q7PyramidTest, ColourAndGrayImages) {
  // Two lines of 16 pixels, pitch 32; one UV line of 8 pairs.
  for (uint32_t i = 0; i < 16; ++i) {
    memory_[0x1000 + i] = static_cast<uint8_t>(i);
    memory_[0x1020 + i] = static_cast<uint8_t>(50 + i);
    memory_[0x2000 + i] = static_cast<uint8_t>(200 + i);
  }
  Pyramid(0x1000, 0x2000, {{3, 32}, {4, 16}, {5, 2}, {6, 1}});
  std::vector<uint8_t> image = ReadImage(2, 16);
  // Pixel (1, 5): Y 55, U = UV[4], V = UV[5].
  const size_t at = (16 + 5) * 4;
  EXPECT_EQ(image[at], 55);
  EXPECT_EQ(image[at + 1], 204);
  EXPECT_EQ(image[at + 2], 205);
  EXPECT_EQ(image[at + 3], 0);
  EXPECT_EQ(Last().name, "load pyramid");
  EXPECT_EQ(Last().GetSecondTotal(), 32u + 16u);

  // Gray: U and V are 128, and a plane-1 setting is still needed. The snapshot does not matter.
  simulator_.snapshot_start = false;
  Pyramid(0x1000, 0, {{3, 32}, {4, 16}, {5, 1}});
  image = ReadImage(2, 16);
  EXPECT_EQ(image[4 * 3], 3);
  EXPECT_EQ(image[4 * 3 + 1], 128);
  EXPECT_EQ(image[4 * 3 + 2], 128);
  simulator_.pending_settings.push_back(SetDdr<isa::Q7SetDdrAddr>(0, 0, 0x1000));
  EXPECT_EXIT(ExecuteQ7LoadPyramid(simulator_, With<isa::Q7LoadPyramid>({{4, 16}, {5, 1}})), KilledBySignal(SIGABRT),
              kInstructionError);
}

TEST_F(Q7PyramidTest, FormatsAndRowsOutsideMemory) {
  EXPECT_DEATH(Pyramid(0x1000, 0x2000, {{3, 32}, {4, 16}, {5, 3}}),
               "internal error: pyramid only support even lines or 1 line, but 3");
  EXPECT_DEATH(Pyramid(0x1000, 0x2000, {{3, 32}, {4, 24}, {5, 2}}),
               "internal error: pyramid w must be a multiple of 16, but 24");
  EXPECT_EXIT(Pyramid(0x1000, 0x2000, {{3, 4000}, {4, 3984}, {5, 1}, {6, 1}}), KilledBySignal(SIGABRT),
              kInstructionError);
  // The second row lies past device memory: the run stops before reading it.
  EXPECT_EXIT(Pyramid(0xF800, 0x2000, {{3, 0x800}, {4, 16}, {5, 2}}), KilledBySignal(SIGABRT), kInstructionError);
}

TEST(Q7SharedOperationsTest, SettingsWithAFilter) {
  Q7Q7ASimulator simulator(MakeMarchConfig(kMarchQ7), 0);
  const auto plane0 = SetDdr<isa::Q7SetDdrAddr>(0, 16, 0);
  const auto plane1 = SetDdr<isa::Q7SetDdrAddr>(1, 16, 0);
  simulator.pending_settings = {plane0, plane1};
  const auto skip_plane0 = [](const BInst& inst) {
    return dynamic_cast<const isa::Q7FamilyBInst&>(inst).GetFieldValue(0) == 0;
  };
  EXPECT_EQ(simulator.TakeSetting(1, skip_plane0).get(), plane1.get());
  ASSERT_EQ(simulator.pending_settings.size(), 1u);
  EXPECT_EQ(simulator.pending_settings[0].get(), plane0.get());
  EXPECT_EXIT(simulator.TakeSetting(1, [](const BInst&) { return true; }), KilledBySignal(SIGABRT), kInstructionError);
}

TEST(Q7SharedOperationsTest, SramConflictsOfOneInstruction) {
  Q7Q7ASimulator simulator(MakeMarchConfig(kMarchQ7), 0);
  const MarchConfig& config = simulator.march_config();
  SramAccessResult a(config, true);
  SramAccessResult b(config, false);
  SramAccessResult c(config, false);
  a.touched_slices[0][12] = 1;
  b.touched_slices[0][12] = 1;  // the same slice, whatever the rows
  c.touched_slices[0][13] = 1;
  CheckSramAccessConflicts(simulator, {&a}, {"input"}, {});
  CheckSramAccessConflicts(simulator, {&a, &c}, {"input", "output"}, {});
  CheckSramAccessConflicts(simulator, {&a, &b}, {"input", "output"}, {{"output", "input"}});
  EXPECT_EXIT(CheckSramAccessConflicts(simulator, {&a, &c, &b}, {"input", "weight", "output"}, {}),
              KilledBySignal(SIGABRT), kInstructionError);
  EXPECT_DEATH(CheckSramAccessConflicts(simulator, {&a, &b}, {"input"}, {}), "internal error: \n");
  SramAccessResult misshapen = a;
  misshapen.touched_slices[0].pop_back();
  EXPECT_DEATH(CheckSramAccessConflicts(simulator, {&misshapen}, {"input"}, {}), "internal error: \n");
}

TEST(Q7SharedOperationsTest, ExtraSramRow) {
  Q7Q7ASimulator simulator(MakeMarchConfig(kMarchQ7), 0);
  auto& row = simulator.sram_model.aux_buffers.at(0).at(0).at(0);
  const std::vector<uint8_t> full(row.size(), 9);
  WriteExtraSram(simulator.sram_model, 0x100, static_cast<uint32_t>(full.size()), full.data());
  EXPECT_EQ(row, full);
  EXPECT_DEATH(WriteExtraSram(simulator.sram_model, 0, 0, full.data()), "internal error: \n");
  const std::vector<uint8_t> longer(row.size() + 1, 1);
  EXPECT_DEATH(WriteExtraSram(simulator.sram_model, 0, static_cast<uint32_t>(longer.size()), longer.data()),
               "internal error: \n");
}

}  // namespace
}  // namespace qxdk
