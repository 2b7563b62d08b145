// The pieces of Compiler::DetermineLayerGroups that tests reach alone: the checks of the list
// before the search and of every generated instruction, the adviser process, and the cutting of
// the generated list into segment records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/codegen_state.h"
#include "backend/search/search_records.h"
#include "hwmodel/layer_summary.h"
#include "runtime/base/version.h"

namespace qxdk {

class Inst;
class MarchConfig;
struct CompilerOptions;

/// Every instruction writes its whole output (RCNN_POST_PROCESS and GATHER: their first output).
void CheckWrittenRois(const std::vector<std::shared_ptr<Inst>>& insts);

/// No tensor is both an input and an output of view instructions (DDR layers).
void CheckDdrLayerDependencies(const std::vector<std::shared_ptr<Inst>>& insts);

/// Gives the root output of every global pooling a temporary partial-sum root ("temporary_" + its
/// name: int32, channels aligned to 64 on "V31" and 32 on "V3E", placed in region 4) linked to it,
/// unless it has one. Another march with a global pooling is the internal error "consider add
/// other condition below".
void PreparePartialSumTensors(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

/// Every pair of SRAM tensors of `inst` (inputs, then outputs) shares or avoids SRAM as the
/// instruction allows.
void CheckInstSramSharing(const Inst& inst, const MarchConfig& march);

/// Every instruction of `generated` stands for a layer of the model: itself, or the instruction it
/// was cloned from, is a source layer of the first of `summaries` (the model as it was read);
/// otherwise the internal error "source layer is not set".
void CheckSourceLayers(const std::vector<std::shared_ptr<Inst>>& generated, const std::vector<LayerSummary>& summaries);

/// The CPU operator code of a heterogeneous instruction's type (1 to 20); another type throws
/// std::out_of_range ("map::at").
uint32_t CpuOperatorCode(int32_t inst_type);

/// The version of a CPU operator: status and record (qxrtInternalGetOperatorVersion by default).
using OperatorVersionLookup = std::function<int32_t(qxrt_version_t*, uint32_t)>;

/// Cuts the generated list into one record per segment.
std::vector<CodegenState> FormSegmentRecords(const std::vector<std::shared_ptr<Inst>>& insts,
                                             const CompilerOptions& options, const MarchConfig& march,
                                             const OperatorVersionLookup& version);

/// The adviser's sockets: one per worker (`jobs`) when the search optimises a goal, else one.
uint32_t AdviserSocketCount(const CompilerOptions& options, uint32_t goal);

/// The adviser program "lgpilot": started with one socket pair per worker, stopped by the value 1
/// on every socket.
class AdviserProcess {
 public:
  /// The path of the adviser: the running executable's directory followed by "/../sbin/lgpilot".
  static std::string AdviserPath();

  /// Makes `count` socket pairs and starts the adviser with "normal" and the adviser's ends.
  void Start(const std::string& path, uint32_t count);
  /// Sends 1 on every socket and waits for the adviser to end.
  void Stop();
  /// Closes every socket.
  void CloseSockets();

  std::vector<ipc::Socket> sockets;
  pid_t pid = -1;
};

}  // namespace qxdk
