// Conversions between dense and channel-padded conv3d tensors: not built yet.
#include "pass/conv3d_conversions.h"

#include "common/report.h"

namespace qxdk::pass {

// Both conversions consist only of the QXDK_NOT_IMPLEMENTED report under their own name, so no
// instruction list is built; the parameters stay unnamed because nothing reads them, and the
// signatures alone fix what callers pass.
std::vector<std::shared_ptr<Inst>> ConvertConv3dSuminToPaddedFormat(const MarchConfig&, const std::shared_ptr<Tensor>&,
                                                                    const std::vector<uint32_t>&) {
  QXDK_NOT_IMPLEMENTED("ConvertConv3dSuminToPaddedFormat");
}

std::vector<std::shared_ptr<Inst>> ConvertConv3dOutputToDenseFormat(const MarchConfig&,
                                                                    const std::shared_ptr<Tensor>&) {
  QXDK_NOT_IMPLEMENTED("ConvertConv3dOutputToDenseFormat");
}

}  // namespace qxdk::pass
