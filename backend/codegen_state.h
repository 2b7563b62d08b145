// The segment record of code generation: one per segment of the model, owned by the Compiler's
// segment list, and the check that fills its inputs and outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxdk {

class Inst;
class Tensor;

/// One device function call of an accelerator segment.
struct FunccallRecord {
  std::vector<std::shared_ptr<Inst>> insts;
  uint8_t core = 0;           ///< the core that runs the call
  uint8_t dynamic_batch = 0;  ///< 1: its segment holds Insts with a dynamic N index
  /// The model input whose resizer region the call reads, -1 none, and the resizer steps used
  /// on it; a step of 0 constrains nothing.
  int32_t resizer_input_index = -1;
  int32_t resizer_step_w = 0;
  int32_t resizer_step_h = 0;
};

/// One segment: a run of accelerator Insts, or one Inst run on the CPU.
struct CodegenState {
  uint32_t index = 0;         ///< position in the segment list
  uint32_t cpu_operator = 0;  ///< CPU operator id of a CPU segment; 0 for an accelerator segment
  int32_t pe_number = 0;
  std::vector<std::shared_ptr<Inst>> insts;
  /// Tensors from outside the segment that it reads, in order of first use (not owned).
  std::vector<Tensor*> inputs;
  /// Model outputs and intermediate features that the segment writes, in order of first write.
  std::vector<Tensor*> outputs;
  int32_t part_index = 0;
  int32_t dynamic_n_index = -1;
  std::vector<FunccallRecord> funccalls;
  uint8_t dynamic_batch = 0;  ///< 1: holds Insts with a dynamic N index (first generation)

  bool IsCpuSegment() const { return cpu_operator != 0; }

  /// Fills `inputs` (anew) and `outputs` (appending) from `insts` and checks that every tensor
  /// the segment reads comes from somewhere and every tensor it must use is used.
  void CheckSegmentTensors();
};

}  // namespace qxdk
