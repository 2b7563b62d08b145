// The DDR image of constant tensors: padding, 4-bit packing, regions, gaps between blocks, the end
// of the caller's range and the failures that stop the process.
#include "compiler/debug/ddr_write_executor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Checks byte by byte what ExecuteDdrWrite leaves in a host buffer. Constant builds a root tensor
// whose real, aligned and DDR dims are chosen separately, Iota numbers its elements so that a byte
// tells which element it came from, and Write runs the executor with BlockedFromNative over a
// buffer prefilled with this byte. In the images, a byte still equal to the fill was left alone,
// while a zero is padding that was written. The death tests instead match the message with which
// the process stops.
constexpr uint8_t kFill = 0xAA;

// `text` as a death-test pattern that matches it literally.
std::string Escaped(const std::string& text) {
  // EXPECT_DEATH takes a regular expression, so a bracket or dot in a tensor description would
  // otherwise act as an operator: "w[1]" becomes "w\[1\]".
  std::string out;
  for (char ch : text) {
    if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) out += '\\';
    out += ch;
  }
  return out;
}

bool IsFourBitType(uint32_t type) { return type == ELEMENT_TYPE_INT4 || type == ELEMENT_TYPE_UINT4; }
uint32_t ElementBytes(uint32_t type) {
  switch (type) {
    case ELEMENT_TYPE_INT16:
      return 2;
    case ELEMENT_TYPE_INT32:
    case ELEMENT_TYPE_FLOAT32:
      return 4;
    // One byte covers the 8-bit types; a wider type used in a new test needs its own case, or the
    // conversion would copy one byte of each element.
    default:
      return 1;
  }
}

// A stand-in for the runtime's conversion over layouts without PEs or space-to-depth: blocks in the
// layout's block order (the byte strides of the layout table), elements inside a block row-major.
int32_t BlockedFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                          const T4<uint32_t>& dims, const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  // Four-bit values still take a whole byte here, because the executor packs them after the
  // conversion.
  const uint32_t bytes = IsFourBitType(element_type) ? 1 : ElementBytes(element_type);
  const T4<uint32_t> block = GetLayoutBlockShape(dst_layout);
  // The strides come from the aligned dims the executor passes, not from the DDR dims, so the
  // result has no gaps; the executor opens those when it copies the blocks.
  const T4<uint32_t> stride = GetLayoutByteStrides(GetLayoutOrderType(dst_layout), block, dims, bytes * 8);
  for (uint32_t n = begin.n; n < begin.n + size.n; ++n) {
    for (uint32_t h = begin.h; h < begin.h + size.h; ++h) {
      for (uint32_t w = begin.w; w < begin.w + size.w; ++w) {
        for (uint32_t c = begin.c; c < begin.c + size.c; ++c) {
          const T4<uint32_t> at(n, h, w, c);
          const T4<uint32_t> outer = at / block;
          const T4<uint32_t> inner(n % block.n, h % block.h, w % block.w, c % block.c);
          // With dims 1x1x2x16 and blocks of 8 channels, element w1 c1 has outer w1 c0 and inner
          // c1: it goes to byte 8 + 1 = 9, while its native index is 16 + 1 = 17.
          const uint64_t offset = static_cast<uint64_t>(stride.n) * outer.n + stride.h * outer.h + stride.w * outer.w +
                                  stride.c * outer.c + bytes * T4<uint32_t>::GetLinearIndex(block, inner);
          std::memcpy(static_cast<uint8_t*>(dst) + offset,
                      static_cast<const uint8_t*>(src) + bytes * T4<uint32_t>::GetLinearIndex(dims, at), bytes);
        }
      }
    }
  }
  return 0;
}

// Leaves the destination untouched and reports a non-zero status, which the executor must turn
// into a fatal stop rather than write the zeros of its buffer.
int32_t FailingConversion(void*, uint32_t, const void*, uint32_t, const T4<uint32_t>&, const T4<uint32_t>&,
                          const T4<uint32_t>&) {
  return 25;
}

// A weight root of `real` dims in `layout`, aligned to `aligned`, placed in DDR over `ddr`.
std::shared_ptr<Tensor> Constant(uint32_t element_type, uint32_t layout, const T4<uint32_t>& real,
                                 const T4<uint32_t>& aligned, const T4<uint32_t>& ddr) {
  auto t = Tensor::CreateWeight("w", element_type);
  // The executor refuses a root whose dim mapper is empty, so this call is a precondition of every
  // successful write.
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(real);
  t->SetAlignedDim(aligned);
  t->attributes->layout = layout;
  // Set apart from the aligned dims, so a test can make DDR wider than the tensor and get gaps
  // between blocks.
  t->attributes->ddr_dim = ddr;
  return t;
}

template <typename T>
std::vector<T> Iota(const T4<uint32_t>& dims, int first = 1) {
  // Counting from 1 keeps data distinct from zero padding, and the largest tensor here has 32
  // elements, so the values fit int8 and stay below the fill byte.
  std::vector<T> values(dims.reduceMultiply());
  std::iota(values.begin(), values.end(), static_cast<T>(first));
  return values;
}

template <typename T>
std::vector<uint8_t> Write(const Tensor& t, const std::vector<T>& data, size_t ddr_bytes, const Roi& roi = Roi()) {
  std::vector<uint8_t> ddr(ddr_bytes, kFill);
  // The buffer's end is also the executor's limit, so `ddr_bytes` decides whether the last block
  // still fits.
  ExecuteDdrWrite(t, data, ddr.data(), ddr.data() + ddr.size(), roi, &BlockedFromNative);
  return ddr;
}

// One untouched 8-byte block. It must stay defined above kPaddedImage, whose initializer copies
// it.
const std::vector<uint8_t> kA(8, kFill);

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// 1x1x2x12 int8 values 1..24 in NCHW_8C, padded to 16 channels, in DDR over three columns: the blocks
// are w0c0 w1c0 (gap) w0c8 w1c8 (gap), the channels 12 to 15 zero.
const std::vector<uint8_t> kPaddedImage = Cat({{1, 2, 3, 4, 5, 6, 7, 8},
                                               {13, 14, 15, 16, 17, 18, 19, 20},
                                               kA,
                                               {9, 10, 11, 12, 0, 0, 0, 0},
                                               {21, 22, 23, 24, 0, 0, 0, 0},
                                               kA});

std::shared_ptr<Tensor> PaddedInt8() {
  return Constant(ELEMENT_TYPE_INT8, LAYOUT_NCHW_8C, {1, 1, 2, 12}, {1, 1, 2, 16}, {1, 1, 3, 16});
}

TEST(ExecuteDdrWriteTest, WholeTensorImages) {
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> tensor;
    Roi roi;
    std::vector<uint8_t> want;
  };
  // Real and aligned dims are equal, so the executor skips its padding step and converts straight
  // from the data.
  const auto unpadded = Constant(ELEMENT_TYPE_INT8, LAYOUT_NCHW_8C, {1, 1, 2, 16}, {1, 1, 2, 16}, {1, 1, 2, 16});
  const Case kCases[] = {
      {"unpadded, straight from the data", unpadded, Roi(),
       Cat({{1, 2, 3, 4, 5, 6, 7, 8},
            {17, 18, 19, 20, 21, 22, 23, 24},
            {9, 10, 11, 12, 13, 14, 15, 16},
            {25, 26, 27, 28, 29, 30, 31, 32}})},
      {"padded channels are zero, gaps keep their fill", PaddedInt8(), Roi(), kPaddedImage},
      {"channel blocks back to back in one row",
       Constant(ELEMENT_TYPE_INT8, LAYOUT_NCHW_8C, {1, 1, 1, 24}, {1, 1, 1, 24}, {1, 1, 1, 24}), Roi(),
       Cat({{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}, {17, 18, 19, 20, 21, 22, 23, 24}})},
      {"a region of the back-to-back blocks",
       Constant(ELEMENT_TYPE_INT8, LAYOUT_NCHW_8C, {1, 1, 1, 24}, {1, 1, 1, 24}, {1, 1, 1, 24}),
       Roi({0, 0, 0, 8}, {1, 1, 1, 16}), Cat({kA, {9, 10, 11, 12, 13, 14, 15, 16}, {17, 18, 19, 20, 21, 22, 23, 24}})},
      {"a region with one zero dim is the whole tensor", PaddedInt8(), Roi({0, 0, 1, 8}, {1, 1, 1, 0}), kPaddedImage},
  };
  for (const auto& c : kCases) {
    const T4<uint32_t> real = c.tensor->GetRealDim();
    // The data covers the real dims, not the aligned ones; the executor adds the padding itself.
    EXPECT_EQ(Write(*c.tensor, Iota<int8_t>(real), c.want.size(), c.roi), c.want) << c.name;
  }
}

TEST(ExecuteDdrWriteTest, RegionWritesOnlyItsBlocks) {
  // Block w1 c0 starts at byte 8, so bytes 8 to 15 change and the other five 8-byte slots keep the
  // fill.
  const std::vector<uint8_t> got =
      Write(*PaddedInt8(), Iota<int8_t>({1, 1, 2, 12}), 48, Roi({0, 0, 1, 0}, {1, 1, 1, 8}));
  EXPECT_EQ(got, Cat({kA, {13, 14, 15, 16, 17, 18, 19, 20}, kA, kA, kA, kA}));
}

TEST(ExecuteDdrWriteTest, WideElementsKeepTheirByteOrder) {
  const auto t = Constant(ELEMENT_TYPE_INT16, LAYOUT_NCHW_8C, {1, 1, 1, 6}, {1, 1, 1, 8}, {1, 1, 1, 8});
  const std::vector<int16_t> values = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, -2};
  std::vector<uint8_t> want(16, 0);
  // Copying the host's own bytes keeps the expectation independent of byte order; the last four
  // bytes stay zero for the padded channels 6 and 7.
  std::memcpy(want.data(), values.data(), values.size() * sizeof(int16_t));
  EXPECT_EQ(Write(*t, values, 16), want);
}

TEST(ExecuteDdrWriteTest, FourBitValuesPackLowNibbleFirst) {
  struct Case {
    const char* name;
    uint32_t type;
  };
  for (const Case& c : {Case{"int4", ELEMENT_TYPE_INT4}, Case{"uint4", ELEMENT_TYPE_UINT4}}) {
    // Three values padded to a block of eight: the odd last value leaves a zero high nibble.
    const auto t = Constant(c.type, LAYOUT_NCHW_8C, {1, 1, 1, 3}, {1, 1, 1, 8}, {1, 1, 1, 8});
    // Both inputs have the low nibbles 1, 2 and 7 under differing high ones (-14 is 0xF2), so the
    // packing must drop the high nibble. Eight padded values make four bytes.
    const std::vector<uint8_t> want = {0x21, 0x07, 0, 0};
    if (c.type == ELEMENT_TYPE_INT4) {
      EXPECT_EQ(Write(*t, std::vector<int8_t>{1, -14, 7}, 4), want) << c.name;
    } else {
      EXPECT_EQ(Write(*t, std::vector<uint8_t>{0x31, 0xF2, 0x57}, 4), want) << c.name;
    }
  }
}

TEST(ExecuteDdrWriteTest, ChildViewWritesItsRoot) {
  const auto root = PaddedInt8();
  // The view covers column w1 alone, yet the data and the expected image are those of the whole
  // root.
  const auto child = root->CreateChild(Roi({0, 0, 1, 0}, {1, 1, 1, 12}));
  EXPECT_EQ(Write(*child, Iota<int8_t>({1, 1, 2, 12}), kPaddedImage.size()), kPaddedImage);
}

TEST(ExecuteDdrWriteTest, BlockEndingAtTheRangeEndIsWritten) {
  // The last block ends at byte 40; the fill after it lies outside the range.
  const std::vector<uint8_t> got = Write(*PaddedInt8(), Iota<int8_t>({1, 1, 2, 12}), 40);
  EXPECT_EQ(got, std::vector<uint8_t>(kPaddedImage.begin(), kPaddedImage.begin() + 40));
}

// Only the compiler's own parameter images reach the executor, so a range too short is its fault.
TEST(ExecuteDdrWriteDeathTest, OneByteShortIsAnInternalErrorNamingTheTensorAsPassed) {
  const auto root = PaddedInt8();
  const auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 12}));
  const std::string description = child->GetDescription();
  // If both descriptions were equal, the match below could not tell whether the message names the
  // child or its root.
  EXPECT_NE(description, root->GetDescription());
  // Block w1 c8 starts at 32 and ends at 40, one byte past the range of 39.
  EXPECT_DEATH(Write(*child, Iota<int8_t>({1, 1, 2, 12}), 39),
               "internal error: Executor ddr write out of bound for tensor " + Escaped(description) + "\n");
}

TEST(ExecuteDdrWriteDeathTest, InternalFailures) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* want;
  };
  const Case kCases[] = {
      {"no mapper",
       [] {
         // No dim mapper is set, which the executor checks before it reads any dims.
         auto t = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
         Write(*t, std::vector<int8_t>(8), 8);
       },
       "should SetRealDimVectorAndMapper first"},
      {"region not on a block boundary",
       [] {
         // Channels 4 to 7 round out to the block 0 to 7, which starts before the requested region
         // and is therefore rejected.
         Write(*PaddedInt8(), Iota<int8_t>({1, 1, 2, 12}), 48, Roi({0, 0, 0, 4}, {1, 1, 1, 4}));
       },
       "internal error"},
      {"data shorter than the real dims", [] { Write(*PaddedInt8(), std::vector<int8_t>(23), 48); }, "internal error"},
      {"alignment off the layout block",
       [] {
         auto t = PaddedInt8();
         // Four channels are not a whole number of 8-channel blocks, so the alignment check fails
         // before any conversion.
         t->attributes->min_loadstore_alignment = {1, 1, 1, 4};
         Write(*t, Iota<int8_t>({1, 1, 2, 12}), 48);
       },
       "Tensor w's alignment dim is not correct."},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.run(), c.want) << c.name;
}

TEST(ExecuteDdrWriteDeathTest, FailingConversionStops) {
  const auto t = PaddedInt8();
  // Calls the executor directly, since Write fixes the conversion to BlockedFromNative.
  std::vector<uint8_t> ddr(48, kFill);
  EXPECT_DEATH(
      ExecuteDdrWrite(*t, Iota<int8_t>({1, 1, 2, 12}), ddr.data(), ddr.data() + ddr.size(), Roi(), &FailingConversion),
      "qxrtErrorIllegalLayout");
}

}  // namespace
}  // namespace qxdk
