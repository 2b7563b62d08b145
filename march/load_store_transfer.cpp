// The transfer length of a load or store along one axis.
#include "march/load_store_transfer.h"

#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

// Widens the parent's extent on H or W by the tensor's own DDR padding, then rounds in bytes,
// because the transfer block is a byte size, and divides back into elements. N and C take no
// padding.
uint32_t LoadStoreTransferElements(const MarchConfig& march, const Tensor& tensor, uint32_t axis) {
  const std::vector<uint32_t>& padding = tensor.attributes->ddr_padding;  // W before, H before, W after, H after
  QXDK_CHECK(padding.size() >= 4, "a load/store tensor needs four DDR paddings, ", tensor.name, " has ",
             padding.size());
  QXDK_CHECK(axis < 4, "invalid axis ", axis);
  const T4<uint32_t>& dims = tensor.GetParentOrSelf()->GetRealDim();
  const uint64_t extents[4] = {dims.n, uint64_t{dims.h} + padding[1] + padding[3],
                               uint64_t{dims.w} + padding[2] + padding[0], dims.c};
  const uint64_t element_bytes = tensor.GetElementByteSize();
  const uint64_t bytes = extents[axis] * element_bytes;
  const uint64_t block = march.march == kMarchV3E ? 128 : 256;
  uint64_t total = bytes / block * block;
  // On V3E, 300 bytes fill two 128-byte blocks and leave 44; the piece grows 16, 32, 64, so the
  // total is 320.
  if (const uint64_t rest = bytes % block; rest != 0) {
    uint64_t piece = 16;
    while (piece < rest) piece *= 2;
    total += piece;
  }
  return static_cast<uint32_t>(total / element_bytes);
}

}  // namespace qxdk
