// The row regrouping of the constants that feed a detection post-process: per anchor, four box
// rows and then the class rows; after it, every anchor's box rows first and then every anchor's
// class rows.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "inst/tensor_data.h"

namespace qxdk::pass {

/// `data` laid out n, h, w, c (a row is one n index), regrouped: of each group of a + 4 rows, the
/// first 4 go to rows 4g.., the other a to rows 4G + a·g.., G = n / (a + 4). Rows past the last
/// whole group are not copied; the result is 0 there.
template <typename T>
std::vector<T> RegroupAnchorRows(const std::vector<T>& data, const T4<uint32_t>& dims, uint32_t a);

}  // namespace qxdk::pass
