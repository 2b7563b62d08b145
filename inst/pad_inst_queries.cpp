// The pad passes' queries: where an axis sits in an Inst's dimension vector, and whether a pad
// pads the height or width.
#include <stdexcept>

#include "inst/shape_insts.h"
#include "inst/tensor.h"

namespace qxdk {

int32_t FindIndexInInstIntList(const Inst& inst, int32_t axis) {
  const std::vector<int32_t>& mapper = inst.inputs.at(0)->attributes->real_dim_mapper;
  for (size_t i = 0; i < mapper.size(); ++i) {
    if (mapper[i] == axis) return static_cast<int32_t>(i);
  }
  return -1;
}

bool PadInst::IsPaddedOnHW() const {
  // A missing axis gives -1, which every vector access below reports as out of range.
  const auto index = [&](int32_t axis) {
    return static_cast<size_t>(static_cast<uint32_t>(FindIndexInInstIntList(*this, axis)));
  };
  const size_t h = index(1);
  const size_t w = index(2);
  const auto padded = [&](const std::vector<uint32_t>& pads) {
    if (pads.empty()) return false;
    const uint32_t on_h = pads.at(h);
    const uint32_t on_w = pads.at(w);
    return on_h != 0 || on_w != 0;
  };
  return padded(pad_before_) || padded(pad_after_);
}

}  // namespace qxdk
