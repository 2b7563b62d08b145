// DDR allocation: every DDR-resident tensor of a scheduled graph gets a region kind and an offset
// in that region, and the Compiler's per-region size table grows to cover them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qxdk {

class Compiler;
class LoadStoreInst;
class Tensor;
struct DdrAllocation;
using DdrAllocationResult = DdrAllocation;

/// The DDR region kinds; the values index `Compiler::region_sizes`.
enum DdrRegionKind : int32_t {
  kEmptyRegion = 0,
  kInputRegions = 1,
  kOutputRegions = 2,
  kIntermediateRegion = 3,
  kHeapRegion = 4,
  kRamRegion = 5,
  kParamRegion = 6,
  kUnnamedRegion = 7,
  kPmuRegion = 8,
  kContextRegion = 9,
  kCheckDoneRegion = 10,
  kFunccallRegion = 11,
  kInstRegion = 12,
  kDdrRegionKindCount = 13,
};

/// The name of a region kind in the packed model's descriptions ("" for 7); a kind above 12 is
/// the runtime's illegal-region report.
const char* GetDdrRegionName(int32_t kind);

/// What runs a segment of a kind.
enum SegmentTarget : uint32_t {
  kSegmentTargetNone = 0,
  kSegmentTargetAccelerator = 1,
  kSegmentTargetCpu = 2,
  kSegmentTargetJit = 3,  ///< compiled just in time by the runtime
  kSegmentTargetDsp = 4,
};

/// The target of a segment of `kind` on the march family of `march`; none past the table's end.
SegmentTarget GetSegmentTarget(uint32_t march, int32_t kind);

/// An inclusive range of positions in the global Inst order.
struct AliveRange {
  int32_t first = 0;
  int32_t last = 0;
};

/// Alive ranges by root tensor.
using AliveRangeMap = std::unordered_map<const Tensor*, AliveRange>;

/// Registers `root` with `range`: a new tensor takes the range and joins `ddr_tensors`; a known
/// one extends its last position (its first never moves).
void ExtendAliveRange(AliveRangeMap& ranges, std::vector<std::shared_ptr<Tensor>>& ddr_tensors, Tensor& root,
                      const AliveRange& range);

/// Bump placement of `root` at the end of region `kind`: honours the tensor's own DDR alignment,
/// grows the region to the march's alignment (and the tensor's) and returns the offset.
int32_t PlaceInRegion(Compiler& compiler, bool use_compressed_size, Tensor& root, int32_t kind);

/// Places every DDR tensor of the scheduled graph, records stage 0 and returns what was unplaced
/// when it began. `use_compressed_size` is passed to every size query.
DdrAllocationResult AllocateDdrSpace(Compiler& compiler, bool use_compressed_size);

}  // namespace qxdk
