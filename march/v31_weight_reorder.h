// The KCP image of a second-generation convolution weight, as it lies in device memory: kernel
// positions of every output channel side by side along W (each kernel piece in snake order),
// N and C padded to the weight layout's block, in that layout's blocks, dense or 2-of-4 sparse.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "inst/tensor_data.h"

namespace qxdk {

/// The image and its dims (N', 1, W', C').
struct KcpImage {
  T4<uint32_t> dims;
  std::vector<int8_t> bytes;
};

/// The image of `source` (dense N, KH, KW, C bytes over `dims`) for the layout block `block`, with
/// C padded to `channel_alignment`; `sparse` selects the 2-of-4 form.
KcpImage BuildKcpImage(const std::vector<int8_t>& source, const T4<uint32_t>& dims, const T4<uint32_t>& block,
                       uint32_t channel_alignment, bool sparse);

/// The natural bytes (N, KH, KW, C of `dims`) of an image of `kcp_dims`; the padding is dropped.
std::vector<int8_t> ReadKcpImage(const std::vector<int8_t>& image, const T4<uint32_t>& kcp_dims,
                                 const T4<uint32_t>& block, bool sparse, const T4<uint32_t>& dims);

/// int4 weight values packed two to a byte along C (C padded to even); `dims` gets the packed C.
std::vector<int8_t> PackInt4Weight(const std::vector<int4>& values, T4<uint32_t>* dims);

/// The int4 values (one per byte, sign-extended) of bytes packed over (N, KH, KW, C rounded up to
/// even, halved), cropped to the C of `dims`.
std::vector<int8_t> UnpackInt4Weight(const std::vector<int8_t>& packed, const T4<uint32_t>& dims);

}  // namespace qxdk
