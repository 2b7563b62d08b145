// Second-generation weight reordering: a natural weight (N, KH, KW, C) to its KCP image in a
// weight layout (kernel positions along W in snake order, dense or 2-of-4 sparse blocks) and back.
#include "march/v31_weight_reorder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/native_layout_conversion.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "inst/tensor_data.h"
#include "march/conv_perf.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// The sparse weight layout keeps two values of every four channels and a 2-bit index per value.
constexpr uint32_t kSparseGroup = 4;

// Position k of the snake order of a kh x kw piece: columns left to right, rows down in even
// columns and up in odd ones, so that neighbouring positions stay neighbours in the kernel.
std::pair<uint32_t, uint32_t> SnakePosition(uint32_t k, uint32_t kh) {
  // With kh = 3, k = 2 gives row 2 of column 0 and k = 3 gives row 3 - 1 - 0 = 2 of column 1, so
  // the walk steps sideways at the bottom edge and climbs from there. Writing and reading both go
  // through this function, which keeps the two directions inverse to each other.
  const uint32_t col = k / kh;
  const uint32_t r = k % kh;
  return {col % 2 == 0 ? r : kh - 1 - r, col};
}

// Where each kernel piece starts along the KCP W axis, and the padded W extent.
struct KcpColumns {
  std::vector<uint32_t> starts;
  uint32_t width = 0;
};

KcpColumns GetKcpColumns(const ConvKernelPieces& pieces, uint32_t block_w) {
  KcpColumns columns;
  for (const auto& [ph, pw] : pieces.pieces) {
    // The start is recorded before the width grows, and each piece is padded on its own, so no W
    // block mixes positions of two pieces. Pieces of 9 and 3 positions with block_w = 2 start at 0
    // and 10 and give a width of 10 + 4 = 14.
    columns.starts.push_back(columns.width);
    columns.width += AlignCeil(ph * pw, block_w);
  }
  return columns;
}

// Visits the flat KCP tensor (n, w, c over `dims`) in the dense block order of `block`.
template <typename F>
void ForEachDenseByte(const T4<uint32_t>& dims, const T4<uint32_t>& block, F&& visit) {
  // W is walked in one run without cutting it by block.w: it is the outermost axis inside a block
  // and blocks follow each other along W, so the cut would not change the order. The index leaves
  // H out because a KCP tensor has H = 1. N and C must be multiples of the block, or the index
  // runs past the tensor.
  for (uint32_t n0 = 0; n0 < dims.n; n0 += block.n) {
    for (uint32_t c0 = 0; c0 < dims.c; c0 += block.c) {
      for (uint32_t w = 0; w < dims.w; ++w) {
        for (uint32_t n = n0; n < n0 + block.n; ++n) {
          for (uint32_t c = c0; c < c0 + block.c; ++c) visit((static_cast<size_t>(n) * dims.w + w) * dims.c + c);
        }
      }
    }
  }
}

// Visits the sparse blocks in order: (block number, n0, w0, c0).
template <typename F>
void ForEachSparseBlock(const T4<uint32_t>& dims, const T4<uint32_t>& block, F&& visit) {
  // Blocks are numbered along W first, then C, then N. Packing and unpacking find a block's bytes
  // from this number alone, so a change of loop order here moves the blocks for both.
  uint64_t b = 0;
  for (uint32_t n0 = 0; n0 < dims.n; n0 += block.n) {
    for (uint32_t c0 = 0; c0 < dims.c; c0 += block.c) {
      for (uint32_t w0 = 0; w0 < dims.w; w0 += block.w) visit(b++, n0, w0, c0);
    }
  }
}

void StoreWord(uint8_t* at, uint32_t word) {
  // The bytes are written lowest first by shifting, so the image does not depend on the byte order
  // of the host. LoadWord reads them back the same way.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(word >> (8 * i));
}
uint32_t LoadWord(const uint8_t* at) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(at[i]) << (8 * i);
  return word;
}

std::vector<int8_t> PackSparseImage(const std::vector<int8_t>& flat, const T4<uint32_t>& dims,
                                    const T4<uint32_t>& block) {
  if (block.c % kSparseGroup != 0) QXDK_INTERNAL_ERROR("pack_c value illegal, must align to c_interval");
  // A sparse block keeps the footprint of the dense one, which is why the image is as large as the
  // flat tensor. The first half holds the kept values, the indices follow from k_bytes / 2, and
  // the remainder stays zero. A block of 256 bytes has 128 values, then 128 * 2 bits = 8 words in
  // bytes 128 to 159.
  const uint32_t k_bytes = block.n * block.w * block.c;
  std::vector<int8_t> image(flat.size(), 0);
  auto* out = reinterpret_cast<uint8_t*>(image.data());
  ForEachSparseBlock(dims, block, [&](uint64_t b, uint32_t n0, uint32_t w0, uint32_t c0) {
    uint8_t* base = out + b * k_bytes;
    std::vector<uint32_t> words(k_bytes / 32, 0);
    uint32_t v = 0;
    uint32_t p = 0;
    // A value's place in the block follows only from this nesting: W, then N, then groups of four
    // channels. UnpackSparseImage has to walk in the same order, since nothing in the image
    // records which group a value came from.
    for (uint32_t w = w0; w < w0 + block.w; ++w) {
      for (uint32_t n = n0; n < n0 + block.n; ++n) {
        for (uint32_t g = c0; g < c0 + block.c; g += kSparseGroup) {
          uint32_t dropped = 0;
          for (uint32_t j = 0; j < kSparseGroup; ++j) {
            const int8_t x = flat[(static_cast<size_t>(n) * dims.w + w) * dims.c + g + j];
            // Only the first two zeros of a group are dropped; a further zero is stored like any
            // other value, so that a valid group yields exactly two. The group (0, 5, 0, 0) drops
            // channels 0 and 2 and stores 5 with index 1 and 0 with index 3.
            if (x == 0 && dropped < 2) {
              ++dropped;
              continue;
            }
            base[v++] = static_cast<uint8_t>(x);
            // The bit position p is even and 32 is a multiple of two, so an index does not
            // straddle two words. Value 17 of a block has p = 34 and lands in bits 2 and 3 of word
            // 1.
            words.at(p / 32) |= j << (p % 32);
            p += 2;
          }
          // Fewer than two zeros means that more than two values would have to be kept, which the
          // format has no room for. A group such as (1, 2, 3, 0) is therefore rejected instead of
          // losing a weight.
          if (dropped != 2) QXDK_INTERNAL_ERROR("illegal sparse weight");
        }
      }
    }
    for (size_t i = 0; i < words.size(); ++i) StoreWord(base + k_bytes / 2 + 4 * i, words[i]);
  });
  return image;
}

std::vector<int8_t> UnpackSparseImage(const std::vector<int8_t>& image, const T4<uint32_t>& dims,
                                      const T4<uint32_t>& block) {
  if (block.c % kSparseGroup != 0) QXDK_INTERNAL_ERROR("pack_c value illegal, must align to sparse_c_interval");
  const uint32_t k_bytes = block.n * block.w * block.c;
  // Starting from zero restores the dropped channels: the loops below write only the two kept
  // values of each group.
  std::vector<int8_t> flat(image.size(), 0);
  const auto* in = reinterpret_cast<const uint8_t*>(image.data());
  ForEachSparseBlock(dims, block, [&](uint64_t b, uint32_t n0, uint32_t w0, uint32_t c0) {
    const uint8_t* base = in + b * k_bytes;
    uint32_t t = 0;
    for (uint32_t w = w0; w < w0 + block.w; ++w) {
      for (uint32_t n = n0; n < n0 + block.n; ++n) {
        for (uint32_t g = c0; g < c0 + block.c; g += kSparseGroup) {
          // The counter t runs over the values of the whole block, not of the group, and gives
          // both the value's byte and its index at bit 2 * t. For t = 17 that is word 34 / 32 = 1,
          // shifted by 34 % 32 = 2.
          for (int kept = 0; kept < 2; ++kept, ++t) {
            const uint32_t word = LoadWord(base + k_bytes / 2 + 4 * ((2 * t) / 32));
            const uint32_t j = (word >> ((2 * t) % 32)) & 3;
            flat[(static_cast<size_t>(n) * dims.w + w) * dims.c + g + j] = static_cast<int8_t>(base[t]);
          }
        }
      }
    }
  });
  return flat;
}

// The series alone decides between the sparse and the dense form, for writing as well as reading,
// so an image is read back in the form it was written in.
bool IsSparseSeries(uint32_t series) { return series == V31Config::L_32N_8C; }

}  // namespace

// Builds the image in two steps: the natural weight is first spread into a flat KCP tensor with
// snake-ordered kernel positions along W, then that tensor is cut into dense or sparse blocks. The
// channels in dims and channel_alignment count bytes, so int4 weights must be packed before the
// call.
KcpImage BuildKcpImage(const std::vector<int8_t>& source, const T4<uint32_t>& dims, const T4<uint32_t>& block,
                       uint32_t channel_alignment, bool sparse) {
  QXDK_CHECK(source.size() == dims.reduceMultiply());
  const ConvKernelPieces pieces = SplitConvKernel(dims.h, dims.w);
  const KcpColumns columns = GetKcpColumns(pieces, block.w);
  const T4<uint32_t> kcp(AlignCeil(dims.n, block.n), 1, columns.width, AlignCeil(dims.c, channel_alignment));
  // Padding kernels, positions and channels are zeros from here on. An all-zero group also
  // satisfies the sparse packing: it drops channels 0 and 1 and keeps zeros with indices 2 and 3.
  std::vector<int8_t> flat(kcp.reduceMultiply(), 0);
  for (size_t i = 0; i < pieces.pieces.size(); ++i) {
    const auto [ph, pw] = pieces.pieces[i];
    const auto [oh, ow] = pieces.offsets[i];
    for (uint32_t n = 0; n < dims.n; ++n) {
      for (uint32_t k = 0; k < ph * pw; ++k) {
        const auto [row, col] = SnakePosition(k, ph);
        const size_t from = ((static_cast<size_t>(n) * dims.h + oh + row) * dims.w + ow + col) * dims.c;
        const size_t to = (static_cast<size_t>(n) * kcp.w + columns.starts[i] + k) * kcp.c;
        // Channels stay contiguous on both sides, so one copy moves a whole kernel position. Only
        // dims.c bytes are copied, and the rest of the kcp.c channels keep their zero padding.
        std::memcpy(&flat[to], &source[from], dims.c);
      }
    }
  }
  KcpImage image{kcp, {}};
  if (sparse) {
    image.bytes = PackSparseImage(flat, kcp, block);
  } else {
    // ForEachDenseByte's order, a block's channels at a time: they lie side by side in the image.
    image.bytes.resize(flat.size());
    int8_t* out = image.bytes.data();
    for (uint32_t n0 = 0; n0 < kcp.n; n0 += block.n) {
      for (uint32_t c0 = 0; c0 < kcp.c; c0 += block.c) {
        for (uint32_t w = 0; w < kcp.w; ++w) {
          for (uint32_t n = n0; n < n0 + block.n; ++n) {
            const size_t from = (static_cast<size_t>(n) * kcp.w + w) * kcp.c + c0;
            // Both ends are tested before the copy, as either can be the first to overrun. With
            // kcp.c = 12 and block.c = 8, the second channel block would reach into the next
            // position while still inside flat; the output then fills up early and stops the loop.
            if (from + block.c > flat.size() || out + block.c > image.bytes.data() + image.bytes.size()) {
              QXDK_INTERNAL_ERROR("the reordered weight's blocks do not tile it");
            }
            std::memcpy(out, flat.data() + from, block.c);
            out += block.c;
          }
        }
      }
    }
    if (out != image.bytes.data() + image.bytes.size())
      QXDK_INTERNAL_ERROR("the reordered weight's blocks do not tile it");
  }
  return image;
}

// Inverse of BuildKcpImage: the blocks are undone into the flat KCP tensor, then each kernel
// position is copied back to its row and column. The pieces and column starts are recomputed from
// dims, so dims must have the kernel size the image was built with.
std::vector<int8_t> ReadKcpImage(const std::vector<int8_t>& image, const T4<uint32_t>& kcp_dims,
                                 const T4<uint32_t>& block, bool sparse, const T4<uint32_t>& dims) {
  if (kcp_dims.n % block.n != 0) QXDK_INTERNAL_ERROR("invalid reordered weight, n-dim must align to block dim");
  if (kcp_dims.w % block.w != 0) QXDK_INTERNAL_ERROR("invalid reordered weight, w-dim must align to block dim");
  if (kcp_dims.c % block.c != 0) QXDK_INTERNAL_ERROR("invalid reordered weight, c-dim must align to block dim");
  if (kcp_dims.h != 1) QXDK_INTERNAL_ERROR("invalid reordered weight, h-dim must be 1");
  QXDK_CHECK(image.size() == kcp_dims.reduceMultiply());
  std::vector<int8_t> flat;
  if (sparse) {
    flat = UnpackSparseImage(image, kcp_dims, block);
  } else {
    flat.assign(image.size(), 0);
    size_t i = 0;
    ForEachDenseByte(kcp_dims, block, [&](size_t index) { flat[index] = image[i++]; });
  }
  const ConvKernelPieces pieces = SplitConvKernel(dims.h, dims.w);
  const KcpColumns columns = GetKcpColumns(pieces, block.w);
  // The image may be larger than the natural weight because of its padding, but not smaller; this
  // keeps the copies below inside flat. The padding is left behind.
  QXDK_CHECK(dims.n <= kcp_dims.n && dims.c <= kcp_dims.c && columns.width <= kcp_dims.w);
  std::vector<int8_t> natural(dims.reduceMultiply(), 0);
  for (size_t i = 0; i < pieces.pieces.size(); ++i) {
    const auto [ph, pw] = pieces.pieces[i];
    const auto [oh, ow] = pieces.offsets[i];
    for (uint32_t n = 0; n < dims.n; ++n) {
      for (uint32_t k = 0; k < ph * pw; ++k) {
        const auto [row, col] = SnakePosition(k, ph);
        const size_t from = (static_cast<size_t>(n) * kcp_dims.w + columns.starts[i] + k) * kcp_dims.c;
        const size_t to = ((static_cast<size_t>(n) * dims.h + oh + row) * dims.w + ow + col) * dims.c;
        std::memcpy(natural.data() + to, &flat[from], dims.c);
      }
    }
  }
  return natural;
}

// On return dims->c counts packed bytes instead of values. Each kernel position is padded to an
// even channel count by itself, so that it begins on a byte boundary: 5 channels become 6 values
// in 3 bytes.
std::vector<int8_t> PackInt4Weight(const std::vector<int4>& values, T4<uint32_t>* dims) {
  const uint32_t c_even = AlignCeil(dims->c, 2);
  const size_t positions = static_cast<size_t>(dims->n) * dims->h * dims->w;
  QXDK_CHECK(values.size() == positions * dims->c);
  std::vector<uint8_t> padded(positions * c_even, 0);
  for (size_t i = 0; i < positions; ++i) {
    for (uint32_t c = 0; c < dims->c; ++c) padded[i * c_even + c] = static_cast<uint8_t>(values[i * dims->c + c].value);
  }
  // The loop above still needs the count of values to index the source, so dims changes only after
  // it.
  dims->c = DivExactly(c_even, 2);
  std::vector<int8_t> packed(positions * dims->c);
  PackInt4(padded.data(), reinterpret_cast<uint8_t*>(packed.data()), padded.size());
  return packed;
}

// Here dims.c counts int4 values, unlike the dims PackInt4Weight leaves behind. For 5 channels, 3
// bytes are expected per position, 6 values are unpacked and the sixth, the padding, is not
// copied.
std::vector<int8_t> UnpackInt4Weight(const std::vector<int8_t>& packed, const T4<uint32_t>& dims) {
  const uint32_t packed_c = AlignCeil(dims.c, 2) / 2;
  const size_t positions = static_cast<size_t>(dims.n) * dims.h * dims.w;
  QXDK_CHECK(packed.size() == positions * packed_c);
  std::vector<int8_t> values(positions * packed_c * 2);
  UnpackInt4(reinterpret_cast<const uint8_t*>(packed.data()), values.data(), values.size());
  std::vector<int8_t> natural(positions * dims.c);
  for (size_t i = 0; i < positions; ++i) {
    std::memcpy(natural.data() + i * dims.c, values.data() + i * packed_c * 2, dims.c);
  }
  return natural;
}

std::shared_ptr<Tensor> V31Config::CreateReorderedWeightTensor(const std::shared_ptr<Tensor>& weight,
                                                               uint32_t feature_layout, bool feature_4bit,
                                                               bool depthwise) const {
  const uint32_t layout = weight->GetLayout();
  const uint32_t series = GetFeatureLayoutSeries(layout);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  T4<uint32_t> feature_block = GetLayoutBlockShape(feature_layout);
  if (feature_4bit) feature_block.c = DivExactly(feature_block.c, 2);
  // The alignment is the weight block's C rounded up to a multiple of the feature block's C: 8
  // against 16 gives 16. A depthwise weight ignores the feature block and is padded only to its
  // own.
  const uint32_t channel_alignment = depthwise ? block.c : AlignCeil(block.c, feature_block.c);

  // The source as bytes: int8 values, or int4 values packed two to a byte.
  std::vector<int8_t> source;
  T4<uint32_t> dims;
  const uint32_t element_type = weight->GetElementType();
  if (element_type == ELEMENT_TYPE_INT8) {
    dims = weight->GetRealDim();
    source = weight->GetData<int8_t>();
  } else if (element_type == ELEMENT_TYPE_INT4) {
    dims = weight->GetRealDim();
    // From here on dims.c is in bytes, so the reordering below handles int4 weights as int8 ones
    // with half the channels, rounded up.
    source = PackInt4Weight(weight->GetData<int4>(), &dims);
  } else {
    ReportUnsupportedModel("unexpected weight element type");
  }

  // The new tensor's marks first: a weight that is already rigid, or already made from another,
  // stops before any work is done.
  std::shared_ptr<Tensor> reordered = weight->Clone();
  reordered->DetachFromParent();
  reordered->name = "reordered_" + weight->name + "_in_kcp_layout";
  reordered->MarkRigid();
  if (reordered->attributes->rigid_weight_source != nullptr) QXDK_INTERNAL_ERROR("set rigid weight from twice?");
  reordered->attributes->rigid_weight_source = weight;

  const KcpImage image = BuildKcpImage(source, dims, block, channel_alignment, IsSparseSeries(series));
  std::vector<int8_t> native(image.bytes.size());
  if (ConvertLayoutToNative(native.data(), image.bytes.data(), layout, ELEMENT_TYPE_INT8, image.dims) != 0) {
    QXDK_INTERNAL_ERROR("cannot convert the reordered weight ", weight->name, " to the native layout");
  }
  reordered->SetRealDim(image.dims);
  // The data is now a byte image even when the source was int4. The element type has to match the
  // byte dims, and the int4 values that belong to the source are dropped from the clone.
  reordered->attributes->element_type = ELEMENT_TYPE_INT8;
  reordered->attributes->int4_data.clear();
  reordered->SetData(std::move(native));
  // An axis without a minimum alignment (0) is not rounded.
  T4<uint32_t> alignment = reordered->GetMinAlignment();
  for (uint32_t d = 0; d < 4; ++d) alignment.dim(d) = std::max(alignment.dim(d), 1u);
  const T4<uint32_t> aligned = image.dims.AlignCeil(alignment);
  reordered->SetAlignedDim(aligned);
  reordered->SetDdrDim(aligned);
  // One shift stands for every channel of the reordered weight: it is no longer quantised per
  // channel, whatever the weight it was made from was.
  reordered->SetShift(0);
  reordered->attributes->per_channel_quanti = false;
  return reordered;
}

// Undoes the two last steps of CreateReorderedWeightTensor in reverse: native data goes back to
// the layout's block order, then to the natural order. The channels of dims count bytes, so the
// result for an int4 weight is still packed.
void V31Config::ReorderAlignedWeightData(const std::vector<int8_t>& kcp_data, const T4<uint32_t>& kcp_dims,
                                         uint32_t layout, const T4<uint32_t>& dims,
                                         std::vector<int8_t>* natural) const {
  QXDK_CHECK(kcp_data.size() == kcp_dims.reduceMultiply());
  std::vector<int8_t> image(kcp_data.size());
  if (ConvertLayoutFromNative(image.data(), layout, kcp_data.data(), ELEMENT_TYPE_INT8, kcp_dims) != 0) {
    QXDK_INTERNAL_ERROR("cannot convert reordered weight data into layout ", layout);
  }
  *natural =
      ReadKcpImage(image, kcp_dims, GetLayoutBlockShape(layout), IsSparseSeries(GetFeatureLayoutSeries(layout)), dims);
}

void V31Config::ReorderWeightData(const std::vector<uint8_t>& kcp_data, const T4<uint32_t>& kcp_dims, uint32_t layout,
                                  const T4<uint32_t>& dims, std::vector<int8_t>* natural) const {
  std::vector<int8_t> packed;
  // For an int4 weight the byte-wise path runs with packed channels, 5 values becoming 3 bytes,
  // and the real channel count is used only when unpacking afterwards.
  ReorderAlignedWeightData(std::vector<int8_t>(kcp_data.begin(), kcp_data.end()), kcp_dims, layout,
                           T4<uint32_t>(dims.n, dims.h, dims.w, AlignCeil(dims.c, 2) / 2), &packed);
  *natural = UnpackInt4Weight(packed, dims);
}

}  // namespace qxdk
