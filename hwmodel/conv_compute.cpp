// The convolution unit's arithmetic: grouped, strided, dilated and padded dot products of 16-bit
// operands in wrapping 32-bit sums, with the optional requantisation and thread splitting.
#include "hwmodel/conv_compute.h"

#include <algorithm>
#include <thread>

#include "common/report.h"
#include "hwmodel/conv_kernel.h"

namespace qxdk {

void ConvComputeData::CheckDims() const {
  QXDK_ASSERT(fout_dim <= fout_aligned_dim);
  QXDK_ASSERT(fin_data.size() == fin_aligned_dim.reduceMultiply());
  QXDK_ASSERT(fin_dim <= fin_aligned_dim);
  QXDK_ASSERT(weight_data.size() == weight_aligned_dim.reduceMultiply());
  QXDK_ASSERT(weight_dim <= weight_aligned_dim);
  if (!init_data.empty()) {
    QXDK_ASSERT(init_data.size() == init_aligned_dim.reduceMultiply());
    QXDK_ASSERT(fout_dim <= init_aligned_dim);
  }
  QXDK_ASSERT(group_in_channels > 0);
  QXDK_ASSERT(group_out_channels > 0);
  if (post_process) post_process->Check(fout_dim);
}

namespace {

// Pairwise 16-bit products summed in unsigned 32-bit lanes: the compiler turns the loop into
// multiply-add vector instructions, and the wrapping sum is the scalar one bit for bit whatever
// the order.
inline uint32_t DotProduct(const int16_t* __restrict a, const int16_t* __restrict b, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]));
  }
  return sum;
}

template <typename T>
inline T Narrow(int64_t value) {
  if constexpr (std::is_same_v<T, int4>) {
    const auto low = static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xF);
    return int4{static_cast<int8_t>(low >= 8 ? static_cast<int>(low) - 16 : static_cast<int>(low))};
  } else {
    return static_cast<T>(value);
  }
}

uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
  return T4<uint32_t>(1, 1, 1, value).AlignCeil({1, 1, 1, divisor}).c / divisor;
}

}  // namespace

template <typename T>
void ComputeConv(const ConvComputeData& data, const Roi& roi, std::vector<T>* out) {
  data.CheckDims();
  const uint32_t groups =
      std::min(CeilDiv(data.fout_dim.c, data.group_out_channels), CeilDiv(data.fin_dim.c, data.group_in_channels));
  const T4<uint32_t> begin = roi.coord.ToUnsigned();
  const auto end_of = [&](int32_t b, uint32_t s) { return static_cast<int32_t>(static_cast<int64_t>(b) + s); };
  const T4<uint32_t> end = T4<int32_t>(end_of(roi.coord.n, roi.size.n), end_of(roi.coord.h, roi.size.h),
                                       end_of(roi.coord.w, roi.size.w), end_of(roi.coord.c, roi.size.c))
                               .ToUnsigned();
  const std::vector<int16_t> padding(data.group_in_channels, static_cast<int16_t>(data.pad_value));
  const uint32_t kh_count = data.weight_dim.h;
  const uint32_t kw_count = data.weight_dim.w;
  const T4<uint32_t>& fin = data.fin_aligned_dim;
  const size_t weight_c = data.weight_aligned_dim.c;
  const size_t weight_oc_stride = size_t{data.weight_aligned_dim.h} * data.weight_aligned_dim.w * weight_c;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t oc_begin = std::max(g * data.group_out_channels, begin.c);
    const uint32_t oc_end = std::min(g * data.group_out_channels + data.group_out_channels, end.c);
    if (oc_begin >= oc_end) continue;
    const uint32_t first_in = g * data.group_in_channels;
    const uint32_t cin = std::min({data.group_in_channels, data.weight_dim.c, data.fin_dim.c - first_in});
    // The group's first input channel lies inside the aligned extent; a run past its end is not.
    if (begin.n < end.n) (void)T4<uint32_t>::GetLinearIndex(data.fin_aligned_dim, {end.n - 1, 0, 0, first_in});
    QXDK_CHECK(first_in + cin <= data.fin_aligned_dim.c);
    // With undilated columns and every channel of both operands in the group, the taps of one
    // kernel row are consecutive in the feature and in the weights.
    const bool whole_rows = data.dilation_w == 1 && cin == fin.c && cin == weight_c;
    for (uint32_t n = begin.n; n < end.n; ++n) {
      for (uint32_t h = begin.h; h < end.h; ++h) {
        for (uint32_t w = begin.w; w < end.w; ++w) {
          for (uint32_t oc = oc_begin; oc < oc_end; ++oc) {
            uint32_t acc = 0;
            if (!data.init_data.empty()) {
              acc = static_cast<uint32_t>(
                  data.init_data[T4<uint32_t>::GetLinearIndex(data.init_aligned_dim, {n, h, w, oc})]);
            }
            // The first tap's weight run is checked against its extent; the others follow it in
            // the same output channel's rows, inside the extent that weight_dim <= aligned keeps.
            if (kh_count != 0 && kw_count != 0) {
              (void)T4<uint32_t>::GetLinearIndex(data.weight_aligned_dim, {oc, kh_count - 1, kw_count - 1, 0});
            }
            const int16_t* weight_row = data.weight_data.data() + size_t{oc} * weight_oc_stride;
            for (uint32_t kh = 0; kh < kh_count; ++kh) {
              const uint32_t ih = h * data.stride_h - data.pad_top + kh * data.dilation_h;
              if (whole_rows && ih < data.fin_dim.h) {
                // A kernel row inside the feature: its taps' inputs and weights are one run each.
                const uint32_t first_w = w * data.stride_w - data.pad_left;
                if (first_w < data.fin_dim.w && first_w + kw_count <= data.fin_dim.w) {
                  acc += DotProduct(data.fin_data.data() + ((size_t{n} * fin.h + ih) * fin.w + first_w) * fin.c,
                                    weight_row + size_t{kh} * data.weight_aligned_dim.w * weight_c, kw_count * cin);
                  continue;
                }
              }
              for (uint32_t kw = 0; kw < kw_count; ++kw) {
                const uint32_t iw = w * data.stride_w - data.pad_left + kw * data.dilation_w;
                const int16_t* weight = weight_row + (size_t{kh} * data.weight_aligned_dim.w + kw) * weight_c;
                const int16_t* input = nullptr;
                if (ih < data.fin_dim.h && iw < data.fin_dim.w) {
                  // Inside fin_dim, which lies inside the aligned extent: no further check needed.
                  input = data.fin_data.data() + ((size_t{n} * fin.h + ih) * fin.w + iw) * fin.c + first_in;
                } else if (data.pad_value == 0) {
                  continue;
                } else {
                  input = padding.data();
                }
                acc += DotProduct(input, weight, cin);
              }
            }
            T4<uint32_t> coord(n, h, w, oc);
            int64_t value = static_cast<int32_t>(acc);
            if (data.post_process) value = data.post_process->Compute(coord, static_cast<int32_t>(acc));
            (*out)[T4<uint32_t>::GetLinearIndex(data.fout_aligned_dim, coord)] = Narrow<T>(value);
          }
        }
      }
    }
  }
}

template <typename T>
std::vector<T> ComputeConvParallel(ConvComputeData data, const Roi& roi) {
  data.CheckDims();
  std::vector<T> out(data.fout_aligned_dim.reduceMultiply());
  const uint64_t work = static_cast<uint64_t>(roi.size.reduceMultiply()) *
                        (data.weight_dim.h * data.weight_dim.w * data.group_in_channels);
  const uint32_t in_channels = std::min(data.weight_dim.c, data.group_in_channels);
  data.weight_dim.c = data.group_in_channels = in_channels;
  const uint32_t out_channels = std::min(data.fout_dim.c, data.weight_dim.n);
  data.fout_dim.c = data.weight_dim.n = out_channels;
  const std::vector<Roi> pieces = conv_kernel::SplitConvRegion(roi, work);
  if (pieces.size() <= 1) {
    ComputeConv(data, roi, &out);
    return out;
  }
  // Each piece writes its own outputs; the batch size only bounds how many threads exist at once.
  const size_t at_once = std::max<size_t>(1, std::thread::hardware_concurrency());
  for (size_t first = 0; first < pieces.size(); first += at_once) {
    std::vector<std::thread> workers;
    for (size_t i = first; i < std::min(pieces.size(), first + at_once); ++i) {
      workers.emplace_back([&data, &out, piece = pieces[i]] { ComputeConv(data, piece, &out); });
    }
    for (std::thread& worker : workers) worker.join();
  }
  return out;
}

template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int32_t>*);
template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int16_t>*);
template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int8_t>*);
template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int4>*);
template std::vector<int32_t> ComputeConvParallel(ConvComputeData, const Roi&);
template std::vector<int16_t> ComputeConvParallel(ConvComputeData, const Roi&);
template std::vector<int8_t> ComputeConvParallel(ConvComputeData, const Roi&);
template std::vector<int4> ComputeConvParallel(ConvComputeData, const Roi&);

}  // namespace qxdk
