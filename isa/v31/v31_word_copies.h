// Copies of second-generation words: the size and stride copy makers, the lookup of a list's last
// word of one register group and the stride copy between the two lists of a bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "isa/v31/v31_binst.h"

namespace qxdk::isa {

/// A new shared word with every field of `source`, its set bits and base part included.
std::shared_ptr<V31TensorSize> MakeV31TensorSize(const V31TensorSize& source);
std::shared_ptr<V31TensorStride> MakeV31TensorStride(const V31TensorStride& source);

/// The index of the last non-null word of `list` whose group code is `code`; the list's size
/// when there is none.
size_t FindLastByGroupCode(const V31BInstList& list, uint32_t code);

/// Copies the four strides of the last stride word of register group `register_id` (4 x tensor +
/// 3) in `source` into the stride word at the same position of `target`. Nothing happens when
/// `source` has no such word; a shorter `target` throws std::out_of_range.
void CopyTensorStrideRegister(const V31BInstList& source, const V31BInstList& target, uint32_t register_id);

}  // namespace qxdk::isa
