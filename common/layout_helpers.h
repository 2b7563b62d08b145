// The compiler's questions to the layout table: block shape, order type, direction order, order
// variants and block equality of a layout, the direction order of an order type, and block steps
// and byte strides over an extent.
#pragma once

#include <array>
#include <cstdint>

#include "common/t4.h"

namespace qxdk {

/// The block shape of a layout: the table's blocks with w doubled for space-to-depth and, unless
/// `without_pe`, the block of the PE direction multiplied by the PE count. A layout id above 530
/// ends the process with the runtime's illegal-layout report.
T4<uint32_t> GetLayoutBlockShape(uint32_t layout, bool without_pe = false);

/// The order type (0 NHWC ... 14 HWNC) of a layout; ids above 530 end as in GetLayoutBlockShape.
uint32_t GetLayoutOrderType(uint32_t layout);

/// The directions (0 n, 1 h, 2 w, 3 c) of the layout's order type, innermost first. A layout id
/// above 530 ends the process with the runtime's illegal-layout report.
std::array<int32_t, 4> GetLayoutDimOrder(uint32_t layout);

/// `layout` itself when it has `order_type`, else the lowest id with that order type that blocks
/// data the same way; without one, LAYOUT_NUM (531), or an internal error when `required`.
uint32_t FindLayoutWithOrder(uint32_t layout, uint32_t order_type, bool required);

// ---- The NHWC variant of a layout ----
/// `layout` itself when its order type is NHWC, else the lowest id with the same block in NHWC
/// order; none is the internal error "no this order variant".
uint32_t FindNhwcVariant(uint32_t layout);

/// True when two layouts block data identically (blocks, space-to-depth, PE count and direction,
/// zig-zag); the order type and the name are not compared.
bool IsSameLayoutBlock(uint32_t a, uint32_t b);

/// The four directions (0 n, 1 h, 2 w, 3 c) of an order type from the innermost to the outermost.
/// An order type above 14 is unreachable code.
std::array<int32_t, 4> OrderTypeToDimPermutation(uint32_t order_type);

/// The order type whose directions, innermost first, are `permutation`. Four directions that name
/// no order type are the not-implemented report "The order " followed by the entries, last first.
uint32_t DimPermutationToOrderType(const std::array<int32_t, 4>& permutation);

/// The order type after a fake-swap view of mode `view_mode` (1 H and C, 2 H and W, 3 W and C,
/// 4 N and H, 5 N and W, 6 N and C), which renames two directions without moving data. Another
/// mode is the checked map lookup's out-of-range error.
uint32_t ApplyFakeSwapToOrderType(uint32_t order_type, int32_t view_mode);

/// Per direction, the number of blocks to skip to move one block along that direction. With
/// `verify`, `aligned_dim` must be a multiple of `block_dim`. An order type above 14 is a user error.
T4<uint32_t> ComputeLayoutSteps(uint32_t order_type, const T4<uint32_t>& block_dim, const T4<uint32_t>& aligned_dim,
                                bool verify);

/// Per direction, the bytes between the starts of two neighbouring blocks of a tensor with extent
/// `aligned_dim` stored in `order_type` with blocks `block_dim` of `element_bit_size`-bit elements.
T4<uint32_t> GetLayoutByteStrides(uint32_t order_type, const T4<uint32_t>& block_dim, const T4<uint32_t>& aligned_dim,
                                  uint32_t element_bit_size);

// ---- PE-count variants ----
/// The layout with the order type and block of `layout` that spreads its blocks over `pe_count`
/// PEs (along the same direction, unless `pe_count` is 1): `layout` itself when its PE count
/// already is `pe_count`, LAYOUT_NUM when there is none. An id above 530 ends with the runtime's
/// illegal-layout report.
uint32_t FindLayoutWithPeCount(uint32_t layout, uint32_t pe_count);
/// The PE count of `layout` in the layout table; an id beyond the table ends with the runtime's
/// illegal-layout error.
uint32_t GetLayoutPeNumber(uint32_t layout);

}  // namespace qxdk
