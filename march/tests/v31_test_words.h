// Second-generation register words for the tests of the unit costs and the analyzer: a repeat, a
// tensor size given as extents, a tensor range of one element width, and a DDR transfer shape.
#pragma once

#include <cstdint>
#include <memory>

#include "isa/v31/v31_binst.h"

namespace qxdk::testing {

/// The repeat of unit `m` on number register 0, with `extra` cycles per repetition.
inline std::shared_ptr<isa::V31Repeat> Repeat(isa::module_selector_t m, uint32_t start, uint32_t limit,
                                              uint32_t extra = 0) {
  auto word = std::make_shared<isa::V31Repeat>();
  word->SetModule(m);
  word->SetRepeatRegister(0);
  word->SetRepeatStart(start);
  word->SetRepeatSize(limit);
  word->SetRepeatReserved(extra);
  return word;
}

/// The size of tensor `t` of unit `m`; the word holds each extent minus one.
inline std::shared_ptr<isa::V31TensorSize> Size(isa::module_selector_t m, isa::tensor_selector_t t, uint32_t h,
                                                uint32_t w, uint32_t c) {
  auto word = std::make_shared<isa::V31TensorSize>();
  word->SetModule(m);
  word->SetTensorSelector(t);
  word->SetSizeH(h - 1);
  word->SetSizeW(w - 1);
  word->SetSizeC(c - 1);
  return word;
}

inline std::shared_ptr<isa::V31TensorRange> Range(isa::module_selector_t m, isa::tensor_selector_t t,
                                                  isa::element_type_t type) {
  auto word = std::make_shared<isa::V31TensorRange>();
  word->SetModule(m);
  word->SetTensorSelector(t);
  word->SetElementType(type);
  return word;
}

/// The DDR size and stride words of unit `m`: `count1` rows of one `chunk`-byte chunk each.
inline std::shared_ptr<isa::V31LoadStoreDdrSize> DdrSize(isa::module_selector_t m, uint32_t chunk,
                                                         uint32_t count1 = 1) {
  auto word = std::make_shared<isa::V31LoadStoreDdrSize>();
  word->SetModule(m);
  word->SetDdrSize0(count1 - 1);
  word->SetDdrSize1(0);
  word->SetDdrSize2(chunk / 16 - 1);
  return word;
}
inline std::shared_ptr<isa::V31LoadStoreDdrStride> DdrStride(isa::module_selector_t m, uint32_t chunk) {
  auto word = std::make_shared<isa::V31LoadStoreDdrStride>();
  word->SetModule(m);
  word->SetDdrStride0(chunk / 16 + 1);
  word->SetDdrStride1(0);
  return word;
}

}  // namespace qxdk::testing
