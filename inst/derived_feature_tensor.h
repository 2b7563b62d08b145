// Feature tensors derived from another one for a layout change or an exchange of two axes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inst/tensor.h"

namespace qxdk {

/// A new root feature copied from `source` with attributes of its own: named the source's name
/// followed by `suffix`, tensor type 0, feature type and reduced alignment reset. When `i` and `j`
/// differ its real dims are the source's with entries i and j exchanged. When `layout` is not
/// LAYOUT_NUM it is given that layout with the layout-fixed flag. Whenever either changes, its
/// aligned dims are the real dims rounded up to the (new) layout's block shape and its DDR dims
/// equal them. Callers pick `layout` from a layout series: the series tables belong to the march.
std::shared_ptr<Tensor> MakeDerivedFeatureTensor(const std::shared_ptr<Tensor>& source, const std::string& suffix,
                                                 uint32_t i, uint32_t j, uint32_t layout);

}  // namespace qxdk
