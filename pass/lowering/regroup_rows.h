// Regrouping of constant data along its first dimension: rows of a repeating group split into a
// front block and a back block (detection channels, anchor rows of detection constants).
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "inst/tensor_data.h"

namespace qxdk::pass {

/// `data` (dims `dims`, laid out n, h, w, c) read as dims.n rows. In each whole group of
/// `a` + `b` rows, rows [0, a) go to the front block and rows [a, a + b) to the back block, group
/// after group. Rows of a trailing partial group are dropped and their places stay zero. The
/// int4 member keeps only the low four bits of each byte, sign-extended.
template <typename T>
std::vector<T> RegroupRows(const std::vector<T>& data, const T4<uint32_t>& dims, uint32_t a, uint32_t b);

/// The anchor rows of detection constants: per anchor four box rows followed by `a` other rows;
/// all box rows come first.
template <typename T>
std::vector<T> RegroupAnchorRows(const std::vector<T>& data, const T4<uint32_t>& dims, uint32_t a) {
  return RegroupRows<T>(data, dims, 4, a);
}

}  // namespace qxdk::pass
