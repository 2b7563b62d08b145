// Second-generation sizes: reduced load/store alignment, byte strides, SRAM bytes,
// compressibility and the four-lane compressed image read back by a decoder written here.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/reduced_aligned_extent.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Sets `ddr_dim` to the real dims without rounding them to the layout's block; tests about padded
// tensors overwrite it afterwards. The name "t" is part of the messages the death tests match.
std::shared_ptr<Tensor> MakeTensor(int32_t kind, uint32_t element_type, const T4<uint32_t>& real, uint32_t layout) {
  auto t = Tensor::Create("t", kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({real.n, real.h, real.w, real.c});
  t->attributes->layout = layout;
  t->attributes->ddr_dim = real;
  return t;
}

struct MarchRow {
  const char* name;
  uint32_t march;
  uint32_t unit;
  uint32_t native8, native16, native32;
};
const MarchRow kMarches[] = {
    {"doraq", kMarchV31, 256, LAYOUT_NHWC_2H32W4C, LAYOUT_NHWC_2H32W2C, LAYOUT_NHWC_2H32W1C},
    {"doraq-e", kMarchV3E, 128, LAYOUT_NHWC_2H16W4C, LAYOUT_NHWC_2H16W2C, LAYOUT_NHWC_2H16W1C},
    {"doraq-k317-03", kMarchV3S, 256, LAYOUT_NHWC_2H32W4C, LAYOUT_NHWC_2H32W2C, LAYOUT_NHWC_2H32W1C},
};

TEST(V31TensorSizesTest, ReducedAlignmentUnitAndNativeLayouts) {
  for (const MarchRow& m : kMarches) {
    V31Config config(m.march);
    EXPECT_EQ(config.GetReducedAlignmentUnit(), m.unit) << m.name;
    EXPECT_EQ(config.GetNativeDdrLayout(1), m.native8) << m.name;
    EXPECT_EQ(config.GetNativeDdrLayout(2), m.native16) << m.name;
    EXPECT_EQ(config.GetNativeDdrLayout(4), m.native32) << m.name;
    // Element sizes 3 and 8 have no native layout, and the answer is LAYOUT_NUM rather than a
    // failure.
    EXPECT_EQ(config.GetNativeDdrLayout(3), LAYOUT_NUM) << m.name;
    EXPECT_EQ(config.GetNativeDdrLayout(8), LAYOUT_NUM) << m.name;
  }
}

// Whole units are kept and the remainder goes up to a power of two. So 140 bytes become 256 with a
// 256-byte unit, but 128 + 16 = 144 with a 128-byte one. The count is in bytes: 148 int16 elements
// are 296 bytes, cut to 256 + 64 = 320, which is 160 elements.
TEST(V31TensorSizesTest, ReducedAlignedExtent) {
  struct Case {
    const char* name;
    uint32_t element_type;
    T4<uint32_t> real;
    std::vector<uint32_t> padding;  // W before, H before, W after, H after
    // 3 is C and 2 is W. On W the paddings are added first, 10 + 100 + 30 = 140, while the H
    // entries play no part.
    uint32_t axis;
    uint32_t want_256, want_128;
  };
  const Case kCases[] = {
      {"40-byte remainder to 64", ELEMENT_TYPE_INT8, {1, 2, 2, 296}, {0, 0, 0, 0}, 3, 320, 320},
      {"10-byte remainder to 16", ELEMENT_TYPE_INT8, {1, 2, 2, 10}, {0, 0, 0, 0}, 3, 16, 16},
      {"whole units only", ELEMENT_TYPE_INT8, {1, 1, 1, 512}, {0, 0, 0, 0}, 3, 512, 512},
      {"remainder below a unit", ELEMENT_TYPE_INT8, {1, 1, 1, 140}, {0, 0, 0, 0}, 3, 256, 144},
      {"int16 counts bytes", ELEMENT_TYPE_INT16, {1, 1, 1, 148}, {0, 0, 0, 0}, 3, 160, 160},
      {"W with its paddings", ELEMENT_TYPE_INT8, {1, 3, 100, 4}, {10, 1, 30, 1}, 2, 256, 144},
      {"int32 W", ELEMENT_TYPE_INT32, {1, 1, 3, 1}, {0, 0, 0, 0}, 2, 4, 4},
  };
  for (const MarchRow& m : kMarches) {
    V31Config config(m.march);
    for (const Case& c : kCases) {
      auto t = MakeTensor(kTensorFeature, c.element_type, c.real, LAYOUT_NHWC_256C);
      t->SetDdrPadding(c.padding);
      EXPECT_EQ(ReducedAlignedExtent(config, *t, c.axis), m.unit == 256 ? c.want_256 : c.want_128)
          << m.name << ": " << c.name;
    }
  }
  V31Config doraq(kMarchV31);
  auto t = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 1, 1, 8}, LAYOUT_NHWC_256C);
  // The padding after W is the third entry, so a list of two ends before it and the lookup on axis
  // 2 must throw.
  t->attributes->ddr_padding = {0, 0};
  EXPECT_THROW(ReducedAlignedExtent(doraq, *t, 2), std::out_of_range);
}

// In bytes, the C block has to equal the march's 256-byte unit: 256 int8 or 128 int16 elements.
// The last four rows start from the accepted int8 case and change one property each.
TEST(V31TensorSizesTest, CanReduceLoadStoreAlignment) {
  V31Config doraq(kMarchV31);
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t element_type;
    uint32_t layout;
    int32_t region;
    bool compressed;
    bool want;
  };
  const Case kCases[] = {
      {"int8 with a 256-element C block", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C, kFeatureNormal, false,
       true},
      {"int16 needs 128 elements", kTensorFeature, ELEMENT_TYPE_INT16, LAYOUT_NHWC_256C, kFeatureNormal, false, false},
      {"int16 with a 128-element C block", kTensorFeature, ELEMENT_TYPE_INT16, LAYOUT_NHWC_128C, kFeatureNormal, false,
       true},
      {"int8 with a 128-element C block", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NHWC_128C, kFeatureNormal, false,
       false},
      {"compressed", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C, kFeatureNormal, true, false},
      {"not a feature", kTensorLiteralFeature, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C, kFeatureNormal, false, false},
      {"model input in NHWC order", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C, kFeatureModelInput, false,
       true},
      {"innermost H", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NWCH_256C, kFeatureNormal, false, false},
  };
  for (const Case& c : kCases) {
    auto t = MakeTensor(c.kind, c.element_type, {1, 2, 2, 256}, c.layout);
    t->attributes->region = c.region;
    t->attributes->compressed = c.compressed;
    EXPECT_EQ(doraq.CanReduceLoadStoreAlignment(*t), c.want) << c.name;
  }
  auto variable = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 2, 2, 256}, LAYOUT_NHWC_256C);
  variable->attributes->has_variable_output = true;
  EXPECT_FALSE(doraq.CanReduceLoadStoreAlignment(*variable));
}

TEST(V31TensorSizesTest, LoadStoreDimsAndStrides) {
  V31Config doraq(kMarchV31);
  // A feature whose C is cut: 296 bytes give 256 + 64.
  auto feature = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 4, 4, 296}, LAYOUT_NHWC_256C);
  // The DDR side holds two whole C blocks, 512, while load and store move only the 320 that 296
  // real bytes need. The size is then 16 x 320 = 5120 bytes.
  feature->attributes->ddr_dim = T4<uint32_t>(1, 4, 4, 512);
  EXPECT_EQ(doraq.GetLoadStoreAlignedDim(*feature), T4<uint32_t>(1, 4, 4, 320));
  EXPECT_EQ(doraq.GetTensorSramByteSize(*feature, false), 4u * 4 * 320);
  // Element strides in NHWC with the C step replaced by the unit.
  EXPECT_EQ(doraq.GetTensorByteStrides(*feature, false), T4<uint32_t>(4 * 4 * 320, 4 * 320, 320, 256));

  // A model input reduced to the native layout of its element size keeps its real C and steps
  // element by element in NHWC order.
  auto input = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 4, 8, 3}, LAYOUT_NHWC_2H32W4C);
  input->attributes->region = kFeatureModelInput;
  input->attributes->ddr_dim = T4<uint32_t>(1, 4, 32, 4);
  input->attributes->reduced_alignment_set = true;
  input->attributes->reduced_alignment_layout = LAYOUT_NHWC_2H32W4C;
  // W comes from `ddr_dim`, 32, but C from the real dims, 3, so a W step is 3 bytes and a row 96.
  EXPECT_EQ(doraq.GetLoadStoreAlignedDim(*input), T4<uint32_t>(1, 4, 32, 3));
  EXPECT_EQ(doraq.GetTensorByteStrides(*input, false), T4<uint32_t>(4 * 32 * 3, 32 * 3, 3, 1));

  // Reduced to NHWC_NATIVE: C is cut as for any feature.
  input->attributes->reduced_alignment_layout = LAYOUT_NHWC_NATIVE;
  // The 3 bytes of C go up to 16, not to 4, so small remainders do not stop at the nearest power
  // of two. W keeps its 32.
  EXPECT_EQ(doraq.GetLoadStoreAlignedDim(*input), T4<uint32_t>(1, 4, 32, 16));
  // Reduced to NCHW_NATIVE: W (8 bytes) is cut to 16.
  input->attributes->reduced_alignment_layout = LAYOUT_NCHW_NATIVE;
  EXPECT_EQ(doraq.GetLoadStoreAlignedDim(*input), T4<uint32_t>(1, 4, 16, 4));

  // A filter output keeps its DDR dims.
  feature->attributes->is_filter_output = true;
  EXPECT_EQ(doraq.GetLoadStoreAlignedDim(*feature), T4<uint32_t>(1, 4, 4, 512));
}

// This layout is the native one of the march with the 128-byte unit, so a march with the 256-byte
// unit must abort on it rather than return dims. The region is a model output, which is held to
// the native layouts too.
TEST(V31TensorSizesDeathTest, UnknownNativeLayout) {
  V31Config doraq(kMarchV31);
  auto input = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 4, 8, 3}, LAYOUT_NHWC_2H32W4C);
  input->attributes->region = kFeatureModelOutput;
  input->attributes->reduced_alignment_set = true;
  input->attributes->reduced_alignment_layout = LAYOUT_NHWC_2H16W4C;
  EXPECT_EXIT(doraq.GetLoadStoreAlignedDim(*input), KilledBySignal(SIGABRT), "unknown native layout in ddr");
}

// 4096 bytes over four lanes are 1024 each, or 64 packets of 16 bytes. A packet is counted at 17
// bytes, and each lane gets a 16-byte header before it is rounded up to 128.
TEST(V31TensorSizesTest, CompressedSramBytes) {
  for (const MarchRow& m : kMarches) {
    V31Config config(m.march);
    auto t = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 1, 1, 4096}, LAYOUT_NHWC_256C);
    t->attributes->compressed = true;
    // 4 x AlignUp(AlignUp(64 x 17, 16) + 16, 128) = 4 x 1152.
    EXPECT_EQ(config.GetTensorSramByteSize(*t, true), 4608u) << m.name;
    // The second argument decides here, not the attribute: with false the plain size comes back
    // although the tensor is marked compressed.
    EXPECT_EQ(config.GetTensorSramByteSize(*t, false), 4096u) << m.name;
    // Two parts of 2048 bytes: 4 x AlignUp(544 + 16, 128) each.
    t->attributes->compressed_parts = {{1, 1, 1, 2048}, {1, 1, 1, 2048}};
    // Each part has its own lanes, headers and rounding, so splitting the tensor raises the total
    // from 4608 to 5120.
    EXPECT_EQ(config.GetTensorSramByteSize(*t, true), 2u * 4 * 640) << m.name;
    t->attributes->header_size = 16;
    EXPECT_EQ(config.GetTensorSramByteSize(*t, true), 2u * 4 * 640 + 16) << m.name;
  }
}

TEST(V31TensorSizesTest, LoadStoreBytes) {
  V31Config doraq(kMarchV31);
  auto t = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 1, 1, 4096}, LAYOUT_NHWC_256C);
  t->attributes->min_loadstore_alignment = T4<uint32_t>(1, 1, 1, 1);
  auto load = MakeLoadInst("load", t);
  load->written_roi = Roi{{0, 0, 0, 0}, {1, 1, 1, 4096}};
  // A plain transfer moves its bytes.
  EXPECT_EQ(doraq.GetLoadStoreByteSize(*load), 4096u);
  // A compressed one its worst case: four lanes of AlignUp(64 x 17 + 16, 128).
  t->attributes->compressed = true;
  EXPECT_EQ(doraq.GetLoadStoreByteSize(*load), 4608u);
  EXPECT_EQ(doraq.GetLoadStoreByteSize(*load), doraq.GetTensorSramByteSize(*t, true));
}

// With words of 8 bytes, a 256C block is 32 words and a 16N8C block 16. The limit depends on the
// kind: 16 words are enough for a weight but not for a feature.
TEST(V31TensorSizesTest, Compressibility) {
  V31Config doraq(kMarchV31);
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t layout;
    bool want;
  };
  const Case kCases[] = {
      {"feature with a 32-word block", kTensorFeature, LAYOUT_NHWC_256C, true},
      {"feature with a 16-word block", kTensorFeature, LAYOUT_NHWC_128C, false},
      {"weight with a 16-word block", kTensorWeight, LAYOUT_NCWH_16N8C, true},
      {"weight with a 4-word block", kTensorWeight, LAYOUT_NCWH_4G8N, false},
  };
  for (const Case& c : kCases) {
    auto t = MakeTensor(c.kind, ELEMENT_TYPE_INT8, {32, 1, 4, 256}, c.layout);
    EXPECT_EQ(doraq.IsCompressible(*t, false, false), c.want) << c.name;
  }
  // A native layout's block is one element, less than a word: the 16-bit box list of 16 boxes
  // that a detection post-process writes is no compressed stream (it once ended the compile at -O3).
  for (const uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
    auto list = MakeTensor(kTensorFeature, type, {1, 1, 17, 8}, LAYOUT_NHWC_NATIVE);
    EXPECT_FALSE(doraq.IsCompressible(*list, false, false)) << type;
  }
}

// ---- The compressed image, read back ----

class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  uint32_t Read(uint32_t width) {
    uint32_t value = 0;
    // Least significant bit first, in the byte and in the value: on a byte 0x16, Read(3) gives 6
    // and the next Read(3) gives 2.
    for (uint32_t i = 0; i < width; ++i, ++position_) {
      EXPECT_LT(position_ / 8, size_);
      value |= static_cast<uint32_t>((bytes_[position_ / 8] >> (position_ % 8)) & 1) << i;
    }
    return value;
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
  // Counts bits across calls, since fields and packets follow each other without byte alignment.
  size_t position_ = 0;
};

// 16-byte packets with a zero threshold of 1 to 16: flag, sign, width code, map, values.
std::vector<uint8_t> DecodeLane(const uint8_t* stream, size_t stream_bytes, size_t plain_bytes) {
  BitReader reader(stream, stream_bytes);
  std::vector<uint8_t> out;
  while (out.size() < plain_bytes) {
    const bool use_mask = reader.Read(1) == 1;
    const bool use_sign = reader.Read(1) == 1;
    const uint32_t bits = reader.Read(3) + 1;
    // Without a map all 16 values are in the stream. At 8 bits that is 5 + 128 = 133 bits, which
    // fits the 17 bytes per packet used in the worst-case sizes.
    const uint32_t mask = use_mask ? reader.Read(16) : 0xFFFF;
    for (uint32_t k = 0; k < 16; ++k) {
      // A clear map bit stands for a zero and takes no bits; reading some anyway would shift
      // everything after it.
      uint32_t v = ((mask >> k) & 1) ? reader.Read(bits) : 0;
      // Extends the sign into the byte: with 3 bits, 110 has its top bit set and becomes 0xFE,
      // that is -2. Eight-bit values already fill the byte.
      if (use_sign && bits < 8 && ((v >> (bits - 1)) & 1)) v |= ~((1u << bits) - 1);
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return out;
}

TEST(V31TensorSizesTest, CompressedImageReadsBack) {
  V31Config doraq(kMarchV31);
  auto t = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 1, 4, 256}, LAYOUT_NHWC_256C);
  const uint32_t block = 256;  // 32 words of 8 bytes
  std::mt19937 rng(5);
  std::vector<uint8_t> plain(4 * block);
  for (size_t i = 0; i < plain.size(); ++i) {
    // Lanes are 64-byte columns of the 256-byte block: byte 326 is at 70 in its block, so it
    // belongs to lane 1.
    const size_t lane = (i % block) / 64;
    // Lane 0 all zeros, the others sparse with small and large values.
    plain[i] = lane == 0 || rng() % 3 == 0 ? 0 : static_cast<uint8_t>(rng() % (lane == 3 ? 256 : 8));
  }
  std::vector<uint8_t> image(8192, 0xEE);
  const uint32_t total = doraq.CompressTensorData(plain.data(), static_cast<uint32_t>(plain.size()), image.data(),
                                                  static_cast<uint32_t>(image.size()), 3, *t);
  ASSERT_EQ(total % (4 * 128), 0u);
  for (size_t i = total; i < image.size(); ++i) ASSERT_EQ(image[i], 0xEE) << "byte " << i << " past the image";
  const uint32_t slot = total / 4;
  std::vector<uint8_t> back(plain.size());
  uint32_t largest = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint8_t* at = image.data() + k * slot;
    // Each slot opens with a little-endian count of 16-byte units, and the packets start 16 bytes
    // in.
    const uint32_t units = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
    largest = std::max(largest, units * 16);
    ASSERT_LE(16 + units * 16, slot) << "lane " << k;
    const std::vector<uint8_t> lane = DecodeLane(at + 16, units * 16, plain.size() / 4);
    for (uint32_t j = 0; j < 4; ++j) {
      // Undoes the lane split: with k = 2, j = 1 and b = 5, byte 69 of the lane goes back to byte
      // 256 + 128 + 5 = 389.
      for (uint32_t b = 0; b < 64; ++b) back[j * block + k * 64 + b] = lane[j * 64 + b];
    }
  }
  EXPECT_EQ(back, plain);
  // Every slot is as large as the largest lane needs, the zero lane included.
  EXPECT_EQ(slot, (largest + 16 + 127) / 128 * 128);
}

TEST(V31TensorSizesDeathTest, CompressedImageDoesNotFit) {
  V31Config doraq(kMarchV31);
  auto t = MakeTensor(kTensorFeature, ELEMENT_TYPE_INT8, {1, 1, 4, 256}, LAYOUT_NHWC_256C);
  // A 7 needs three bits, so a packet is 5 + 48 = 53 bits and 16 of them are 106 bytes, rounded up
  // to 112. With the 16-byte header this fills a 128-byte slot exactly.
  std::vector<uint8_t> plain(1024, 7);
  // Each lane: 16 packets of 53 bits, 112 bytes; four slots of 128.
  std::vector<uint8_t> image(600, 0);
  // The capacity argument counts, not the vector's real size: 300 is refused because the four
  // slots need 512, and 600 is accepted below.
  EXPECT_EXIT(doraq.CompressTensorData(plain.data(), 1024, image.data(), 300, 3, *t), KilledBySignal(SIGABRT),
              "buffer size for compressed data of tensor F[0-9]+\\(t\\) is not enough. 300 < 512");
  EXPECT_EQ(doraq.CompressTensorData(plain.data(), 1024, image.data(), 600, 3, *t), 512u);
  // 32 bytes are too few even for one lane, so the check on lane 0 must stop the call, with a
  // message other than the one about the total.
  EXPECT_EXIT(doraq.CompressTensorData(plain.data(), 1024, image.data(), 32, 3, *t), KilledBySignal(SIGABRT),
              "compressed lane buffer is not enough for tensor F[0-9]+\\(t\\) lane 0");
}

}  // namespace
}  // namespace qxdk
