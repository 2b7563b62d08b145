// Sparse kernels: the first kernel keeps at most e non-zero bytes of every 8-byte block of input
// channels, which the hardware's sparse mode runs faster; the rest moves to a small second kernel
// over the window where they lie.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/lowering/kernel_splitting.h"
#include "inst/tensor.h"
#include "inst/tensor_data.h"
#include "pass/conv_kernel_part.h"

namespace qxdk {

namespace {

// SplitSparseKernel turns down unsuited or cheap convolutions, counts the non-zero bytes of the
// densest block at each kernel position, and derives from the counts the first kernel's limit e
// and the second kernel's window. Both pieces must pass IsKernelPieceSupported and the estimated
// saving must be large enough before any weight is moved, so a false return leaves `out` as it
// was. WeightBytes and SetWeightBytes let the same byte loops serve 8-bit and 4-bit weights. The
// pieces are then emitted in order, the second taking the first one's output as its partial sum.
constexpr uint32_t kBlockBytes = 8;
// Used twice: as the least cost a convolution must have to be considered, and as the least saving
// the split must bring.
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
        // The mask drops the sign bits above the nibble, so -1 becomes 0xF and cannot spill into
        // its neighbour when packed.
        for (const int4& v : weight.GetData<int4>()) nibbles.push_back(static_cast<uint8_t>(v.value) & 0xF);
      } else {
        for (const uint4& v : weight.GetData<uint4>()) nibbles.push_back(v.value & 0xF);
      }
      // Two values make one byte, so 3 followed by 10 gives 0xA3. An odd last value would be
      // dropped; SplitSparseKernel demands an even channel count for 4-bit weights.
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
    // Handles UINT4: SplitSparseKernel has raised an error for other element types before it gets
    // here.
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

// Rounds up to an even number: 3 becomes 4, while 0 and 4 stay.
uint32_t Even(uint32_t v) { return (v + 1) / 2 * 2; }

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// What both pieces share when they are checked. It holds references, so it must not outlive the
// march config and the convolution.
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
  // The piece needs at least `factor` units of work. For 64 bytes per position there are 8 blocks;
  // at density 2 that is ceil(16 / 8) = 2 units per position, or 18 for a 3x3 kernel.
  if (area * CeilDiv(density * blocks, 8) < ctx.factor) return false;
  const WindowParams& s = ctx.window;
  const ConvPaddingCheck whole = ctx.march.GetConvInputAlignment(
      NORMAL, kernel_h, kernel_w, {s.pad_top, s.pad_left, s.pad_bottom, s.pad_right}, ctx.multi_pe);
  if (whole.top || whole.left || whole.bottom || whole.right) {
    QXDK_INTERNAL_ERROR("the convolution's own padding needs explicit padding");
  }
  // The piece must yield the same output positions as the full kernel, so its padding moves with
  // its offset. For input 8, output 8, stride 1 and top padding 1, a one-row piece at offset 2
  // gets top -1 and bottom 1 + 7 - 8 + 1 = 1; the negative value means that it starts inside the
  // input.
  const int32_t top = s.pad_top - h_offset;
  const int32_t left = s.pad_left - w_offset;
  const int32_t bottom = kernel_h + s.stride_h * (s.output_h - 1) - s.input_h - top;
  const int32_t right = kernel_w + s.stride_w * (s.output_w - 1) - s.input_w - left;
  return ctx.march.GetConvInputAlignment(NORMAL, kernel_h, kernel_w, {top, left, bottom, right}, ctx.multi_pe).Ok();
}

}  // namespace

// Returns the first and last row with a non-zero value, both inclusive. With row length 3, the
// values 0 0 0, 0 5 0, 0 0 1 give {1, 2}. An all-zero vector is an error, so callers must rule it
// out first.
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

// Flattens a coordinate with c running fastest, then w, h and n. For dims {2, 3, 3, 8}, the
// coordinate {1, 0, 2, 0} gives ((1 * 3 + 0) * 3 + 2) * 8 = 88.
uint64_t GetDimIndexFromCoord(const T4<uint32_t>& dims, const T4<uint32_t>& coord) {
  if (coord.n >= dims.n || coord.h >= dims.h || coord.w >= dims.w || coord.c >= dims.c) {
    QXDK_INTERNAL_ERROR("can not get dim index from coord ", coord.ToShapeString(), " in T4 ", dims.ToShapeString());
  }
  return ((uint64_t{coord.n} * dims.h + coord.h) * dims.w + coord.w) * dims.c + coord.c;
}

// Returns true after appending the replacement instructions to `out`, which are two convolutions
// and, where needed, an input slice. False means that the convolution should stay whole.
bool SplitSparseKernel(const MarchConfig& march, const ConvInst& conv, uint32_t pe_num,
                       std::vector<std::shared_ptr<Inst>>& out) {
  const uint64_t cycles = march.EvaluateInstPerformance(conv)->cost;
  const Tensor& output = *conv.outputs.at(0);
  // The least work a piece must have: 1, or 2 for an int16 output, plus 2 when the convolution
  // also adds a sum input.
  uint32_t factor = output.GetElementType() == ELEMENT_TYPE_INT16 ? 2 : 1;
  if (conv.GetSuminInput() != nullptr) factor += 2;

  Tensor* weight = conv.GetWeightInputStrict();
  const T4<uint32_t> dims = weight->GetRealDim();
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  if (dims.c > march.conv_config.sparse_max_input_channels) return false;
  if (!march.conv_config.conv_switches[0]) return false;
  if (conv.conv_type != NORMAL) return false;
  // A single position leaves no smaller window for a second kernel.
  if (kh == 1 && kw == 1) return false;
  if (cycles < kLeastSavedCycles) return false;
  if (output.GetElementBitSize() == 4) return false;
  const uint32_t type = weight->GetElementType();
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT4 && type != ELEMENT_TYPE_UINT4) {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  const bool four_bit = type != ELEMENT_TYPE_INT8;
  // With an odd count, a kernel position would start in the middle of a byte and the per-position
  // row offsets below would not hold.
  if (four_bit && dims.c % 2 != 0) QXDK_INTERNAL_ERROR("a 4-bit sparse weight needs an even channel count");
  const uint32_t bytes = four_bit ? dims.c / 2 : dims.c;
  const uint32_t blocks = CeilDiv(bytes, kBlockBytes);
  if (uint64_t{kh} * kw * blocks <= factor) return false;

  // The densest 8-byte block at every kernel position, over all output channels.
  std::vector<uint8_t> data = WeightBytes(*weight, dims.c);
  QXDK_CHECK(data.size() == uint64_t{dims.n} * dims.h * dims.w * bytes, "the weight data does not fill its dims");
  std::vector<uint32_t> density(size_t{kh} * kw, 0);
  for (uint32_t n = 0; n < dims.n; ++n) {
    for (uint32_t p = 0; p < kh * kw; ++p) {
      const uint8_t* row = &data[(size_t{n} * kh * kw + p) * bytes];
      for (uint32_t b = 0; b < bytes; b += kBlockBytes) {
        uint32_t count = 0;
        // A byte of a 4-bit weight counts as non-zero when either nibble is, so its two channels
        // always stay or move together. The bound shortens the last block when bytes is not a
        // multiple of 8.
        for (uint32_t i = b; i < std::min(b + kBlockBytes, bytes); ++i) count += row[i] != 0;
        density[p] = std::max(density[p], count);
      }
    }
  }
  const uint32_t m = Even(*std::max_element(density.begin(), density.end()));
  uint32_t top_max = 0;
  uint32_t right_max = 0;
  uint32_t bottom_max = 0;
  for (uint32_t w = 0; w < kw; ++w) top_max = std::max(top_max, density[w]);
  for (uint32_t w = 0; w < kw; ++w) bottom_max = std::max(bottom_max, density[(kh - 1) * kw + w]);
  for (uint32_t h = 0; h < kh; ++h) right_max = std::max(right_max, density[h * kw + kw - 1]);
  // Taking the smallest of the three edge maxima means that at least one of these edges has
  // nothing above e, so the second window loses that edge. With maxima 5, 3 and 4 for top, right
  // and bottom, e is 3 rounded up to 4. The floor of 1 makes e at least 2.
  const uint32_t e = Even(std::max<uint32_t>(std::min({top_max, right_max, bottom_max}), 1));
  // As e is even, only 2 and 4 get past this test.
  if (e > 5) return false;
  std::vector<uint32_t> rest(density.size());
  for (size_t i = 0; i < density.size(); ++i) rest[i] = density[i] > e ? density[i] - e : 0;
  const uint32_t m2 = Even(*std::max_element(rest.begin(), rest.end()));
  // Each block already fits the limit, so there is nothing to move. Leaving here also keeps
  // FindNonZeroRange from being given only zeros.
  if (m2 == 0) return false;
  const auto [h0, h1] = FindNonZeroRange(rest, kw);
  // The counts are transposed so that the row search finds the first and last column instead.
  std::vector<uint32_t> by_column(rest.size());
  for (uint32_t h = 0; h < kh; ++h) {
    for (uint32_t w = 0; w < kw; ++w) by_column[w * kh + h] = rest[h * kw + w];
  }
  const auto [w0, w1] = FindNonZeroRange(by_column, kh);
  const uint32_t dh = h1 - h0 + 1;
  const uint32_t dw = w1 - w0 + 1;
  // Cannot happen while e comes from an edge maximum, since the window then misses a row or a
  // column.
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
  // Cost is taken to grow with density out of 8, and for the second kernel also with its share of
  // the area. With 800000 cycles, m = 8, e = 4, m2 = 4 and a 1x1 window in a 3x3 kernel, the
  // saving is 800000 - 400000 - 44444 = 355556. Signed arithmetic lets a loss come out negative
  // and be refused.
  const int64_t saving = (int64_t{m} * wide_cycles) / 8 - (int64_t{e} * wide_cycles) / 8 -
                         ((int64_t{dh} * dw * wide_cycles) / (int64_t{kh} * kw)) * m2 / 8;
  if (saving < static_cast<int64_t>(kLeastSavedCycles)) return false;

  // Kernel 1 keeps the first e non-zero bytes of every block; the others move to kernel 2. Only
  // positions denser than e have bytes to move, and those lie inside kernel 2's window.
  const T4<uint32_t> dims2{dims.n, dh, dw, dims.c};
  const T4<uint32_t> bytes_dims2{dims.n, dh, dw, bytes};
  // The first kernel is made by editing the byte copy in place: whatever is not moved stays where
  // it was.
  std::vector<uint8_t>& kept = data;
  std::vector<uint8_t> moved(size_t{dims.n} * dh * dw * bytes, 0);
  for (uint32_t p = 0; p < kh * kw; ++p) {
    if (density[p] <= e) continue;
    const uint32_t h = p / kw;
    const uint32_t w = p % kw;
    if (h < h0 || h > h1 || w < w0 || w > w1) QXDK_INTERNAL_ERROR("invalid sub kernel 2");
    for (uint32_t n = 0; n < dims.n; ++n) {
      uint8_t* row = &kept[(size_t{n} * kh * kw + p) * bytes];
      // Points at channel 0 of the position, counted from the window's corner, so the byte index i
      // below addresses the same channel in both kernels.
      uint8_t* target = &moved[GetDimIndexFromCoord(bytes_dims2, {n, h - h0, w - w0, 0})];
      for (uint32_t b = 0; b < bytes; b += kBlockBytes) {
        uint32_t seen = 0;
        uint32_t moved_here = 0;
        for (uint32_t i = b; i < std::min(b + kBlockBytes, bytes); ++i) {
          // Zeros do not advance `seen`. With e = 2, the block 5 0 7 0 9 1 0 0 keeps 5 and 7 and
          // moves 9 and 1.
          if (row[i] == 0 || ++seen <= e) continue;
          if (++moved_here > m2) QXDK_INTERNAL_ERROR("more non-zero weights left than the second kernel takes");
          target[i] = row[i];
          // Clearing the source leaves each non-zero byte in exactly one kernel, so the two
          // results add up to the original convolution.
          row[i] = 0;
        }
      }
    }
  }
  std::shared_ptr<Tensor> kernel1 = weight->Clone();
  kernel1->DetachFromParent();
  kernel1->name = weight->name + "_sparse_kernel_1";
  SetWeightBytes(*kernel1, kept);
  QXDK_CHECK(kernel1->GetRealDim() == dims, "the first sparse kernel keeps the weight's dims");
  std::shared_ptr<Tensor> kernel2 = weight->Clone();
  kernel2->DetachFromParent();
  kernel2->name = weight->name + "_sparse_kernel_2";
  // The dims shrink to the window, which is the size `moved` was built for.
  kernel2->SetRealDim(dims2);
  SetWeightBytes(*kernel2, moved);

  std::shared_ptr<Tensor> zero_bias = MakeAllZeroTensor(*conv.GetBiasInputStrict());
  struct Record {
    std::shared_ptr<Tensor> weight;
    uint32_t h;
    uint32_t w;
    T4<uint32_t> dims;
  };
  // The order matters: the first kernel has to run first because its output feeds the second.
  const Record records[] = {{kernel1, 0, 0, dims}, {kernel2, h0, w0, dims2}};
  KernelPieceInput input{conv.inputs.at(0), nullptr, 0};
  std::shared_ptr<Tensor> partial_sum;
  for (size_t r = 0; r < 2; ++r) {
    const Record& record = records[r];
    // clipped_columns starts at 0, so the first kernel reads the original input, and the second
    // asks for a clip only when its window starts right of column 0.
    if (record.w != input.clipped_columns) {
      KernelPieceInput clipped =
          ClipConvInputForPiece(march, conv, static_cast<int32_t>(record.h), static_cast<int32_t>(record.w));
      if (clipped.slice != nullptr) {
        // The slice goes in ahead of the convolution that reads it. Without a slice, the piece
        // keeps using the unclipped input.
        out.push_back(clipped.slice);
        input = clipped;
      }
    }
    // Tells the piece where its weights lie in the original kernel.
    const Roi region(T4<int32_t>::FromUint64(0, record.h, record.w, 0), record.dims);
    std::shared_ptr<Tensor> weight_slot = record.weight;
    std::shared_ptr<ConvInst> piece =
        pass::MakeConvKernelPart(pass::KernelPartKind::kSparseKernel, conv, region, input.tensor, input.clipped_columns,
                                 weight_slot, r == 0 ? nullptr : partial_sum, *zero_bias, r == 0, r == 1);
    if (piece->outputs.size() != 1) {
      QXDK_INTERNAL_ERROR("inst ", piece->name, " has ", piece->outputs.size(), " outputs");
    }
    // Kept for the next round, where the second piece adds its result to it.
    partial_sum = piece->outputs[0];
    out.push_back(piece);
  }
  return true;
}

}  // namespace qxdk
