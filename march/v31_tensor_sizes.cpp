// Second-generation sizes: the reduced load/store alignment, byte strides, SRAM and transfer
// bytes, compressibility and the four-lane compressed image of constant data.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/weight_packet_compression.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/reduced_aligned_extent.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Positions of w and c in the n, h, w, c order of T4, as dim() takes them.
constexpr uint32_t kAxisW = 2;
constexpr uint32_t kAxisC = 3;
// The compressed image keeps one slot per lane; slots and their headers are 128-byte aligned.
constexpr uint32_t kLanes = 4;
constexpr uint32_t kSlotAlignment = 128;
// The stream of a lane starts this far into its slot. CompressTensorData adds one bus_width to the
// longest lane for it, so the layout counts on bus_width being at least this large.
constexpr uint32_t kSlotHeaderBytes = 16;

uint32_t InnermostAxis(uint32_t layout) { return static_cast<uint32_t>(GetLayoutDimOrder(layout)[0]); }

uint32_t ElementBytes(const Tensor& tensor) { return tensor.GetElementBitSize() / 8; }

// Bytes between neighbouring elements along each axis of `dims` in `order_type`, innermost
// first; the innermost step is one element.
T4<uint32_t> ElementStrides(const T4<uint32_t>& dims, uint32_t order_type, uint32_t element_bytes) {
  const std::array<int32_t, 4> inner_first = OrderTypeToDimPermutation(order_type);
  T4<uint32_t> strides;
  uint64_t step = element_bytes;
  for (size_t i = 0; i < 4; ++i) {
    const auto axis = static_cast<uint32_t>(inner_first[i]);
    // The product runs in 64 bits so that the checked cast sees it whole instead of wrapped. With
    // dims (1, 2, 4, 8), 2-byte elements and the order c, w, h, n, the strides are c 2, w 2 x 8 =
    // 16, h 16 x 4 = 64 and n 64 x 2 = 128.
    if (i > 0) step *= dims.dim(static_cast<uint32_t>(inner_first[i - 1]));
    strides.dim(axis) = CheckedCast<uint32_t, uint64_t>(step);
  }
  return strides;
}

bool HasReducedFlag(const TensorAttributes& a) { return a.reduced_alignment_set || a.alternate_reduced_alignment; }

bool IsModelInputOrOutput(const Tensor& tensor) { return tensor.IsModelInput() || tensor.IsModelOutput(); }

// The worst-case bytes of `plain` bytes compressed in four lanes.
uint64_t WorstCaseCompressedBytes(uint64_t plain, uint32_t lane_bytes, uint32_t group_bytes, uint32_t bus) {
  // The plain size must be a whole number of groups in every lane. For 4096 bytes, 32-byte groups
  // that grow to at most 40 and a 16-byte bus, a lane has 1024 / 32 = 32 groups, so 1280 bytes,
  // 1296 with its header and 1408 once rounded to 128; four lanes take 5632.
  const uint64_t groups = DivExactly<uint64_t>(DivExactly<uint64_t>(plain, kLanes), lane_bytes);
  return kLanes * AlignCeil<uint64_t>(AlignCeil<uint64_t>(groups * group_bytes, bus) + bus, kSlotAlignment);
}

}  // namespace

// Rounds only the tail beyond the last full unit, up to a power of two of at least 16 bytes. With
// 1-byte elements and a unit of 256, an extent of 300 is 256 + 44, the tail becomes 64 and the
// result is 320. A tail above half the unit grows to a full unit.
uint32_t ReducedAlignedExtent(const V31Config& config, const Tensor& tensor, uint32_t axis) {
  QXDK_CHECK(axis == kAxisW || axis == kAxisC, "reduced alignment along direction ", axis);
  const Tensor& root = *tensor.GetParentOrSelf();
  const uint32_t element_bytes = ElementBytes(root);
  if (element_bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
  // The extent comes from the root, DDR padding included, so a child gets the same aligned extent
  // as its root.
  const uint64_t extent = static_cast<uint64_t>(root.GetRealDim().dim(axis)) + root.GetDdrPaddingDim().dim(axis);
  const uint64_t bytes = extent * element_bytes;
  const uint32_t unit = config.GetReducedAlignmentUnit();
  uint64_t remainder = bytes % unit;
  if (remainder != 0) {
    // Starting at 16 keeps the rounded size divisible by element widths of 1, 2 and 4 bytes, which
    // the exact division below needs.
    uint64_t rounded = 16;
    while (rounded < remainder) rounded *= 2;
    remainder = rounded;
  }
  return CheckedCast<uint32_t, uint64_t>(DivExactly<uint64_t>(bytes / unit * unit + remainder, element_bytes));
}

uint32_t V31Config::GetReducedAlignmentUnit() const { return march == kMarchV3E ? 128 : 256; }

// Channels per block halve as the element width doubles, so a block holds 4 bytes of channels at
// each width. Any other width gives LAYOUT_NUM, which is no layout of its own; callers compare the
// result with reduced_alignment_layout.
uint32_t V31Config::GetNativeDdrLayout(uint32_t element_bytes) const {
  const bool wide = march != kMarchV3E;
  switch (element_bytes) {
    case 1:
      return wide ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C;
    case 2:
      return wide ? LAYOUT_NHWC_2H32W2C : LAYOUT_NHWC_2H16W2C;
    case 4:
      return wide ? LAYOUT_NHWC_2H32W1C : LAYOUT_NHWC_2H16W1C;
    default:
      return LAYOUT_NUM;
  }
}

bool V31Config::CanReduceLoadStoreAlignment(const Tensor& tensor) const {
  const TensorAttributes& a = *tensor.attributes;
  // Compressed and variable-output tensors are sized by branches of their own in
  // GetTensorSramByteSize, so they never take the reduced extent.
  if (a.tensor_type != kTensorFeature || a.compressed || a.has_variable_output) return false;
  const uint32_t layout = tensor.GetLayout();
  const uint32_t axis = InnermostAxis(layout);
  if (axis != kAxisC && axis != kAxisW) return false;
  // The innermost block extent must be exactly 2048 bits, which is 256 bytes: 256 elements of 8
  // bits or 128 of 16 bits pass, 64 elements of 8 bits do not.
  if (static_cast<uint64_t>(GetLayoutBlockShape(layout).dim(axis)) * tensor.GetElementBitSize() != 2048) return false;
  if (IsModelInputOrOutput(tensor)) {
    const uint32_t order = GetLayoutOrderType(layout);
    if (order != 0 && order != 1 && order != 2) return false;
  }
  return true;
}

T4<uint32_t> V31Config::GetLoadStoreAlignedDim(const Tensor& tensor) const {
  const TensorAttributes& a = *tensor.attributes;
  const T4<uint32_t>& ddr = a.ddr_dim;
  if (a.is_filter_output) return ddr;
  // Only a model input or output that carries a flag is governed by its recorded layout below.
  // Every other tensor is judged by its own layout, and keeps its DDR dims when that cannot be
  // reduced.
  if (!HasReducedFlag(a) || !IsModelInputOrOutput(tensor)) {
    if (!CanReduceLoadStoreAlignment(tensor)) return ddr;
    switch (InnermostAxis(tensor.GetLayout())) {
      case kAxisC:
        return {ddr.n, ddr.h, ddr.w, ReducedAlignedExtent(*this, tensor, kAxisC)};
      case kAxisW:
        return {ddr.n, ddr.h, ReducedAlignedExtent(*this, tensor, kAxisW), ddr.c};
      default:
        ReportErrorAndExit("tensor can reduce load store alignment, but order inside direction is not c or w");
    }
  }
  if (a.reduced_alignment_layout == LAYOUT_NHWC_NATIVE) {
    return {ddr.n, ddr.h, ddr.w, ReducedAlignedExtent(*this, tensor, kAxisC)};
  }
  if (a.reduced_alignment_layout == LAYOUT_NCHW_NATIVE) {
    return {ddr.n, ddr.h, ReducedAlignedExtent(*this, tensor, kAxisW), ddr.c};
  }
  const uint32_t element_bytes = ElementBytes(tensor);
  if (element_bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
  if (a.reduced_alignment_layout != GetNativeDdrLayout(element_bytes)) QXDK_UNREACHABLE("unknown native layout in ddr");
  // The native DDR layout has no rounding along c: the root's real channel count is used as it is,
  // so 3 channels stay 3.
  return {ddr.n, ddr.h, ddr.w, tensor.GetParentOrSelf()->GetRealDim().c};
}

T4<uint32_t> V31Config::GetTensorByteStrides(const Tensor& tensor, bool apply_compression) const {
  const TensorAttributes& a = *tensor.attributes;
  if (HasReducedFlag(a)) {
    const T4<uint32_t> dims = GetLoadStoreAlignedDim(tensor);
    const uint32_t element_bytes = ElementBytes(tensor);
    if (element_bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
    // These two cases are laid out densely in n, h, w, c order, so the innermost stride stays one
    // element and is not replaced by the reduced unit.
    if (a.reduced_alignment_layout == GetNativeDdrLayout(element_bytes) || a.is_filter_output) {
      return ElementStrides(dims, /*order_type=*/0, element_bytes);
    }
    const auto order = static_cast<uint32_t>(tensor.GetDdrLayoutParam());
    T4<uint32_t> strides = ElementStrides(dims, order, element_bytes);
    // The innermost entry is replaced only after the outer strides were built from the element
    // size. For dims (1, 2, 4, 320) of 1-byte elements in order 0 with a unit of 256, w, h and n
    // keep 320, 1280 and 2560, while c changes from 1 to 256.
    strides.dim(order == 0 ? kAxisC : kAxisW) = GetReducedAlignmentUnit();
    return strides;
  }
  if (CanReduceLoadStoreAlignment(tensor)) {
    const auto order = static_cast<uint32_t>(tensor.GetDdrLayoutParam());
    const auto innermost = static_cast<uint32_t>(OrderTypeToDimPermutation(order)[0]);
    if (innermost != kAxisC && innermost != kAxisW) {
      QXDK_INTERNAL_ERROR("tensor can reduce load store alignment, but order inside direction is not c or w");
    }
    T4<uint32_t> strides = ElementStrides(GetLoadStoreAlignedDim(tensor), order, ElementBytes(tensor));
    strides.dim(innermost) = GetReducedAlignmentUnit();
    return strides;
  }
  // The compression choice matters only here; the reduced strides above do not depend on it.
  return MarchConfigCommon::GetTensorByteStrides(tensor, apply_compression);
}

uint32_t V31Config::GetTensorSramByteSize(const Tensor& tensor, bool compressed) const {
  const TensorAttributes& a = *tensor.attributes;
  // A size recorded on the tensor wins outright, and no headers are added to it.
  if (a.sram_byte_size != 0) return a.sram_byte_size;
  const uint64_t bits = tensor.GetElementBitSize();
  const uint64_t plain = DivExactly<uint64_t>(static_cast<uint64_t>(a.ddr_dim.reduceMultiply()) * bits, 8);
  uint64_t data = plain;
  const uint32_t group_bytes = CompressedGroupBytes();
  // Both the caller and the tensor must ask for compression. The order of the branches matters
  // from here on, since a tensor can meet several of these conditions and the first one decides.
  if (compressed && a.compressed) {
    if (compression_mode != 3) QXDK_UNREACHABLE("march does not support this compression mode");
    // Each part is a compressed image of its own with four lanes, headers and rounding, so the sum
    // can exceed the bound for the whole. With the numbers of WorstCaseCompressedBytes, two parts
    // of 2048 bytes take 3072 each, 6144 together, against 5632 for one image of 4096.
    if (tensor.IsRoot() && !a.compressed_parts.empty()) {
      data = 0;
      for (const T4<uint32_t>& part : a.compressed_parts) {
        const uint64_t part_plain = DivExactly<uint64_t>(static_cast<uint64_t>(part.reduceMultiply()) * bits, 8);
        data += WorstCaseCompressedBytes(part_plain, compression_lane_bytes, group_bytes, bus_width);
      }
    } else {
      data = WorstCaseCompressedBytes(plain, compression_lane_bytes, group_bytes, bus_width);
    }
  } else if (a.has_variable_output) {
    const T4<uint32_t> root_aligned = tensor.GetParentOrSelf()->GetAlignedDim();
    data = std::max<uint64_t>(plain, GetVariableOutputByteSize(root_aligned, ElementBytes(tensor)));
  } else if (a.is_filter_output) {
    // The data keeps its plain size; the 16 header bytes per batch are added at the end.
    if (a.header_size != 16) QXDK_INTERNAL_ERROR("The header size of filter's output data should be 16.");
  } else if (a.reduced_alignment_set && !IsModelInputOrOutput(tensor)) {
    // Tested before CanReduceLoadStoreAlignment, so that a flagged tensor inside the model is not
    // shrunk to its reduced extent: it takes the larger of its DDR and aligned sizes.
    data = std::max<uint64_t>(plain,
                              static_cast<uint64_t>(tensor.GetAlignedDim().reduceMultiply()) * ElementBytes(tensor));
  } else if ((a.reduced_alignment_set && IsModelInputOrOutput(tensor)) || CanReduceLoadStoreAlignment(tensor)) {
    data = DivExactly<uint64_t>(static_cast<uint64_t>(GetLoadStoreAlignedDim(tensor).reduceMultiply()) * bits, 8);
  }
  // Most tensors have no header: their aligned extent is not needed.
  const uint64_t headers =
      a.header_size == 0 ? 0 : static_cast<uint64_t>(a.header_size) * tensor.GetParentOrSelf()->GetAlignedDim().n;
  // One header is counted per aligned batch of the root: 16 bytes with 4 batches add 64. The sum
  // is narrowed only here, through the checked cast.
  return CheckedCast<uint32_t, uint64_t>(data + headers);
}

uint32_t V31Config::GetLoadStoreByteSize(const Inst& inst) const {
  const auto* load_store = dynamic_cast<const LoadStoreInst*>(&inst);
  if (load_store == nullptr) QXDK_INTERNAL_ERROR();
  const Tensor& sram_tensor = *load_store->GetSramTensor();
  const Roi whole{{0, 0, 0, 0}, sram_tensor.attributes->ddr_dim};
  // Whatever part of the region lies outside the DDR dims is not counted as transferred.
  const Roi region = load_store->GetSramRoi(*this).Intersect(whole);
  const uint64_t bytes =
      DivExactly<uint64_t>(static_cast<uint64_t>(region.size.reduceMultiply()) * sram_tensor.GetElementBitSize(), 8);
  // A plain transfer moves its bytes; only a compressed one is sized by its worst case.
  if (!sram_tensor.GetParentOrSelf()->attributes->compressed) return CheckedCast<uint32_t, uint64_t>(bytes);
  // Unlike WorstCaseCompressedBytes, this does not round the groups up to the bus first. The two
  // agree as long as bus_width divides the 128-byte slot alignment, because the final rounding
  // then absorbs the difference.
  const uint64_t lane =
      DivExactly<uint64_t>(bytes, uint64_t{kLanes} * compression_lane_bytes) * CompressedGroupBytes() + bus_width;
  return CheckedCast<uint32_t, uint64_t>(AlignCeil<uint64_t>(lane, kSlotAlignment) * kLanes);
}

// Splits every block into four quarters, gathers quarter k of all blocks into lane k, compresses
// the lanes separately and writes them into four slots of equal size. Returns the bytes of all
// slots together. The size must be a whole number of blocks, and a block must divide by four.
uint32_t V31Config::CompressTensorData(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t capacity,
                                       uint32_t parameter, const Tensor& tensor) const {
  const uint32_t block_bytes = TensorBlockUnits(tensor, *this) * slice_word;
  const uint32_t quarter = DivExactly<uint32_t>(block_bytes, kLanes);
  const uint32_t blocks = DivExactly<uint32_t>(size, block_bytes);
  const uint32_t lane_plain = size / kLanes;
  // Room for the largest packet form (header, map and 8-bit values) and the rounding up to the bus
  // width; not the capacity, which for a parameter image is the rest of the whole image.
  const uint64_t worst =
      (static_cast<uint64_t>(lane_plain) / compression_lane_bytes + 1) * (5 + compression_lane_bytes * 9) / 8 + 8;
  std::array<std::vector<uint8_t>, kLanes> lanes;
  std::array<uint32_t, kLanes> lengths{};
  uint32_t largest = 0;
  // One buffer serves all lanes: blocks x quarter equals lane_plain, so each pass overwrites it
  // completely.
  std::vector<int8_t> plain(lane_plain, 0);
  for (uint32_t k = 0; k < kLanes; ++k) {
    for (uint32_t j = 0; j < blocks; ++j) {
      // With blocks of 128 bytes the quarter is 32, and lane 1 gathers bytes 32 to 63, 160 to 191
      // and so on.
      std::memcpy(plain.data() + static_cast<size_t>(j) * quarter,
                  data + static_cast<size_t>(j) * block_bytes + static_cast<size_t>(k) * quarter, quarter);
    }
    // The zero fill matters beyond the compressor: the bytes between its result and the
    // bus-aligned length are copied out as padding.
    lanes[k].assign(worst, 0);
    const uint32_t written =
        CompressWeightPackets(plain.data(), lane_plain, compression_lane_bytes, parameter, lanes[k].data());
    lengths[k] = AlignCeil<uint32_t>(written, bus_width);
    if (lengths[k] > capacity) {
      QXDK_INTERNAL_ERROR("compressed lane buffer is not enough for tensor ", tensor.GetDescription(), " lane ", k);
    }
    largest = std::max(largest, lengths[k]);
  }
  // The slot size follows from the longest lane, so it is known only after all lanes are
  // compressed, and nothing is written to the output before the capacity check. Lanes of 304, 160,
  // 320 and 96 bytes on a 16-byte bus give 320 + 16 = 336, rounded to 384, and 1536 in total.
  const uint64_t slot = AlignCeil<uint64_t>(static_cast<uint64_t>(largest) + bus_width, kSlotAlignment);
  const uint64_t total = kLanes * slot;
  if (capacity < total) {
    QXDK_INTERNAL_ERROR("buffer size for compressed data of tensor ", tensor.GetDescription(), " is not enough. ",
                        capacity, " < ", total);
  }
  for (uint32_t k = 0; k < kLanes; ++k) {
    uint8_t* at = out + k * slot;
    const uint32_t units = lengths[k] / 16;
    // The header starts with the padded lane length in 16-byte units, lowest byte first: 320 bytes
    // are stored as 20, 0, 0, 0. The rest of the header and the slot's tail keep what the output
    // buffer held.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(units >> (8 * i));
    std::memcpy(at + kSlotHeaderBytes, lanes[k].data(), lengths[k]);
  }
  return static_cast<uint32_t>(total);
}

// Only narrows the common answer: a refusal there is final, and the checks below can add refusals
// but never lift one.
bool V31Config::IsCompressible(const Tensor& tensor, bool honour_ratio, bool explain) const {
  if (!MarchConfigCommon::IsCompressible(tensor, honour_ratio, explain)) return false;
  // The pieces of a concat written in place and the concat itself share one DDR image, which
  // their stores fill piece by piece: none of them can be a compressed stream of its own.
  const TensorAttributes& a = *tensor.attributes;
  // A piece knows its concat through view_root, and the concat knows its pieces through
  // view_pieces; either link marks the tensor.
  const bool in_place_view = !a.view_root.expired() || !a.view_pieces.empty();
  if (in_place_view && (tensor.SharesDdr() || tensor.HasDdrSharers())) return false;
  // A layout block of no whole number of words (a native layout, in which the CPU's operators
  // write their lists) is no compressed stream.
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout(), /*without_pe=*/true);
  const uint64_t block_bits = uint64_t{block.n} * block.h * block.w * block.c * tensor.GetElementBitSize();
  if (block_bits % (uint64_t{8} * slice_word) != 0) return false;
  const uint32_t words = GetBlockSizeInWords(tensor.GetLayout(), tensor.GetElementBitSize());
  // Features are held to blocks of exactly 32 words, while other tensors may also have blocks of 8
  // or 16.
  if (tensor.GetTensorType() == kTensorFeature) return words == 32;
  return words == 8 || words == 16 || words == 32;
}

}  // namespace qxdk
