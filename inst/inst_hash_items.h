// The items that the hashes of the instruction classes share: members widened by their type,
// sequences, the lookup-table kind, and the common start (tensors' hash, then the kind). The
// values are stored in the layer-group search cache, so each widening is fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/lut_attr.h"
#include "inst/hash_mix.h"
#include "inst/inst.h"

namespace qxdk::inst_hash {

inline uint64_t S(int32_t v) { return WidenSigned(v); }
inline uint64_t U(uint32_t v) { return WidenUnsigned(v); }
inline uint64_t U(int32_t v) { return WidenUnsigned(static_cast<uint32_t>(v)); }
inline uint64_t B(bool v) { return v ? 1 : 0; }
inline uint64_t B(uint8_t v) { return v; }

template <typename T>
uint64_t SignedSeq(const std::vector<T>& values) {
  return HashSequence(values, [](T v) { return WidenSigned(static_cast<int32_t>(v)); });
}
template <typename T>
uint64_t UnsignedSeq(const std::vector<T>& values) {
  return HashSequence(values, [](T v) { return WidenUnsigned(static_cast<uint32_t>(v)); });
}

inline uint64_t LutKind(const std::shared_ptr<lut::LutAttrForTnx>& attr) {
  return attr == nullptr ? 0 : U(attr->GetKind());
}

// The common start: the record of the tensors' hash, then the kind.
inline uint64_t Start(const Inst& inst) {
  uint64_t h = HashList({inst.HashInputsOutputs()});
  HashCombine(h, S(inst.GetType()));
  return h;
}

}  // namespace qxdk::inst_hash
