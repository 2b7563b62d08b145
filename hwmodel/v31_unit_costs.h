// What the second-generation units' cost records are made of besides the units themselves: the
// DDR estimate of a load or store, the filter store's estimate, the query the convolution unit
// hands the march's cost model, and the function-operation number of element-wise registers.
#pragma once

#include <cstdint>

#include "isa/v31/v31_binst.h"
#include "march/interface/conv_unit_records.h"

namespace qxdk {

class MarchConfig;
class V31ConvModule;

/// The estimate of one transfer.
struct LoadStoreCost {
  uint64_t sram_bytes = 0;
  uint64_t ddr_bytes = 0;
  uint64_t cycles = 0;
};

/// The DDR estimate of the load or store `go` (exactly one of the two, else an internal error)
/// over the chunks of the DDR size and stride registers: chunks of 16 x (units + 1) bytes, of
/// which a compressed transfer moves 3/8 (data marked sparse) or 7/8, and a run-length store a
/// tenth (rounded up); the march's DDR estimate gives the DDR bytes, the full chunks the SRAM
/// bytes, both times `repeat_count`. A compressed load whose `recorded_ddr_bytes` is set moves
/// those bytes instead, over all its repeats. The unit moves all repeats in one transfer, whose
/// cycles are the hardware model's: 260 + the DDR bytes over the DDR rate (the part cycle dropped).
LoadStoreCost EstimateLoadStoreDdrCost(const isa::V31BInst& go, const isa::V31LoadStoreDdrSize& ddr_size,
                                       const isa::V31LoadStoreDdrStride& ddr_stride, const MarchConfig& config,
                                       bool run_length, uint32_t repeat_count);

/// A filter store over an H x W x C tensor, of whose positions a tenth (rounded to nearest) is
/// assumed kept: (ceil(C / 16) + 18.5) x kept + 8 x W x H + 93 cycles (truncated), kept x
/// (C + 8 rounded up to 16) DDR bytes, 4 x H x W + kept x (C rounded up to 256) SRAM bytes.
LoadStoreCost EstimateFilterStoreCost(uint32_t h, uint32_t w, uint32_t c);

/// The query the convolution unit's registers make to the march's convolution cost model: the
/// option flags of the convolution word (with the lookup-table pass and the big-kernel flag), the
/// fin and fout extents with `repeat_count` as their batch, each sub-kernel's size and the low bit
/// of its W offset, the element widths of the fin and fout ranges, one group.
ConvPerfContext MakeConvCostQuery(const V31ConvModule& unit, const MarchConfig& config, uint32_t repeat_count);

/// The function-operation number of the function and operation codes of an element-wise word;
/// a pair outside the table is the internal error "Invalid Eltwise Opmode".
int32_t LookupEltwiseFuncOp(uint32_t func, uint32_t op);

}  // namespace qxdk
