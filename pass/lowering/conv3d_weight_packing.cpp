// Conv3d weights laid out for the per-depth-slice convolutions of the second generation.
#include "pass/lowering/conv3d_weight_packing.h"

#include <map>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor_data.h"

namespace qxdk::pass {
namespace {

using WindowKey = std::pair<int32_t, uint32_t>;

// Where the weight taps of one depth window go in its block.
struct Window {
  // Equal keys mean the same taps at the same lead, which is what lets several depths share one
  // block.
  WindowKey key;
  int32_t lead = 0;         // first tap channel inside the block
  uint32_t tap_offset = 0;  // first weight channel used (the taps facing the padding are skipped)
  uint32_t width = 0;       // weight channels used
  int32_t block = 0;        // block size: lead + width rounded up to the alignment
};

// Traces output depth slice `d` back to the input channels it reads and clips them to the tensor.
// With alignment 16, a region from channel 40 with 24 channels inside gives lead 8, width 24 and
// block 32. One from channel -16 with 28 channels inside gives lead 0, tap offset 16, width 28 and
// block 32.
Window FindWindow(const Conv3dInst& conv, const Tensor& input, const T4<uint32_t>& output_dims, uint32_t so,
                  uint32_t co, uint32_t d, uint32_t alignment) {
  const Roi out(T4<int32_t>::FromUint64(0, 0, 0, static_cast<uint64_t>(d) * so),
                T4<uint32_t>(output_dims.n, output_dims.h, output_dims.w, co));
  const Roi r = conv.InferInputRoisBackward({out}).at(0);
  const Roi q = r.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), input.GetRealDim()));
  const int32_t rc = r.coord.c;
  Window w;
  const int32_t remainder = rc - AlignDown(rc, alignment);
  // A start at or before channel 0 is kept as it is, because it decides how many taps are skipped.
  // A positive start matters only by its distance from the alignment boundary, so starts 8 and 40
  // give the same first entry at alignment 16.
  w.key.first = rc <= 0 ? rc : remainder;
  // For a negative start the skipped taps are added back, so the 28 channels from -16 are keyed as
  // 44. The width can still be recovered from the two entries.
  w.key.second = rc >= 0 ? q.size.c : q.size.c - static_cast<uint32_t>(rc);
  w.lead = rc < 0 ? 0 : remainder;
  w.tap_offset = rc < 0 ? static_cast<uint32_t>(-rc) : 0;
  w.width = q.size.c;
  w.block = AlignCeil<int32_t>(w.lead + static_cast<int32_t>(w.width), alignment);
  return w;
}

// The reference points into the weight's own storage, so callers must finish reading it before
// they replace the data with SetData.
const std::vector<int8_t>& Int8Data(const Tensor& weight) {
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  return weight.GetData<int8_t>();
}

// Only the stride gets the padded channel count; the dimension vector keeps the real one. A vector
// with fewer than five entries makes at(4) throw.
void SetStrideWithChannels(Tensor& weight, uint32_t channels) {
  if (!weight.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  std::vector<uint32_t> stride = weight.attributes->real_dim_vector;
  stride.at(4) = channels;
  weight.SetDimVectorStride(stride);
}

}  // namespace

// Depth 8, pad 1, kernel 3, dilation 1 and stride 2 give (8 + 2 - 2 - 1) / 2 + 1 = 4, as the
// division rounds down.
uint32_t Conv3dOutputDepth(const Conv3dInst& conv) {
  const uint32_t depth = conv.conv3d_params_[2];
  return (depth + 2 * conv.pad_d_ - (conv.kernel_d_ - 1) * conv.dilation_d_ - 1) / conv.stride_d_ + 1;
}

void ReformatConv3dWeight(const Conv3dInst& conv, Tensor& weight) {
  if (weight.HasChannelPadding()) QXDK_INTERNAL_ERROR(conv.name, " weight has be format");
  const std::vector<int8_t>& data = Int8Data(weight);
  const uint32_t cs = conv.GetInputChannelStride();
  const uint32_t cg = DivExactly(cs, conv.depth_factor_);
  const T4<uint32_t> w = weight.GetRealDim();
  const T4<uint32_t> spread{w.n, w.h, w.w, conv.kernel_d_ * cg};
  std::vector<int8_t> result(spread.reduceMultiply(), 0);
  if (result.size() < data.size()) QXDK_INTERNAL_ERROR(conv.name, ": Invalid weight size");
  const uint32_t ci = conv.conv3d_params_[3];
  for (uint32_t t = 0; t < conv.kernel_d_; ++t) {
    const T4<uint32_t> size{w.n, w.h, w.w, ci};
    const std::vector<int8_t> taps =
        GetRoiData(data, w, Roi(T4<int32_t>::FromUint64(0, 0, 0, static_cast<uint64_t>(t) * ci), size));
    // Taps lie `ci` channels apart in the source and `cs` apart in the result. With 12 real
    // channels and a stride of 16, tap 1 moves from channels 12-23 to 16-27, and 28-31 stay zero.
    SetRoiData(result, taps, spread, Roi(T4<int32_t>::FromUint64(0, 0, 0, static_cast<uint64_t>(t) * cs), size));
  }
  const T4<uint32_t> e = weight.extra_alignment;
  weight.ResetRealDim(spread);
  weight.SetAlignedDim({w.n + e.n, w.h + e.h, w.w + e.w, spread.c});
  weight.SetDdrDim(weight.GetAlignedDim());
  weight.SetData(std::move(result));
  SetStrideWithChannels(weight, DivExactly(cs, conv.depth_factor_));
}

void PackConv3dWeightWindows(Conv3dInst& conv, const Tensor& input, const T4<uint32_t>& output_dims, Tensor& weight,
                             uint32_t alignment) {
  const uint32_t so = conv.GetOutputChannelStride();
  const uint32_t co = conv.conv3d_params_[4];
  const uint32_t depth_out = Conv3dOutputDepth(conv);
  std::vector<Window> windows;
  windows.reserve(depth_out);
  std::map<WindowKey, bool> seen;
  int64_t total = 0;
  for (uint32_t d = 0; d < depth_out; ++d) {
    windows.push_back(FindWindow(conv, input, output_dims, so, co, d, alignment));
    // A block is counted on the first sight of its key only, matching the skip in the copy loop
    // below, so `total` is the exact channel count written there.
    if (seen.emplace(windows.back().key, true).second) total += windows.back().block;
  }
  const std::vector<int8_t>& data = Int8Data(weight);
  const T4<uint32_t> w = weight.GetRealDim();
  const T4<uint32_t> packed_dims{w.n, w.h, w.w, static_cast<uint32_t>(total)};
  std::vector<int8_t> packed(packed_dims.reduceMultiply(), 0);
  std::map<WindowKey, int32_t> offsets;
  int32_t cursor = 0;
  for (const Window& window : windows) {
    if (offsets.count(window.key) != 0) continue;
    const T4<uint32_t> size{w.n, w.h, w.w, window.width};
    const std::vector<int8_t> taps =
        GetRoiData(data, w, Roi(T4<int32_t>::FromUint64(0, 0, 0, window.tap_offset), size));
    if (static_cast<int64_t>(cursor) + window.lead + window.width > total) {
      QXDK_INTERNAL_ERROR("Conv3d preprocess error");
    }
    // Channels before the lead and after the taps keep the zeros of the initial fill. As each
    // block is a multiple of the alignment and the cursor starts at 0, the recorded offsets are
    // aligned too: blocks of 32 and 48 start at 0 and 32, for a total of 80.
    SetRoiData(packed, taps, packed_dims, Roi(T4<int32_t>(0, 0, 0, cursor + window.lead), size));
    offsets[window.key] = cursor;
    cursor += window.block;
  }
  // With no output depth there are no windows, and both the weight and the convolution's map are
  // left untouched.
  if (offsets.empty()) return;
  weight.ResetRealDim(packed_dims);
  weight.SetAlignedDim(packed_dims.AlignCeil(weight.GetMinAlignment()));
  weight.SetDdrDim(weight.GetAlignedDim());
  weight.SetData(std::move(packed));
  conv.conv3d_map_ = std::move(offsets);
}

}  // namespace qxdk::pass
