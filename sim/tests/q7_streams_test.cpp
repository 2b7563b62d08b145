// First-chip function calls made of the instruction classes the compiler emits, run through
// SimulateFunccalls on device memory: operands loaded from device memory (or an image passed
// through the call's resizer), computed or moved by the convolution, pooling, column-window fetch,
// ROI-resize, reorder and resized-image fetch handlers, stored back, and the stored result against
// the one computed directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "sim/q7_funccall.h"
#include "sim/q7q7a_simulator.h"
#include "sim/simulate_funccalls.h"
#include "sim/tests/q7_conv_fixture.h"

namespace qxdk {
namespace {

using namespace q7_conv_fixture;  // NOLINT(google-build-using-namespace)

constexpr uint32_t kInstAddress = 0x100;
constexpr uint32_t kDataAddress = 0x2000;

// The step selector of a transfer of `step` slices (4, 8, 64).
uint32_t StepSelector(uint32_t step) { return step == 4 ? 0 : (step == 8 ? 1 : 2); }

class Q7StreamTest : public ::testing::Test {
 protected:
  Q7StreamTest() : memory_(0x40000, 0), config_(MakeMarchConfig(kMarchQ7)) { InstallCachedSimulator(0, nullptr); }
  ~Q7StreamTest() override { InstallCachedSimulator(0, nullptr); }

  std::shared_ptr<BInst> Check(std::initializer_list<size_t> flags) {
    auto check = std::make_shared<isa::Q7Check>();
    for (size_t flag : flags) check->SetFieldValue(flag, 1);
    return check;
  }
  // Copies `bytes` to the next free device address; that address.
  uint32_t Put(const std::vector<uint8_t>& bytes) {
    const uint32_t at = next_;
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + at);
    next_ += (static_cast<uint32_t>(bytes.size()) + 15) / 16 * 16;
    return at;
  }
  // A load of `bytes` into the column of `step` slices at group `group`, and its wait.
  void LoadInto(const std::vector<uint8_t>& bytes, uint32_t step, uint32_t group) {
    const uint32_t address = Put(bytes);
    stream_.push_back(With<isa::Q7SetDdrAddr>({{2, static_cast<uint32_t>(bytes.size())}, {3, address}}));
    stream_.push_back(With<isa::Q7Load>({{0, 0}, {1, group}, {3, StepSelector(step)}, {6, 1}}));
    stream_.push_back(Check({isa::q7_check::kLoad}));
  }
  // A store of `bytes` bytes from the column of `step` slices at group `group`, and its wait; the
  // device address it writes.
  uint32_t StoreFrom(size_t bytes, uint32_t step, uint32_t group) {
    const uint32_t address = Put(std::vector<uint8_t>(bytes, 0xEE));
    stream_.push_back(With<isa::Q7SetDdrAddr>({{2, static_cast<uint32_t>(bytes)}, {3, address}}));
    stream_.push_back(With<isa::Q7Store>({{1, 0}, {2, group}, {4, StepSelector(step)}, {7, 1}}));
    stream_.push_back(Check({isa::q7_check::kStore}));
    return address;
  }
  // Encodes the stream with its Return and runs it as one call: `call` with the stream's place,
  // or without the resizer.
  void Run(Q7Funccall call = WithoutResizer()) {
    stream_.push_back(std::make_shared<isa::Q7Return>());
    for (size_t i = 0; i < stream_.size(); ++i) stream_[i]->Encode(memory_.data() + kInstAddress + 8 * i);
    call.SetInstructionAddr(kInstAddress);
    call.SetInstructionNum(static_cast<uint32_t>(stream_.size()));
    call.Encode(memory_.data());
    ASSERT_EQ(SimulateFunccalls(kMarchQ7, memory_.data(), static_cast<uint32_t>(memory_.size()), 0, 1, nullptr, 0), 0);
  }
  static Q7Funccall WithoutResizer() {
    Q7Funccall call;
    call.Set(Q7Funccall::kResizerDisable, 1);
    return call;
  }
  std::vector<uint8_t> Bytes(uint32_t address, size_t count) const {
    return std::vector<uint8_t>(memory_.begin() + address, memory_.begin() + address + count);
  }

  std::vector<uint8_t> memory_;
  std::unique_ptr<MarchConfig> config_;
  std::vector<std::shared_ptr<BInst>> stream_;
  uint32_t next_ = kDataAddress;
};

TEST_F(Q7StreamTest, ConvolutionsFromDeviceMemoryAndBack) {
  const ConvCase kCases[] = {
      {"3x3, int8 with ReLU", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, true, true, false, 3},
      {"3x3, stride 2, 32-bit", Mode::kNormal, 4, 16, 8, 3, 3, 16, 2, 1, false, false, false, 1},
      {"3x3, int8, residual", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, true, false, true, 3},
      {"fully connected, 32-bit", Mode::kFullyConnected, 2, 3, 64, 2, 3, 8, 1, 0, false, false, false, 0},
      {"depthwise, int8", Mode::kDepthwise, 4, 16, 16, 3, 3, 16, 1, 1, true, false, false, 1},
  };
  for (const ConvCase& c : kCases) {
    SCOPED_TRACE(c.name);
    stream_.clear();
    const ConvOperands ops = MakeConvOperands(*config_, c);
    LoadInto(ops.feature_laid, ops.feature_step, 0);
    LoadInto(ops.weight_laid, ops.weight_step, kWeightGroup);
    LoadInto(ops.bias_laid, ops.bias_step, kBiasGroup);
    if (c.residual) LoadInto(ops.sumin_laid, ops.out_step, kSuminGroup);
    for (const auto& setting : ops.settings) stream_.push_back(setting);
    stream_.push_back(ops.conv);
    stream_.push_back(Check({isa::q7_check::kConv}));
    const uint32_t stored = StoreFrom(ops.OutputBytes(), ops.out_step, kOutputGroup);
    Run();
    EXPECT_EQ(PlainOutput(c, ops, Bytes(stored, ops.OutputBytes())), Reference(c, ops));
    const auto* simulator = dynamic_cast<const Q7Q7ASimulator*>(CachedSimulator(0).get());
    ASSERT_NE(simulator, nullptr);
    EXPECT_TRUE(simulator->outstanding.empty());
    EXPECT_TRUE(simulator->pending_settings.empty());
  }
}

TEST_F(Q7StreamTest, PoolingFeedsTheConvolutionInOneCall) {
  // An 8 x 32 x 8 feature pooled 2 x 2 (maximum) into the 4 x 16 x 8 feature of a 3 x 3
  // convolution, which reads it where the pooling wrote it.
  const ConvCase c = {"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, true, false, false, 3};
  ConvOperands ops = MakeConvOperands(*config_, c);
  // The input holds, in each 2 x 2 window, the convolution's feature value and three smaller ones.
  const uint32_t in_h = 8, in_w = 32, channels = 8;
  std::vector<int8_t> input(size_t{in_h} * in_w * channels);
  for (uint32_t y = 0; y < in_h; ++y) {
    for (uint32_t x = 0; x < in_w; ++x) {
      for (uint32_t i = 0; i < channels; ++i) {
        const int8_t peak = ops.feature[((y / 2) * c.w + x / 2) * channels + i];
        const bool at_peak = (y % 2) == ((x / 2 + i) % 2) && (x % 2) == (i % 2);
        input[(size_t{y} * in_w + x) * channels + i] = at_peak ? peak : static_cast<int8_t>(-100 + (x + y) % 7);
      }
    }
  }
  LoadInto(Laid(input, T4<uint32_t>(1, in_h, in_w, channels), LAYOUT_NHCW_8W4C), 8, 4);
  LoadInto(ops.weight_laid, ops.weight_step, kWeightGroup);
  LoadInto(ops.bias_laid, ops.bias_step, kBiasGroup);
  // A row of one channel block is 32 x 4 bytes: 4 rows of the 8-slice column; two blocks.
  stream_.push_back(With<isa::Q7SetFeatureAddr>({{4, 0}, {6, 4}}));
  stream_.push_back(With<isa::Q7SetFeature>({{0, 4}, {1, 8}, {2, in_h - 1}, {3, in_w - 1}, {4, 1}}));
  // Output: NHCW_8W4C rows of 16 x 4 bytes (2 rows per channel block), as the convolution reads it.
  stream_.push_back(With<isa::Q7Pooling>({{2, 4}, {3, 2}}));
  stream_.push_back(Check({isa::q7_check::kPooling}));
  for (const auto& setting : ops.settings) stream_.push_back(setting);
  stream_.push_back(ops.conv);
  stream_.push_back(Check({isa::q7_check::kConv}));
  const uint32_t stored = StoreFrom(ops.OutputBytes(), ops.out_step, kOutputGroup);
  Run();
  EXPECT_EQ(PlainOutput(c, ops, Bytes(stored, ops.OutputBytes())), Reference(c, ops));
}

TEST_F(Q7StreamTest, ColumnWindowFetchFeedsTheResizeInOneCall) {
  // A 2 x 16 x 4 feature; its columns 3 to 10 fetched into group 8, then resized to every second
  // column (step 2 in 8 fractional bits) into group 16.
  std::vector<int8_t> feature(2 * 16 * 4);
  for (size_t i = 0; i < feature.size(); ++i) feature[i] = Pattern(i, 101, 50);
  LoadInto(Laid(feature, T4<uint32_t>(1, 2, 16, 4), LAYOUT_NHCW_8W4C), 8, 0);
  stream_.push_back(With<isa::Q7SetFeatureAddr>({{4, 8}, {6, 0}}));
  stream_.push_back(With<isa::Q7SetFetchRoi>({{0, 0}, {2, 7}, {3, 3}, {4, 1}}));
  stream_.push_back(With<isa::Q7FetchRoi>({{0, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}));
  stream_.push_back(Check({isa::q7_check::kFetchRoi}));
  stream_.push_back(With<isa::Q7SetFeatureAddr>({{4, 16}, {6, 8}}));
  stream_.push_back(With<isa::Q7SetFeature>({{0, 1}, {1, 1}, {2, 1}, {3, 7}, {4, 0}}));
  stream_.push_back(With<isa::Q7SetOutput>({{5, 0}, {6, 1}, {7, 1}, {8, 1}, {9, 3}}));
  stream_.push_back(With<isa::Q7RoiResize>({{3, 512}, {4, 256}}));
  stream_.push_back(Check({isa::q7_check::kRoiResize}));
  const uint32_t stored = StoreFrom(2 * 8 * 4, 8, 16);
  Run();

  std::vector<int8_t> native(2 * 8 * 4);
  const std::vector<uint8_t> laid = Bytes(stored, native.size());
  ASSERT_EQ(SimConvertLayoutToNative(native.data(), laid.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8,
                                     T4<uint32_t>(1, 2, 8, 4)),
            0);
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 4; ++w) {
      for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(native[(h * 8 + w) * 4 + c], feature[(h * 16 + 3 + 2 * w) * 4 + c]) << h << "," << w << "," << c;
      }
    }
  }
}

TEST_F(Q7StreamTest, ReorderRestoresTheBlocksOfASpaceToDepthLoad) {
  // Two blocks of NHCW_16W16C data loaded in their space-to-depth form into group 2, reordered in
  // place (variant 1, direction 0) and stored: the stored bytes are the plain layout's.
  const uint32_t step = config_->GetBlockSizeInWords(LAYOUT_NHCW_16W16C_S2D, 8);
  ASSERT_EQ(step, config_->GetBlockSizeInWords(LAYOUT_NHCW_16W16C, 8));
  const uint32_t bytes = 2 * step * config_->slice_word;
  const T4<uint32_t> dims(1, 1, bytes / 16, 16);
  std::vector<int8_t> tensor(bytes);
  for (size_t i = 0; i < tensor.size(); ++i) tensor[i] = Pattern(i, 97, 40);
  LoadInto(Laid(tensor, dims, LAYOUT_NHCW_16W16C_S2D), step, 2);
  stream_.push_back(With<isa::Q7Reorder>({{0, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 2}, {5, 1}, {6, 0}}));
  stream_.push_back(Check({isa::q7_check::kReorder}));
  const uint32_t stored = StoreFrom(bytes, step, 2);
  Run();
  ASSERT_NE(Laid(tensor, dims, LAYOUT_NHCW_16W16C_S2D), Laid(tensor, dims, LAYOUT_NHCW_16W16C));
  EXPECT_EQ(Bytes(stored, bytes), Laid(tensor, dims, LAYOUT_NHCW_16W16C));
}

TEST_F(Q7StreamTest, ResizedGreyImageFetchedAndStored) {
  // A 32 x 32 grey image in device memory, passed through the resizer at scale 1 by the call, then
  // fetched into group 0 (each byte shifted by -128 into channel 0 of NHCW_8W4C) and stored.
  std::vector<uint8_t> image(32 * 32);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t y = Put(image);
  Q7Funccall call;
  const std::pair<Q7Funccall::Field, uint32_t> kFields[] = {{Q7Funccall::kYAddress, y},
                                                            {Q7Funccall::kResizerImgStride, 32},
                                                            {Q7Funccall::kResizerImgHeightM1, 31},
                                                            {Q7Funccall::kResizerImgWidthM1, 31},
                                                            {Q7Funccall::kDestHeightM1, 31},
                                                            {Q7Funccall::kDestWidthM1, 31},
                                                            {Q7Funccall::kStepH, 256},
                                                            {Q7Funccall::kStepW, 256},
                                                            {Q7Funccall::kRoiBottom, 31},
                                                            {Q7Funccall::kRoiRight, 31}};
  for (const auto& [field, value] : kFields) call.Set(field, value);
  stream_.push_back(With<isa::Q7FetchResizedImage>({{0, 0}, {2, 31}, {3, 31}, {4, 0}, {5, 0}}));
  const T4<uint32_t> dims(1, 32, 32, 4);
  const uint32_t stored = StoreFrom(dims.reduceMultiply(), config_->GetBlockSizeInWords(LAYOUT_NHCW_8W4C, 8), 0);
  Run(call);
  std::vector<int8_t> want(dims.reduceMultiply(), 0);
  for (size_t i = 0; i < image.size(); ++i) want[4 * i] = static_cast<int8_t>(image[i] - 128);
  EXPECT_EQ(Bytes(stored, want.size()), Laid(want, dims, LAYOUT_NHCW_8W4C));
}

}  // namespace
}  // namespace qxdk
