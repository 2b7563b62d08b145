// Copies of second-generation size and stride words and the stride copy of bundles.
#include "isa/v31/v31_word_copies.h"

#include "common/report.h"

namespace qxdk::isa {

// Copies size and stride words, either whole into a new shared object or only the four strides
// into an existing word. The stride copy finds its source word by group code, then uses that same
// index in the target list, so the two lists must line up position by position.
std::shared_ptr<V31TensorSize> MakeV31TensorSize(const V31TensorSize& source) {
  return std::make_shared<V31TensorSize>(source);
}

std::shared_ptr<V31TensorStride> MakeV31TensorStride(const V31TensorStride& source) {
  return std::make_shared<V31TensorStride>(source);
}

size_t FindLastByGroupCode(const V31BInstList& list, uint32_t code) {
  // The test runs before the decrement, so the unsigned index stops at 0 and an empty list returns
  // its size, 0.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i] != nullptr && list[i]->GetGroupCode() == code) return i;
  }
  return list.size();
}

void CopyTensorStrideRegister(const V31BInstList& source, const V31BInstList& target, uint32_t register_id) {
  const size_t n = FindLastByGroupCode(source, register_id);
  if (n == source.size()) return;
  const auto* from = dynamic_cast<const V31TensorStride*>(source.at(n).get());
  QXDK_CHECK(from != nullptr, "register ", register_id, " is not a stride word");
  // A null entry in the target also casts to null and fails the check below.
  auto* to = dynamic_cast<V31TensorStride*>(target.at(n).get());
  QXDK_CHECK(to != nullptr, "register ", register_id, " of the second list is not a stride word");
  // The setters check each value against the field's 8191.
  to->SetStrideN(from->GetStrideN());
  to->SetStrideH(from->GetStrideH());
  to->SetStrideW(from->GetStrideW());
  to->SetStrideC(from->GetStrideC());
}

}  // namespace qxdk::isa
