// Sparse kernels: the first kernel keeps at most e non-zero bytes of every 8-byte block of input
// channels, which the hardware's sparse mode runs faster; the rest moves to a small second kernel
// over the window where they lie.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/kernel_splitting.h"
#include "inst/tensor.h"
#include "inst/tensor_data.h"
#include "pass/lowering/conv_kernel_part.h"

namespace qxdk {

namespace {

constexpr uint32_t kBlockBytes = 8;
constexpr uint64_t kLeastSavedCycles = 50000;

// The weight as bytes per kernel position: int8 as it is, 4-bit values packed two per byte, low
// nibble first.
std::vector<uint8_t> WeightBytes(const Tensor& weight, uint32_t c) {
  switch (weight.GetElementType()) {
    case ELEMENT_TYPE_INT8: {
      const std::vector<int8_t>& data = weight.GetData<int8_t>();
      return {data.begin(), data.end()};
    }
    case ELEMENT_TYPE_INT4:
    case ELEMENT_TYPE_UINT4: {
      std::vector<uint8_t> nibbles;
      if (weight.GetElementType() == ELEMENT_TYPE_INT4) {
        for (const int4& v : weight.GetData<int4>()) nibbles.push_back(static_cast<uint8_t>(v.value) & 0xF);
      } else {
        for (const uint4& v : weight.GetData<uint4>()) nibbles.push_back(v.value & 0xF);
      }
      std::vector<uint8_t> packed(nibbles.size() / 2);
      for (size_t i = 0; i < packed.size(); ++i) {
        packed[i] = static_cast<uint8_t>(nibbles[2 * i] | (nibbles[2 * i + 1] << 4));
      }
      (void)c;
      return packed;
    }
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", weight.GetElementType());
  }
}

// Stores `bytes` (per kernel position, packed as WeightBytes gives them) as the data of `weight`.
void SetWeightBytes(Tensor& weight, const std::vector<uint8_t>& bytes) {
  switch (weight.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      weight.SetData(std::vector<int8_t>(bytes.begin(), bytes.end()));
      return;
    case ELEMENT_TYPE_INT4: {
      std::vector<int4> values(bytes.size() * 2);
      for (size_t i = 0; i < bytes.size(); ++i) {
        UnpackInt4(&bytes[i], &values[2 * i].value, 2);
      }
      weight.SetData(std::move(values));
      return;
    }
    default: {
      std::vector<uint4> values(bytes.size() * 2);
      for (size_t i = 0; i < bytes.size(); ++i) {
        values[2 * i].value = bytes[i] & 0xF;
        values[2 * i + 1].value = static_cast<uint8_t>(bytes[i] >> 4);
      }
      weight.SetData(std::move(values));
      return;
    }
  }
}

// The non-zero bytes of one 8-byte block.
uint32_t CountNonZeroInBlock(const uint8_t* block) {
  uint64_t v = 0;
  std::memcpy(&v, block, sizeof(v));
  // The high bit of every byte is set exactly when the byte is not zero; the multiplication sums
  // those bits into the top byte.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t high = (((v & kLow7) + kLow7) | v) & ~kLow7;
  return static_cast<uint32_t>(((high >> 7) * 0x0101010101010101ull) >> 56);
}

// Per 8-bit mask, the 64-bit word with 0xFF in the bytes whose bits are set.
constexpr std::array<uint64_t, 256> MakeByteMasks() {
  std::array<uint64_t, 256> masks{};
  for (uint32_t m = 0; m < 256; ++m) {
    for (uint32_t i = 0; i < 8; ++i) {
      if ((m >> i) & 1) masks[m] |= uint64_t{0xFF} << (8 * i);
    }
  }
  return masks;
}
constexpr std::array<uint64_t, 256> kByteMasks = MakeByteMasks();

// Per 8-bit mask, its number of set bits.
constexpr std::array<uint8_t, 256> MakeBitCounts() {
  std::array<uint8_t, 256> counts{};
  for (uint32_t m = 1; m < 256; ++m) counts[m] = static_cast<uint8_t>(counts[m >> 1] + (m & 1));
  return counts;
}
constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

// Keeps the first `keep` non-zero bytes of the 8-byte block `row` and moves the others to
// `target`, at most `limit` of them.
void MoveBlockSurplus(uint8_t* row, uint8_t* target, uint32_t keep, uint32_t limit) {
  uint64_t v = 0;
  std::memcpy(&v, row, sizeof(v));
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t high = (((v & kLow7) + kLow7) | v) & ~kLow7;
  // Bit i of `surplus` stands for byte i: gather the eight high bits into one byte.
  uint32_t surplus = static_cast<uint32_t>(((high >> 7) * 0x0102040810204080ull) >> 56);
  for (uint32_t k = 0; k < keep && surplus != 0; ++k) surplus &= surplus - 1;
  if (surplus == 0) return;
  if (kBitCounts[surplus] > limit) {
    QXDK_INTERNAL_ERROR("more non-zero weights left than the second kernel takes");
  }
  const uint64_t mask = kByteMasks[surplus];
  uint64_t moved = 0;
  std::memcpy(&moved, target, sizeof(moved));
  moved |= v & mask;
  v &= ~mask;
  std::memcpy(target, &moved, sizeof(moved));
  std::memcpy(row, &v, sizeof(v));
}

// The densest 8-byte block of `row` (`count` bytes), at least `densest`.
uint32_t DensestBlock(const uint8_t* row, uint32_t count, uint32_t densest) {
  const uint32_t full_blocks = count / kBlockBytes;
  uint32_t k = 0;
#if defined(__SSE2__)
  // Two blocks at a time: a byte becomes 1 when it is not zero, and the sum of absolute
  // differences against zero adds up each half of the 16 bytes, one block per 64-bit lane.
  if (full_blocks >= 2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i best = zero;
    for (; k + 2 <= full_blocks; k += 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k * kBlockBytes));
      const __m128i non_zero = _mm_andnot_si128(_mm_cmpeq_epi8(v, zero), one);
      best = _mm_max_epi16(best, _mm_sad_epu8(non_zero, zero));
    }
    const auto low = static_cast<uint32_t>(_mm_cvtsi128_si32(best));
    const auto high = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(best, 8)));
    densest = std::max({densest, low, high});
  }
#endif
  for (; k < full_blocks; ++k) densest = std::max(densest, CountNonZeroInBlock(row + k * kBlockBytes));
  if (count % kBlockBytes != 0) {
    uint32_t tail = 0;
    for (uint32_t i = full_blocks * kBlockBytes; i < count; ++i) tail += row[i] != 0;
    densest = std::max(densest, tail);
  }
  return densest;
}

uint32_t Even(uint32_t v) { return (v + 1) / 2 * 2; }

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

struct SparseContext {
  const MarchConfig& march;
  const ConvInst& conv;
  WindowParams window;
  bool multi_pe;
  uint32_t factor;
  uint32_t bytes_per_position;
};

bool IsKernelPieceSupported(const SparseContext& ctx, int32_t kernel_h, int32_t kernel_w, int32_t h_offset,
                            int32_t w_offset, uint32_t density) {
  const uint64_t blocks = CeilDiv(ctx.bytes_per_position, kBlockBytes);
  const uint64_t area = static_cast<uint64_t>(kernel_h) * static_cast<uint64_t>(kernel_w);
  if (area * CeilDiv(density * blocks, 8) < ctx.factor) return false;
  const WindowParams& s = ctx.window;
  const ConvPaddingCheck whole = ctx.march.GetConvInputAlignment(
      NORMAL, kernel_h, kernel_w, {s.pad_top, s.pad_left, s.pad_bottom, s.pad_right}, ctx.multi_pe);
  if (whole.top || whole.left || whole.bottom || whole.right) {
    QXDK_INTERNAL_ERROR("the convolution's own padding needs explicit padding");
  }
  const int32_t top = s.pad_top - h_offset;
  const int32_t left = s.pad_left - w_offset;
  const int32_t bottom = kernel_h + s.stride_h * (s.output_h - 1) - s.input_h - top;
  const int32_t right = kernel_w + s.stride_w * (s.output_w - 1) - s.input_w - left;
  return ctx.march.GetConvInputAlignment(NORMAL, kernel_h, kernel_w, {top, left, bottom, right}, ctx.multi_pe).Ok();
}

}  // namespace

std::pair<uint32_t, uint32_t> FindNonZeroRange(const std::vector<uint32_t>& values, uint32_t row_length) {
  bool found = false;
  uint32_t first = 0;
  uint32_t last = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == 0) continue;
    const auto row = static_cast<uint32_t>(i / row_length);
    if (!found) first = row;
    last = row;
    found = true;
  }
  if (!found) QXDK_INTERNAL_ERROR("there must be at least one non-zero element in the vector");
  return {first, last};
}

uint64_t GetDimIndexFromCoord(const T4<uint32_t>& dims, const T4<uint32_t>& coord) {
  if (coord.n >= dims.n || coord.h >= dims.h || coord.w >= dims.w || coord.c >= dims.c) {
    QXDK_INTERNAL_ERROR("can not get dim index from coord ", coord.ToShapeString(), " in T4 ", dims.ToShapeString());
  }
  return ((uint64_t{coord.n} * dims.h + coord.h) * dims.w + coord.w) * dims.c + coord.c;
}

bool SplitSparseKernel(const MarchConfig& march, const ConvInst& conv, uint32_t pe_num,
                       std::vector<std::shared_ptr<Inst>>& out) {
  const uint64_t cycles = march.EvaluateInstPerformance(conv)->cost;
  const Tensor& output = *conv.outputs.at(0);
  uint32_t factor = output.GetElementType() == ELEMENT_TYPE_INT16 ? 2 : 1;
  if (conv.GetSuminInput() != nullptr) factor += 2;

  Tensor* weight = conv.GetWeightInputStrict();
  const T4<uint32_t> dims = weight->GetRealDim();
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  if (dims.c > march.conv_config.sparse_max_input_channels) return false;
  if (!march.conv_config.conv_switches[0]) return false;
  if (conv.conv_type != NORMAL) return false;
  if (kh == 1 && kw == 1) return false;
  if (cycles < kLeastSavedCycles) return false;
  if (output.GetElementBitSize() == 4) return false;
  const uint32_t type = weight->GetElementType();
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT4 && type != ELEMENT_TYPE_UINT4) {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  const bool four_bit = type != ELEMENT_TYPE_INT8;
  if (four_bit && dims.c % 2 != 0) QXDK_INTERNAL_ERROR("a 4-bit sparse weight needs an even channel count");
  const uint32_t bytes = four_bit ? dims.c / 2 : dims.c;
  const uint32_t blocks = CeilDiv(bytes, kBlockBytes);
  if (uint64_t{kh} * kw * blocks <= factor) return false;

  // The densest 8-byte block at every kernel position, over all output channels. int8 data are
  // read in place; 4-bit data are packed two values per byte first.
  std::vector<uint8_t> packed;
  const uint8_t* data = nullptr;
  if (four_bit) {
    packed = WeightBytes(*weight, dims.c);
    data = packed.data();
    QXDK_CHECK(packed.size() == uint64_t{dims.n} * dims.h * dims.w * bytes, "the weight data does not fill its dims");
  } else {
    const std::vector<int8_t>& values = weight->GetData<int8_t>();
    QXDK_CHECK(values.size() == uint64_t{dims.n} * dims.h * dims.w * bytes, "the weight data does not fill its dims");
    data = reinterpret_cast<const uint8_t*>(values.data());
  }
  std::vector<uint32_t> density(size_t{kh} * kw, 0);
  for (uint32_t n = 0; n < dims.n; ++n) {
    for (uint32_t p = 0; p < kh * kw; ++p) {
      density[p] = DensestBlock(&data[(size_t{n} * kh * kw + p) * bytes], bytes, density[p]);
    }
  }
  const uint32_t m = Even(*std::max_element(density.begin(), density.end()));
  uint32_t top_max = 0;
  uint32_t right_max = 0;
  uint32_t bottom_max = 0;
  for (uint32_t w = 0; w < kw; ++w) top_max = std::max(top_max, density[w]);
  for (uint32_t w = 0; w < kw; ++w) bottom_max = std::max(bottom_max, density[(kh - 1) * kw + w]);
  for (uint32_t h = 0; h < kh; ++h) right_max = std::max(right_max, density[h * kw + kw - 1]);
  const uint32_t e = Even(std::max<uint32_t>(std::min({top_max, right_max, bottom_max}), 1));
  if (e > 5) return false;
  std::vector<uint32_t> rest(density.size());
  for (size_t i = 0; i < density.size(); ++i) rest[i] = density[i] > e ? density[i] - e : 0;
  const uint32_t m2 = Even(*std::max_element(rest.begin(), rest.end()));
  if (m2 == 0) return false;
  const auto [h0, h1] = FindNonZeroRange(rest, kw);
  std::vector<uint32_t> by_column(rest.size());
  for (uint32_t h = 0; h < kh; ++h) {
    for (uint32_t w = 0; w < kw; ++w) by_column[w * kh + h] = rest[h * kw + w];
  }
  const auto [w0, w1] = FindNonZeroRange(by_column, kh);
  const uint32_t dh = h1 - h0 + 1;
  const uint32_t dw = w1 - w0 + 1;
  if (dh >= kh && dw >= kw) QXDK_INTERNAL_ERROR("the remaining kernel must be smaller");

  WindowParams window;
  conv.GetWindowParams(window);
  const SparseContext ctx{march, conv, window, output.GetRealDim().n == 1 && pe_num > 1, factor, bytes};
  if (!IsKernelPieceSupported(ctx, static_cast<int32_t>(kh), static_cast<int32_t>(kw), 0, 0, e)) return false;
  if (!IsKernelPieceSupported(ctx, static_cast<int32_t>(dh), static_cast<int32_t>(dw), static_cast<int32_t>(h0),
                              static_cast<int32_t>(w0), m2)) {
    return false;
  }
  const auto wide_cycles = static_cast<int64_t>(cycles);
  const int64_t saving = (int64_t{m} * wide_cycles) / 8 - (int64_t{e} * wide_cycles) / 8 -
                         ((int64_t{dh} * dw * wide_cycles) / (int64_t{kh} * kw)) * m2 / 8;
  if (saving < static_cast<int64_t>(kLeastSavedCycles)) return false;

  // Kernel 1 keeps the first e non-zero bytes of every block; the others move to kernel 2. Only
  // blocks denser than e have bytes to move, and those lie inside kernel 2's window.
  const T4<uint32_t> dims2{dims.n, dh, dw, dims.c};
  const T4<uint32_t> bytes_dims2{dims.n, dh, dw, bytes};
  // Kernel 1 starts as the weight's copy and loses the moved bytes in place; kernel 2 is made
  // from it while its data are set aside, so that only one copy of the weight is made.
  std::shared_ptr<Tensor> kernel1 = weight->Clone();
  kernel1->DetachFromParent();
  kernel1->name = weight->name + "_sparse_kernel_1";
  uint8_t* kept = four_bit ? packed.data() : reinterpret_cast<uint8_t*>(kernel1->attributes->int8_data.data());
  std::vector<int8_t> moved(size_t{dims.n} * dh * dw * bytes, 0);
  uint8_t* moved_bytes = reinterpret_cast<uint8_t*>(moved.data());
  for (uint32_t p = 0; p < kh * kw; ++p) {
    if (density[p] <= e) continue;
    const uint32_t h = p / kw;
    const uint32_t w = p % kw;
    if (h < h0 || h > h1 || w < w0 || w > w1) QXDK_INTERNAL_ERROR("invalid sub kernel 2");
    for (uint32_t n = 0; n < dims.n; ++n) {
      uint8_t* row = &kept[(size_t{n} * kh * kw + p) * bytes];
      uint8_t* target = &moved_bytes[GetDimIndexFromCoord(bytes_dims2, {n, h - h0, w - w0, 0})];
      for (uint32_t b = 0; b < bytes; b += kBlockBytes) {
        if (b + kBlockBytes <= bytes) {
          MoveBlockSurplus(row + b, target + b, e, m2);
          continue;
        }
        uint32_t seen = 0;
        uint32_t moved_here = 0;
        for (uint32_t i = b; i < bytes; ++i) {
          if (row[i] == 0 || ++seen <= e) continue;
          if (++moved_here > m2) QXDK_INTERNAL_ERROR("more non-zero weights left than the second kernel takes");
          target[i] = row[i];
          row[i] = 0;
        }
      }
    }
  }
  if (four_bit) SetWeightBytes(*kernel1, packed);
  QXDK_CHECK(kernel1->GetRealDim() == dims, "the first sparse kernel keeps the weight's dims");
  std::vector<int8_t> kernel1_int8 = std::move(kernel1->attributes->int8_data);
  std::vector<int4> kernel1_int4 = std::move(kernel1->attributes->int4_data);
  std::vector<uint4> kernel1_uint4 = std::move(kernel1->attributes->uint4_data);
  std::shared_ptr<Tensor> kernel2 = kernel1->Clone();
  kernel2->DetachFromParent();
  kernel1->attributes->int8_data = std::move(kernel1_int8);
  kernel1->attributes->int4_data = std::move(kernel1_int4);
  kernel1->attributes->uint4_data = std::move(kernel1_uint4);
  kernel2->name = weight->name + "_sparse_kernel_2";
  kernel2->SetRealDim(dims2);
  if (four_bit) {
    SetWeightBytes(*kernel2, std::vector<uint8_t>(moved_bytes, moved_bytes + moved.size()));
  } else {
    kernel2->SetData(std::move(moved));
  }

  std::shared_ptr<Tensor> zero_bias = MakeAllZeroTensor(*conv.GetBiasInputStrict());
  struct Record {
    std::shared_ptr<Tensor> weight;
    uint32_t h;
    uint32_t w;
    T4<uint32_t> dims;
  };
  const Record records[] = {{kernel1, 0, 0, dims}, {kernel2, h0, w0, dims2}};
  KernelPieceInput input{conv.inputs.at(0), nullptr, 0, 0};
  std::shared_ptr<Tensor> partial_sum;
  for (size_t r = 0; r < 2; ++r) {
    const Record& record = records[r];
    if (record.w != input.clipped_columns) {
      KernelPieceInput clipped =
          ClipConvInputForPiece(march, conv, static_cast<int32_t>(record.h), static_cast<int32_t>(record.w));
      if (clipped.slice != nullptr) {
        out.push_back(clipped.slice);
        input = clipped;
      }
    }
    const Roi region(T4<int32_t>::FromUint64(0, record.h, record.w, 0), record.dims);
    std::shared_ptr<Tensor> weight_slot = record.weight;
    std::shared_ptr<ConvInst> piece = pass::MakeConvKernelPart(
        pass::KernelPartKind::kSparseKernel, conv, region, input.tensor, input.clipped_columns, weight_slot,
        r == 0 ? nullptr : partial_sum, *zero_bias, r == 0, r == 1, input.clipped_rows);
    if (piece->outputs.size() != 1) {
      QXDK_INTERNAL_ERROR("inst ", piece->name, " has ", piece->outputs.size(), " outputs");
    }
    partial_sum = piece->outputs[0];
    out.push_back(piece);
  }
  return true;
}

}  // namespace qxdk
