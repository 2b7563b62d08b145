// The segment record of code generation: one per segment of the model, owned by the Compiler's
// segment list; its function-call records, the check that fills its inputs and outputs, and the
// stable orderings the steps apply to segment and instruction lists.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "march/interface/march_types.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

class BInst;
class Inst;
class Tensor;
/// The hardware instructions of the records.
using MachineInst = BInst;

/// One device function call of an accelerator segment. Copies share the instructions and own
/// their vectors, register set and images.
struct FunccallRecord {
  std::vector<std::shared_ptr<Inst>> insts;
  uint8_t core = 0;                              ///< the core that runs the call (byte 24 of its entry)
  std::vector<std::shared_ptr<BInst>> binsts{};  ///< its hardware instructions, in order
  std::set<RegisterRequirement> registers{};     ///< the registers its instructions need
  /// The images of its packed-model entries. Their core and dynamic bytes are kept in `core` and
  /// `dynamic_batch`, which the steps write; InfoImage puts them in place.
  FunccallInfo info{};
  FunccallInfoExtend info_extend{};
  uint8_t dynamic_batch = 0;  ///< 1: its segment holds Insts with a dynamic N index (byte 1204)
  /// The model input whose resizer region the call reads, -1 none, and the resizer steps used
  /// on it; a step of 0 constrains nothing.
  int32_t resizer_input_index = -1;
  int32_t resizer_step_w = 0;
  int32_t resizer_step_h = 0;

  /// `info` with the core index and the dynamic flag of the record.
  FunccallInfo InfoImage() const;
};

/// One segment: a run of accelerator Insts, or one Inst run on the CPU. A plain value: copies
/// share the instructions and own everything else; a moved-from record keeps its scalars and
/// images and has empty lists.
struct CodegenState {
  uint32_t index = 0;         ///< position in the segment list
  uint32_t cpu_operator = 0;  ///< CPU operator id of a CPU segment; 0 for an accelerator segment
  int32_t pe_number = 0;
  /// The images of its packed-model entries: byte 12 of `segment_info` is the core mask, bytes 13
  /// to 15 the CPU operator's version.
  SegmentInfo segment_info{};
  SegmentInfoExtend segment_info_extend{};
  std::vector<std::shared_ptr<Inst>> insts;
  /// The hardware instructions of its function calls, one call's after the other.
  std::vector<std::shared_ptr<BInst>> binsts;
  /// Tensors from outside the segment that it reads, in order of first use (not owned).
  std::vector<Tensor*> inputs;
  /// Model outputs and intermediate features that the segment writes, in order of first write.
  std::vector<Tensor*> outputs;
  /// Extra argument words: a CPU segment's operator parameters, a dynamic segment's partitions.
  std::vector<uint32_t> args;
  /// For each model input, the region of it available while the segment runs.
  std::vector<std::pair<Tensor*, Roi>> input_regions;
  int32_t part_index = 0;  ///< the input part the segment belongs to; 0 when inputs are whole
  int32_t dynamic_n_index = -1;
  std::vector<FunccallRecord> funccalls;
  uint8_t dynamic_batch = 0;       ///< 1: holds Insts with a dynamic N index
  uint8_t dynamic_n_resolved = 0;  ///< 1: exactly one dynamic N index drives it (dynamic_n_index)
  uint32_t max_dynamic_n = 0;      ///< the N its instructions are built for, the largest the runtime may use
  uint32_t dynamic_n_unit = 0;     ///< the N granularity a dynamic segment is partitioned into

  bool IsCpuSegment() const { return cpu_operator != 0; }

  /// Fills `inputs` (anew) and `outputs` (appending) from `insts` and checks that every tensor
  /// the segment reads comes from somewhere and every tensor it must use is used.
  void CheckSegmentTensors();
};

/// A rank per instruction for the orderings below; keyed by address for lookups only.
using InstRanks = std::unordered_map<const Inst*, uint32_t>;

/// Stable sort of `segments` by input part, the key of each record looked up by its index in a
/// map filled from the list just before (the indexes must be unique).
void SortSegmentsByPart(std::vector<CodegenState>& segments);

/// Stable sort of `insts` by `first` rank, then by `second` rank. An instruction missing from a
/// map throws std::out_of_range.
void SortInstsByRanks(std::vector<std::shared_ptr<Inst>>& insts, const InstRanks& first, const InstRanks& second);

/// Stable sort of `insts` by `rank`; an instruction missing from it throws std::out_of_range.
void SortInstsByRank(std::vector<Inst*>& insts, const InstRanks& rank);

}  // namespace qxdk
