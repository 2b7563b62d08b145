// The comparison rules that the equality of the instruction classes shares: floats by value,
// vectors by bytes, the other Inst viewed as this class, lookup-table records by kind and content.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/lut_attr.h"
#include "inst/inst.h"

namespace qxdk::inst_compare {

// Numerically identical in single precision: +0 equals -0, a NaN equals nothing.
inline bool SameFloat(float a, float b) { return std::fabs(a - b) < std::numeric_limits<float>::denorm_min(); }

template <size_t N>
bool SameFloats(const std::array<float, N>& a, const std::array<float, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if (!SameFloat(a[i], b[i])) return false;
  }
  return true;
}

// Same count and same bytes: the floats of a vector compare by their bit patterns.
template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The other Inst as this class when it has this kind, else null.
template <typename Class>
const Class* SameKind(const Class& self, const Inst& other) {
  if (other.GetType() != self.GetType()) return nullptr;
  return dynamic_cast<const Class*>(&other);
}

template <typename Record>
bool SameRecord(const lut::LutAttrForTnx& a, const lut::LutAttrForTnx& b) {
  const auto* ra = dynamic_cast<const Record*>(&a);
  const auto* rb = dynamic_cast<const Record*>(&b);
  return ra != nullptr && rb != nullptr && *ra == *rb;
}

// Both records present, of one kind and with equal contents. Two absent records are not equal.
inline bool SameLutAttr(const std::shared_ptr<lut::LutAttrForTnx>& a, const std::shared_ptr<lut::LutAttrForTnx>& b) {
  if (a == nullptr || b == nullptr || a->GetKind() != b->GetKind()) return false;
  switch (a->GetKind()) {
    case 0:
      return SameRecord<lut::LutAttrForZ9>(*a, *b);
    case 1:
      return SameRecord<lut::LutAttrV31ForInt8>(*a, *b);
    case 2:
      return SameRecord<lut::LutAttrV31ForInt16>(*a, *b);
    case 3:
      return SameRecord<lut::LutAttrV31ConvLut>(*a, *b);
    default:
      return false;
  }
}

}  // namespace qxdk::inst_compare
