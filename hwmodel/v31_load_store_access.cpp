// The SRAM plan, the DDR chunk walk, the cost and the run-length pairs of a second-generation load
// or store transfer.
#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/simulator.h"
#include "hwmodel/v31_load_store_units.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Works out what a load or store transfer touches and costs. BuildLoadStoreSramAccess describes
// the SRAM side from the size, stride and range registers, while ForEachTransferChunk walks the
// DDR side and hands each chunk address to a callback; both take the repeat count from the caller.
// PyramidLoadCost estimates cycles, and EncodeRunLengthPairs packs data into value and length
// pairs.
SramAccessSegment BuildLoadStoreSramAccess(const V31LoadStoreModule& module, uint32_t repeat) {
  QXDK_CHECK(module.owner != nullptr, "");
  const MarchConfig* config = &module.owner->march_config();
  const isa::V31TensorRange& range = module.sram_range;
  const uint32_t slice_width = module.sram_size.GetSramSize3() + 1;
  SramAccessSegment segment;
  segment.range.slice_id = 0xFFFF;
  segment.range.slice_offset = 0xFFFF;
  if (range.GetRangeSize() != 0) {
    // With a range size set, the start is a position inside that range and must be below its size;
    // without one, only a start of zero makes sense.
    if (range.GetRangeStart() >= range.GetRangeSize()) AbortInstructionError();
    segment.SetRangedSlices(config, range.GetRangeSliceId(), range.GetRangeSliceOffset(), slice_width,
                            range.GetRangeSize(), range.GetRangeStart(), range.GetRangeSizePow2());
  } else {
    if (range.GetRangeStart() != 0) AbortInstructionError();
    segment.SetPlainRange(config, range.GetRangeSliceId(), range.GetRangeSliceOffset(), slice_width);
  }
  const isa::V31LoadStoreSramSize& size = module.sram_size;
  const isa::V31LoadStoreSramStride& stride = module.sram_stride;
  segment.SetCountsAndStrides({size.GetSramSize0() + 1, size.GetSramSize1() + 1, size.GetSramSize2() + 1},
                              {stride.GetSramStride0(), stride.GetSramStride1(), stride.GetSramStride2()});
  if (repeat == 0) QXDK_INTERNAL_ERROR("repeat 0 times");
  segment.SetCountsAndStrides({repeat}, {module.n_stride.GetNParam()});
  return segment;
}

uint32_t DdrBytesPerCycle(const MarchConfig& config) {
  QXDK_CHECK(config.ddr_bytes_per_cycle != 0, "a march without a DDR transfer rate");
  return config.ddr_bytes_per_cycle;
}

uint64_t PyramidLoadCost(const MarchConfig& config, uint32_t width, uint32_t height, uint32_t channels,
                         bool with_chroma) {
  const uint64_t padded_width = AlignCeil<uint64_t>(width, 64);
  // With chroma the size is one and a half luma planes and the channel count is ignored. A width
  // of 100 pads to 128, so 10 rows take 1280 x 3 / 2 = 1920 bytes.
  const uint64_t bytes = with_chroma ? height * padded_width * 3 / 2 : height * padded_width * channels;
  uint32_t rate = DdrBytesPerCycle(config);
  // Rows padded to less than 320 bytes are charged at half the rate; the lower bound of 1 keeps
  // the division below valid.
  if (padded_width < 320) rate = std::max(1u, rate / 2);
  return bytes / rate + kTransferOverheadCycles;
}

std::vector<uint8_t> EncodeRunLengthPairs(const uint8_t* bytes, uint32_t size, uint32_t element_bytes,
                                          uint32_t* pairs) {
  QXDK_CHECK(element_bytes == 1 || element_bytes == 2, "");
  // Counts whole elements only, so an odd last byte of 2-byte data is not encoded.
  const uint32_t count = size / element_bytes;
  const uint32_t largest = element_bytes == 1 ? 0xFF : 0xFFFF;
  auto element = [&](uint32_t i) {
    // Two-byte elements are read low byte first, matching the order in which put writes them.
    return element_bytes == 1 ? uint32_t{bytes[i]} : uint32_t{bytes[2 * i]} | uint32_t{bytes[2 * i + 1]} << 8;
  };
  auto put = [&](std::vector<uint8_t>& out, uint32_t value) {
    for (uint32_t b = 0; b < element_bytes; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
  };
  std::vector<uint8_t> out;
  *pairs = 0;
  for (uint32_t i = 0; i < count;) {
    const uint32_t value = element(i);
    uint32_t run = 1;
    while (i + run < count && element(i + run) == value) ++run;
    i += run;
    // A run longer than the length field can hold is split: 300 bytes of value 7 become (7, 255)
    // and (7, 45), counted as two pairs.
    while (run > 0) {
      const uint32_t piece = std::min(run, largest);
      put(out, value);
      put(out, piece);
      ++*pairs;
      run -= piece;
    }
  }
  return out;
}

uint32_t TransferChunkBytes(const V31LoadStoreModule& module) { return 16 * (module.ddr_size.GetDdrSize2() + 1); }

void ForEachTransferChunk(const V31LoadStoreModule& module, uint32_t base, uint32_t repeat,
                          const std::function<void(uint32_t address)>& visit) {
  const uint64_t stride1 = module.ddr_stride.GetDdrStride0();
  const uint64_t stride2 = module.ddr_stride.GetDdrStride1();
  const uint64_t repeat_stride = module.n_stride.GetNStride();
  // The size fields hold the count minus one, hence the inclusive loops: a zero field still visits
  // one chunk.
  const uint32_t count1 = module.ddr_size.GetDdrSize0();
  const uint32_t count2 = module.ddr_size.GetDdrSize1();
  for (uint64_t r = 0; r < repeat; ++r) {
    for (uint64_t j = 0; j <= count2; ++j) {
      for (uint64_t i = 0; i <= count1; ++i) {
        // Strides count 16-byte units: a first stride of 4 puts chunk i = 2 at base + 128. The
        // 64-bit sum keeps an overflow visible to the check below.
        const uint64_t address = base + 16 * (i * stride1 + j * stride2 + r * repeat_stride);
        // A chunk that lies beyond the 32-bit device addresses is no address the unit can reach.
        if (address > UINT32_MAX) AbortInstructionError();
        visit(static_cast<uint32_t>(address));
      }
    }
  }
}

}  // namespace qxdk
