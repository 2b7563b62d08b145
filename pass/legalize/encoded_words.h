// Storing first-generation hardware words as a parameter tensor's data.
#pragma once

#include <cstdint>
#include <vector>

#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// Replaces a root parameter tensor's values by 32- or 64-bit encoded words and marks it encoded,
/// and big endian when asked.
template <typename Word>
void StoreEncodedWords(Tensor& param, const std::vector<Word>& words, bool big_endian) {
  static_assert(sizeof(Word) == 4 || sizeof(Word) == 8);
  if (!param.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  if constexpr (sizeof(Word) == 4) {
    param.attributes->element_type = ELEMENT_TYPE_INT32;
    param.SetData<int32_t>(std::vector<int32_t>(words.begin(), words.end()));
  } else {
    param.attributes->element_type = ELEMENT_TYPE_INT64;
    param.SetData<int64_t>(std::vector<int64_t>(words.begin(), words.end()));
  }
  param.SetEncoded();
  if (big_endian) param.SetEndianness(1);
}

}  // namespace qxdk::pass
