// What the tiling files of the layer group share: the definers of a tensor, component-wise
// minimum, the directions a layout keeps outside its rows, the unlimited splitting numbers, the
// region-inference options of one tile and a cache of layout blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/layout_helpers.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/roi_infer_options.h"
#include "inst/tensor.h"

namespace qxdk::tile_detail {

/// All ones on every axis: no limit.
inline constexpr T4<uint32_t> kUnlimited{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

inline T4<uint32_t> Min(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::min(a.n, b.n), std::min(a.h, b.h), std::min(a.w, b.w), std::min(a.c, b.c)};
}

/// The directions other than N that lie outside H in `layout`'s order, bit d for direction d (2 w,
/// 3 c): each block of such a direction holds its own run of a map's rows.
inline uint32_t DirectionsOutsideRows(uint32_t layout) {
  uint32_t outside = 0;
  bool past_rows = false;
  for (int32_t direction : GetLayoutDimOrder(layout)) {  // innermost first
    if (direction == 1) {
      past_rows = true;
    } else if (past_rows && direction != 0) {
      outside |= 1u << static_cast<uint32_t>(direction);
    }
  }
  return outside;
}

/// The instructions of `insts` that have `tensor` among their outputs, each once, in order.
inline std::vector<const Inst*> FindDefiners(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* tensor) {
  std::vector<const Inst*> definers;
  for (const auto& inst : insts) {
    for (const auto& output : inst->outputs) {
      if (output.get() == tensor) {
        definers.push_back(inst.get());
        break;
      }
    }
  }
  return definers;
}

/// The inference options of one tile: both flags from `aligned_split`, the splitting numbers
/// and the tile index.
inline RoiInferOptions MakeTileInferOptions(const MarchConfig* march, const layer_group_choices_t& choices,
                                            const T4<uint32_t>& tile_index) {
  RoiInferOptions options;
  options.march_config = march;
  options.align_touching = choices.aligned_split != 0;
  options.bloat_to_alignment = choices.aligned_split != 0;
  options.split_count = choices.sn;
  options.split_index = tile_index;
  return options;
}

/// The layout blocks of the tensors one operation meets, each computed (with its alignment
/// check) once. A group has few tensors: a list searched by address serves them.
class BlockShapes {
 public:
  BlockShapes() { blocks_.reserve(32); }

  const T4<uint32_t>& Of(const Tensor* tensor) {
    for (const auto& [t, block] : blocks_) {
      if (t == tensor) return block;
    }
    blocks_.emplace_back(tensor, tensor->GetAlignmentDim());
    return blocks_.back().second;
  }

 private:
  std::vector<std::pair<const Tensor*, T4<uint32_t>>> blocks_;
};

/// The same by the places of TileOperandPlaces: the block of a place is kept for the tensor it was
/// computed for, and a tensor of another address at that place is answered without being kept.
class PlaceBlockShapes {
 public:
  explicit PlaceBlockShapes(size_t places) : tensors_(places, nullptr), blocks_(places) {}

  T4<uint32_t> Of(size_t place, const Tensor* tensor) {
    const Tensor*& kept = tensors_[place];
    if (kept == tensor) return blocks_[place];
    if (kept != nullptr) return tensor->GetAlignmentDim();
    blocks_[place] = tensor->GetAlignmentDim();
    kept = tensor;
    return blocks_[place];
  }

 private:
  std::vector<const Tensor*> tensors_;
  std::vector<T4<uint32_t>> blocks_;
};

}  // namespace qxdk::tile_detail
